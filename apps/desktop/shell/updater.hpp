#pragma once
// The shell's updater: asks the one configured address for the release
// document, offers a newer version, downloads its package, verifies the
// package's detached Ed25519 signature against the configured public key
// (minisign format) and only then installs it.
//
// On Linux the package of the "linux-x86_64" platform entry is the program
// file itself; installing writes it beside the running program and renames it
// over, so a failed or interrupted install leaves the old program in place.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace plexa::shell {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured key: standard base64 of the two-line minisign public key text.
base::Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_text);

// Verifies `data` against a signature as the release document carries it
// (standard base64 of the minisign signature text): the key id must match,
// the signature over the data ("Ed", or "ED" over its BLAKE2b-512 hash) and
// the global signature over the trusted comment must both verify.
base::Status verify_update_signature(std::string_view data, std::string_view signature_base64,
                                     const UpdatePublicKey& key);

// Semantic versions, a leading "v" allowed; pre-releases sort before their
// release. Fails on text that is not a version.
base::Result<int> compare_versions(std::string_view a, std::string_view b);

struct AvailableUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

struct UpdateEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};

struct UpdaterOptions {
  std::string endpoint;
  std::string public_key;  // base64 text as configured
  std::string current_version;
  std::string target = "linux-x86_64";
  std::filesystem::path install_path;  // the program file to replace
  base::HttpClientOptions http;
  std::uint64_t max_package_bytes = 512ull << 20;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // None when the document offers no newer version for this platform.
  base::Result<std::optional<AvailableUpdate>> check(std::stop_token stop = {}) const;

  // Downloads, verifies and installs; events are reported on the calling thread.
  base::Status download_and_install(const AvailableUpdate& update, const std::function<void(const UpdateEvent&)>& on_event,
                                    std::stop_token stop = {}) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  UpdaterOptions options_;
  base::HttpClient http_;
};

// Reads a release document; exposed for tests.
base::Result<std::optional<AvailableUpdate>> read_release_document(std::string_view text, std::string_view target,
                                                                   std::string_view current_version);

}  // namespace plexa::shell
