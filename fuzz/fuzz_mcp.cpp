// The MCP message reader: one line of a plugin server's standard output, as
// the reader takes it (answer, server request or noise), and a result as the
// tool call flattens it for the model.

#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "tools/mcp/plugin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plexa::tools::mcp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The reader stops at a line that is not UTF-8 before it reads it.
  if (!plexa::base::utf8::is_valid(line)) return 0;
  ServerLine read = read_server_line(line);
  if (read.kind == ServerLine::Kind::Reply) (void)read.reply.dump();
  if (read.kind == ServerLine::Kind::Answer)
    if (const auto* result = std::get_if<nlohmann::json>(&read.answer)) (void)flatten_call_result(*result).text;
  return 0;
}
