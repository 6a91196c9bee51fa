#pragma once
// create_document: Markdown (CommonMark with pipe tables, strikethrough and
// task lists) converted in one pass into a WordprocessingML package.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::docx {

// Reads "markdown" (required), "title", "subtitle" and "page_numbers" from
// the tool input and writes the document at `path`, replacing a file there.
// Returns the summary: "about N words, N headings, N tables, N page breaks"
// (zero counts after the words left out). `folder_fd`, when given, is the
// handle of path's parent folder, and the file is written beneath it.
base::Result<std::string> write_document(const nlohmann::json& input,
                                         const std::filesystem::path& path, int folder_fd = AT_FDCWD);

struct RunFlags {
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  bool link = false;
};

// One w:r of escaped text with the properties the flags ask for.
std::string run_xml(std::string_view text, const RunFlags& flags);

// The lines of the Markdown with every line that is only "---" turned into a
// page-break marker standing as an HTML block of its own.
std::vector<std::string> mark_page_breaks(std::string_view markdown);

// The body XML, links and counts of one conversion; exposed for tests.
struct Converted {
  std::string body;
  std::vector<std::string> links;
  std::uint32_t ordered_lists = 0;
  std::uint64_t words = 0, headings = 0, tables = 0, page_breaks = 0;
};
Converted convert_markdown(std::string_view markdown);

}  // namespace plexa::tools::office::docx
