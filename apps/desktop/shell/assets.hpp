#pragma once
// The embedded page: a table of Brotli-compressed files keyed by absolute
// path, generated at build time together with the SHA-256 hashes of every
// script for the content policy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::shell {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-….js"
  const unsigned char* data;
  std::size_t size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // Perfect-hash slots: index into entries, or -1.
  std::span<const std::int32_t> slots;
  std::uint32_t seed;
  // "'sha256-…'" of every script, ascending.
  std::span<const std::string_view> script_hashes;
};

// The table linked into the program.
const AssetTable& embedded_assets();

std::uint32_t asset_hash(std::string_view key, std::uint32_t seed);
// Exact lookup; no search, no allocation.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

struct ServedAsset {
  std::string body;  // decompressed
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// Answers a request path of the page's origin ("/" is the entry page): the
// path, then path + ".html", then path + "/index.html"; none when it names no
// asset, which the shell answers with 404.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view configured_policy);

std::string content_type_for(std::string_view path);
// The configured policy with script-src completed by 'self' and the hashes.
std::string build_content_security_policy(std::string_view configured,
                                          std::span<const std::string_view> script_hashes);

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace plexa::shell
