#pragma once
// Command-line coding agents used as models: every chat starts the agent's
// executable once, in a private scratch folder, with the whole conversation
// as one prompt, and turns its output lines into provider events.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "providers/provider.hpp"

namespace plexa::providers {

class CliAgentProvider : public Provider {
 public:
  CliAgentProvider(std::string id, std::string label, std::filesystem::path binary, store::CliAgentKind agent);

  store::ProviderKind kind() const override { return store::ProviderKind::CliAgent; }
  ProviderStatus status(std::stop_token stop = {}) const override;
  base::Result<std::vector<ModelInfo>> list_models(std::stop_token stop = {}) const override;
  base::Status chat(const std::string& model, ChatRequest request, EventSender events,
                    std::stop_token stop = {}) const override;

  const std::filesystem::path& binary() const { return binary_; }
  store::CliAgentKind agent() const { return agent_; }

 private:
  std::filesystem::path binary_;
  store::CliAgentKind agent_;
};

namespace cli_agent {

// A prompt passed as an argument is cut to this many bytes.
inline constexpr std::size_t kArgPromptBytes = 122880;
// The opencode "models" run ends at this limit (the model list is then
// empty until the next catalogue period).
inline constexpr std::chrono::seconds kModelsRunTimeout{30};
inline constexpr std::size_t kStderrKeepBytes = 4000;
inline constexpr std::size_t kMaxOutputLineBytes = 16u << 20;

std::optional<store::ProviderConfig> detect(store::CliAgentKind kind);
// The records of every installed agent, in kind order.
std::vector<store::ProviderConfig> detect_installed();

// The program to start for a binary path: a bare name is looked up on PATH.
std::filesystem::path command(const std::filesystem::path& binary);

// The arguments after the executable.
std::vector<std::string> agent_args(store::CliAgentKind agent, const std::string& model, std::string_view prompt,
                                    const std::filesystem::path& scratch);

// The prompt as an argument: its last kArgPromptBytes bytes, so the newest
// message survives, starting on a character boundary.
std::string_view cut_prompt(std::string_view prompt);

ModelInfo model_info(const CliAgentProvider& provider, const std::string& model, const std::string& display_name,
                     bool vision);

// One output line to at most one event; an error ends the chat.
base::Result<std::optional<store::StreamEvent>> parse_line(store::CliAgentKind agent, std::string_view line);

// "exit code: 1", "exit code: 0xc0000005" (highest bit set) or the signal.
std::string exit_text(const base::ExitStatus& status);

// A private, exclusively created folder, removed with its content (links
// removed, never followed) when the object goes.
class ScratchDir {
 public:
  static base::Result<ScratchDir> create();
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Removes a folder tree through directory descriptors, never following a link.
void remove_tree_nofollow(const std::filesystem::path& path);

// Removes the scratch folders that runs of this program which were killed
// during a chat left in the temporary folder (`folder`, when given).
void clear_stale_scratch(const std::filesystem::path& folder = {});

}  // namespace cli_agent

}  // namespace plexa::providers
