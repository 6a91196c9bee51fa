#pragma once
// Office files as read_file shows them: a Word document as Markdown-like
// text, a deck one block per slide, a workbook one block per sheet with its
// cells. Only reads; every call opens, converts and closes the file.

#include "base/decimal.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::read {

// By the lower-cased extension: "docx" the Word branch, "pptx" the slides,
// anything else the workbook reader. Trailing white space is removed.
base::Result<std::string> read_office_file(const std::filesystem::path& path);

// read_file shows no more than this of an office file's text, so the reader
// stops once it has this much.
inline constexpr std::size_t kMaxTextBytes = 200'000;
// Ends the text of a document whose reading stopped before its end.
inline constexpr std::string_view kCutNote = "… [the rest of the document is not read: it is longer than read_file shows]";
// The text cut so that it ends with kCutNote, after a blank line, within
// kMaxTextBytes.
std::string with_cut_note(std::string text);

// The branches, for tests and for read_office_file.
base::Result<std::string> read_docx(const std::filesystem::path& path);
base::Result<std::string> read_pptx(const std::filesystem::path& path);
base::Result<std::string> read_workbook(const std::filesystem::path& path);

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
