/*
 * Turns the text of a tool call (a path, a cell reference, a range, a colour) into checked values,
 * and builds the XML and reply text that go out again. Paths fail with an error the caller can
 * hand on, while the cell and colour parsers answer text they can't read with std::nullopt.
 * output_path does the work before a write in a fixed order: resolve, force the extension, check
 * the final name against the workspace, and only then create folders. parse_range is built on
 * parse_cell_ref, and both core_properties_xml forms end in the one that takes a stamp. Nothing is
 * kept between calls.
 */
#include "tools/office/office_common.hpp"

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"

#include <sys/stat.h>

#include <ctime>

namespace plexa::tools::office {

namespace fs = std::filesystem;

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The extension as the output rule sees it: none for "name", ".hidden" and
// "..", the empty text for "name.".
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  // Without this test the search for the last dot would find index 1 in ".." and report an empty
  // extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden name, so ".docx" has no extension and output_path makes it
  // ".docx.docx".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

base::Result<OutputFile> output_path(const LocalTools& tools, const nlohmann::json& input,
                                     std::string_view extension) {
  const std::string written = PLEXA_TRY(str_arg(input, "path"));
  fs::path path = PLEXA_TRY(tools.resolve(written));

  const std::optional<std::string> current = extension_of(path);
  // Only the current extension is lowered here, so the caller has to pass its own in lower case or
  // "data.xlsx" would never match.
  if (!current || ascii_lower(base::utf8::decode_lossy(*current)) != extension) {
    fs::path name = path.filename();
    std::string replaced = name.native();
    // Cuts the letters after the dot and keeps the dot: "report.txt" becomes "report." and then
    // "report.docx". For "trailing." nothing is cut, and a name without an extension gets its dot
    // from the other branch.
    if (current) replaced.resize(replaced.size() - current->size());
    else replaced += '.';
    replaced += extension;
    path.replace_filename(replaced);
  }

  // Strictly below: "." or "sub/.." resolve to the workspace itself, whose
  // renamed form would be a sibling of the workspace.
  if (!tools.contains(path) || path == tools.workspace()) return tools.outside(written);

  // Comes after the check above, so a refused path leaves no new folders behind.
  base::UniqueFd folder = PLEXA_TRY(tools.make_folders(path.parent_path()));
  return OutputFile{std::move(path), std::move(folder)};
}

PictureSource workspace_pictures(const LocalTools& tools) {
  return PictureSource{
      [&tools](std::string_view written) { return tools.resolve(written); },
      [&tools](const fs::path& resolved) { return read_workspace_file(tools, resolved); }};
}

ToolOutput result_message(const LocalTools& tools, const fs::path& path, bool existed,
                          std::string detail) {
  std::string text = existed ? "Overwrote " : "Created ";
  text += tools.display_path(path);
  text += ": ";
  text += detail;
  return ToolOutput::ok(std::move(text));
}

void append_xml_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // U+FFFE and U+FFFF (EF BF BE/BF) are outside XML's characters.
    if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      // With the loop's own step this passes over all three bytes of the character.
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t':
      case '\n':
      case '\r': out += c; break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would compare as negative
        // and every non-ASCII letter would be dropped.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_xml_escaped(out, text);
  return out;
}

std::optional<CellRef> parse_cell_ref(std::string_view text) {
  std::string s;
  for (char c : base::utf8::trim(text))
    if (c != '$') s += c;
  std::size_t digit = 0;
  while (digit < s.size() && !is_ascii_digit(s[digit])) ++digit;
  // The count covers whatever stands before the first digit, letters or not; the loop below
  // refuses the others. Three letters at most also keep col small, 18278 for "ZZZ".
  if (digit == s.size() || digit == 0 || digit > 3) return std::nullopt;

  std::uint32_t col = 0;
  for (std::size_t i = 0; i < digit; ++i) {
    if (!is_ascii_alpha(s[i])) return std::nullopt;
    // Clearing bit 0x20 turns a lower case ASCII letter into its capital, which holds only because
    // the line above let nothing but letters through.
    const char upper = static_cast<char>(s[i] & ~0x20);
    // Base 26 with A as 1 and no zero: "XFD" gives 24, then 24 * 26 + 6 = 630, then 630 * 26 + 4 =
    // 16384, the last column allowed.
    col = col * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
  }
  std::uint64_t row = 0;
  for (std::size_t i = digit; i < s.size(); ++i) {
    if (!is_ascii_digit(s[i])) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(s[i] - '0');
    // Tested at each digit, so a very long run of digits stops here before the 64-bit row can
    // wrap.
    if (row > 0xFFFFFFFFull) return std::nullopt;
  }
  if (col < 1 || col > 16384 || row < 1) return std::nullopt;
  return CellRef{static_cast<std::uint32_t>(row - 1), static_cast<std::uint16_t>(col - 1)};
}

std::optional<CellRange> parse_range(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Without a colon the position is npos, and substr then takes the whole text as a single cell.
  const std::optional<CellRef> a = parse_cell_ref(text.substr(0, colon));
  if (!a) return std::nullopt;
  std::optional<CellRef> b = a;
  if (colon != std::string_view::npos) {
    b = parse_cell_ref(text.substr(colon + 1));
    if (!b) return std::nullopt;
  }
  // Each axis is sorted by itself, so "B20:D2" gives rows 1 to 19 and columns 1 to 3, although
  // neither corner written is the top left one.
  return CellRange{std::min(a->row, b->row), std::min(a->col, b->col), std::max(a->row, b->row),
                   std::max(a->col, b->col)};
}

std::string column_name(std::uint16_t col) {
  std::string out;
  std::uint32_t n = col;
  for (;;) {
    out += static_cast<char>('A' + n % 26);
    if (n < 26) break;
    // The minus one is there because no letter stands for zero. Column 702 gives 'A' and leaves
    // 26, which gives 'A' and leaves 0, which gives the last 'A': "AAA". Letters come out last
    // first, hence the reversal below.
    n = n / 26 - 1;
  }
  return std::string(out.rbegin(), out.rend());
}

std::optional<std::string> parse_hex_color(std::string_view text) {
  std::string_view s = base::utf8::trim(text);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  std::string out;
  for (char c : s) {
    if (!is_hex_digit(c)) return std::nullopt;
    out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string core_properties_xml(std::string_view title, std::string_view stamp) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<cp:coreProperties"
      " xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\""
      " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
      " xmlns:dcterms=\"http://purl.org/dc/terms/\""
      " xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<dc:title>";
  append_xml_escaped(out, title);
  out += "</dc:title><dc:creator>Plexa</dc:creator><dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  // The stamp goes in unescaped, unlike the title, so it must hold no markup.
  out += stamp;
  out += "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">";
  out += stamp;
  out += "</dcterms:modified></cp:coreProperties>";
  return out;
}

std::string core_properties_xml(std::string_view title) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The stamp takes 20 characters and a terminating null for a four-digit year.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return core_properties_xml(title, stamp);
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string opening_context(const fs::path& path) { return "opening " + path.string(); }

}  // namespace plexa::tools::office
