#pragma once
// What the three office writers and their tool provider share: where a tool's
// file goes, what the tool answers once it is written, XML escaping, the A1
// cell notation and colours as the model writes them, and the document
// properties part of a package.

#include "base/error.hpp"
#include "tools/local_tools.hpp"
#include "tools/tool.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::tools::office {

// Zero-based; "A1" is row 0, column 0.
struct CellRef {
  std::uint32_t row = 0;
  std::uint16_t col = 0;
  bool operator==(const CellRef&) const = default;
};

// Inclusive corners, first <= last on both axes.
struct CellRange {
  std::uint32_t first_row = 0;
  std::uint16_t first_col = 0;
  std::uint32_t last_row = 0;
  std::uint16_t last_col = 0;
  bool operator==(const CellRange&) const = default;
};

// Resolves a picture path from a presentation input inside the workspace, as
// LocalTools::resolve does; any number of calls during one write.
using PictureResolver = std::function<base::Result<std::filesystem::path>(std::string_view)>;
// The bytes of a picture PictureResolver gave.
using PictureReader = std::function<base::Result<std::string>(const std::filesystem::path&)>;
struct PictureSource {
  PictureResolver resolve;
  PictureReader read;
};
// The pictures of `tools`' workspace: resolved as the file tools resolve
// paths, and read through a descriptor opened beneath the workspace, regular
// files only, so a folder swapped for a link after the check can not bring
// in a picture from outside. `tools` must outlive the source.
PictureSource workspace_pictures(const LocalTools& tools);

// The output file of a tool call: the input's "path" confined to the
// workspace, with `extension` (lower case, no dot) forced unless it is already
// there in any letter case. Creates missing parent folders beneath the
// workspace's descriptor and keeps the parent open, so the write goes into
// that very folder even if a folder on the way is swapped for a link later.
struct OutputFile {
  std::filesystem::path path;
  base::UniqueFd folder;  // path's parent folder (O_PATH)
};
base::Result<OutputFile> output_path(const LocalTools& tools, const nlohmann::json& input,
                                     std::string_view extension);

// "Created <path>: <detail>", or "Overwrote ..." when something was there.
ToolOutput result_message(const LocalTools& tools, const std::filesystem::path& path, bool existed,
                          std::string detail);

// For element text and double-quoted attribute values alike: the apostrophe
// stays, control characters other than TAB, LF and CR are dropped.
std::string xml_escape(std::string_view text);
void append_xml_escaped(std::string& out, std::string_view text);

// "B2", " $b$2 "; columns A..XFD, rows 1..4294967295.
std::optional<CellRef> parse_cell_ref(std::string_view text);
// "B2:D20" in either corner order, or one cell.
std::optional<CellRange> parse_range(std::string_view text);
// 0 -> "A", 25 -> "Z", 26 -> "AA".
std::string column_name(std::uint16_t col);
// "#305aff" -> "305AFF"; exactly six hex digits after any leading "#".
std::optional<std::string> parse_hex_color(std::string_view text);

// docProps/core.xml of a Word or PowerPoint package, stamped with the
// current UTC time.
std::string core_properties_xml(std::string_view title);
// The same with a fixed stamp ("2024-01-02T03:04:05Z"), for tests.
std::string core_properties_xml(std::string_view title, std::string_view stamp);

// ASCII letters lowered, everything else kept: extensions are compared so.
std::string ascii_lower(std::string text);

// The context of a failure to open an office file for reading.
std::string opening_context(const std::filesystem::path& path);

}  // namespace plexa::tools::office
