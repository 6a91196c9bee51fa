#pragma once
// read_file's answer for a plain file as it was when the whole file was read
// first: the NUL test on the first 8000 bytes, lossy decoding, splitting,
// numbering, the cut of the whole answer to its bound. The streaming reader must give exactly this; the test and the
// fuzz target both hold it to it. Header only, so the fuzz build, which links
// no test library, can use it.

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::testing {

inline tools::ToolOutput whole_file_answer(std::string_view bytes, const std::string& shown, std::uint64_t skip,
                                           std::uint64_t limit,
                                           std::size_t bound = tools::kPlainAnswerBound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (bytes.substr(0, 8000).find('\0') != std::string_view::npos) {
    return tools::ToolOutput::error(shown + " is a binary file (" + tools::size_text(bytes.size()) +
                                    "). Use run_command with a converter (e.g. pdftotext) to read it.");
  }
  const std::string text = base::utf8::decode_lossy(bytes);
  const std::vector<std::string_view> lines = tools::split_lines(text);
  const std::uint64_t total = lines.size();
  std::string out;
  char number[32];
  for (std::uint64_t i = skip, n = 0; i < total && n < limit; ++i, ++n) {
    std::snprintf(number, sizeof number, "%5llu  ", static_cast<unsigned long long>(i + 1));
    out += number;
    out += lines[i];
    out += '\n';
    if (out.size() > tools::kPlainReadBudget) {
      out += "\u2026 truncated; read further with `offset`\n";
      break;
    }
  }
  const std::uint64_t end = limit > kMax - skip ? kMax : limit + skip;
  if (end < total) out += "\u2026 " + std::to_string(total) + " lines in total; read further with `offset`\n";
  if (out.empty()) out = "(empty file)";
  return tools::ToolOutput::ok(tools::truncate_middle(out, bound));
}

}  // namespace plexa::testing
