#pragma once
// Office files as read_file shows them: a Word document as Markdown-like
// text, a deck one block per slide, a workbook one block per sheet with its
// cells. Only reads; every call converts one open file, within fixed bounds
// of memory and time, and closes it.

#include "base/beneath.hpp"
#include "base/decimal.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::read {

// What one read built, for tests that hold a hostile file to its bounds.
struct ReadStats {
  std::uint64_t inflated = 0;  // bytes inflated from the package
  std::uint64_t built = 0;     // bytes of text built: output, values, formulas
  std::uint64_t cells = 0;     // cell entries kept, over all sheets
};

// What a reader is handed besides the file: the call's stop and the counters.
struct ReadContext {
  std::stop_token stop;
  ReadStats stats;
  bool stopped() const { return stop.stop_requested(); }
};

// The text of the office file open at `file` (a regular file), by the
// lower-cased extension (without its dot): "docx" the Word branch, "pptx"
// the slides, anything else the workbook reader. Trailing white space is
// removed, and the text is cut with truncate_middle to kMaxTextBytes, as
// read_file shows it. Errors carry no path: the caller names the file.
base::Result<std::string> read_office_fd(base::UniqueFd file, std::string_view extension, ReadContext& context);
base::Result<std::string> read_office_fd(base::UniqueFd file, std::string_view extension, std::stop_token stop);
// The same for a file opened by name (tools that hold their own path, tests):
// "opening <path>: <system error>" when it cannot be opened.
base::Result<std::string> read_office_file(const std::filesystem::path& path, ReadContext& context);
base::Result<std::string> read_office_file(const std::filesystem::path& path);

// read_file shows no more than this of an office file's text.
inline constexpr std::size_t kMaxTextBytes = 200'000;
// Ends the text of a document whose part was cut by the inflate bounds.
inline constexpr std::string_view kCutNote = "… [the rest of the document is not read: it is larger than read_file reads]";
// Ends the text when the read was stopped.
inline constexpr std::string_view kStoppedError = "the read was stopped";

// The branches, for tests and for read_office_file.
base::Result<std::string> read_docx(base::UniqueFd file, ReadContext& context);
base::Result<std::string> read_pptx(base::UniqueFd file, ReadContext& context);
base::Result<std::string> read_workbook(base::UniqueFd file, std::string_view extension, ReadContext& context);

// The text of word/document.xml.
base::Result<std::string> docx_text(std::string_view document_xml);
// n of "ppt/slides/slide{n}.xml".
std::optional<std::uint64_t> slide_number(std::string_view entry_name);
// The non-empty paragraphs of one slide or notes page, in document order.
base::Result<std::vector<std::string>> slide_paragraphs(std::string_view xml);

// Numbers in part names and attributes read as base::parse_unsigned reads them.
using base::parse_unsigned;

// Registers read_office_file as read_file's reader of office files.
void install_office_reader();

}  // namespace plexa::tools::office::read
