// The streamed answers of every connection kind: the event-stream readers of
// the OpenAI-compatible (and Tenvo) and Anthropic clients, the NDJSON reader
// of the Ollama client, and the JSON lines of the command-line agents with
// their text tool-call protocol. The body arrives cut into chunks at places
// the input picks, as a server may send it.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "providers/anthropic.hpp"
#include "providers/cli_agent.hpp"
#include "providers/cli_protocol.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "providers/sse.hpp"

namespace {

using namespace plexa;
using namespace plexa::providers;

class Chunks final : public sse::ChunkSource {
 public:
  Chunks(std::string_view body, std::size_t step) {
    for (std::size_t at = 0; at < body.size(); at += step) chunks_.emplace_back(body.substr(at, step));
  }
  base::Result<std::optional<std::string>> next_chunk() override {
    if (chunks_.empty()) return std::optional<std::string>();
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
};

const std::vector<store::ToolDef>& tools() {
  static const std::vector<store::ToolDef> list = {
      {"write_file", "Writes",
       nlohmann::json::parse(R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}}})")},
      {"calc", "Counts", nlohmann::json::parse(R"({"type":"object","properties":{"n":{"type":"number"}}})")},
  };
  return list;
}

void agent_lines(store::CliAgentKind agent, sse::LineReader& reader) {
  cli_agent::StreamingGate gate;
  for (;;) {
    auto line = reader.next_line();
    if (!line.ok() || !line.value()) break;
    auto event = cli_agent::parse_line(agent, **line);
    if (!event.ok()) return;
    if (*event)
      if (const auto* delta = (*event)->get<store::StreamEvent::Delta>()) (void)gate.push(delta->text);
  }
  if (gate.marker_seen()) (void)cli_agent::parse_tool_calls(gate.held(), tools(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[1] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  sse::LineReader reader(std::make_unique<Chunks>(body, step), 1u << 16);
  // Room for every event the body can make, so no send ever waits.
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>(body.size() + 16);
  switch (data[0] % 5) {
    case 0: (void)openai_compat::read_chat_stream(reader, "fuzz", tx); break;
    case 1: (void)anthropic::read_chat_stream(reader, "fuzz", tx); break;
    case 2: (void)ollama::read_chat_stream(reader, "fuzz", tx); break;
    case 3: agent_lines(store::CliAgentKind::ClaudeCode, reader); break;
    case 4: agent_lines(store::CliAgentKind::OpenCode, reader); break;
  }
  tx.reset();
  while (auto ev = rx.try_recv()) (void)ev->type();
  return 0;
}
