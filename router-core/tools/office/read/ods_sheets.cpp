// OpenDocument spreadsheets: the tables of content.xml, with repeated rows
// and cells expanded and formulas as the "of:" attribute gives them.

#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"

#include <charconv>

namespace plexa::tools::office::read {

namespace {

using Kind = XmlEvent::Kind;

// A repeat count may cover a whole sheet's million rows; only this many
// copies of a non-empty cell are kept per sheet.
constexpr std::size_t kMaxExpandedCells = 1'000'000;

std::optional<std::string_view> attr(const XmlEvent& ev, std::string_view local) {
  if (ev.attributes == nullptr) return std::nullopt;
  for (const char** a = ev.attributes; a[0] != nullptr; a += 2)
    if (local_name(a[0]) == local) return std::string_view(a[1]);
  return std::nullopt;
}

std::uint64_t repeat(const XmlEvent& ev, std::string_view local) {
  auto v = attr(ev, local);
  const std::uint64_t n = v ? parse_unsigned(*v).value_or(1) : 1;
  return n == 0 ? 1 : n;
}

struct PendingCell {
  std::uint32_t col = 0;
  std::uint64_t repeat = 1;
  SheetCell cell;
};

struct OdsWalk {
  std::vector<Sheet> sheets;
  int table_depth = 0;
  std::uint64_t row = 0;
  std::uint64_t row_repeat = 1;
  std::uint64_t col = 0;
  std::vector<PendingCell> row_cells;
  // The open cell.
  bool in_cell = false;
  std::uint64_t cell_repeat = 1;
  std::optional<std::string> value;
  std::optional<std::string> formula;
  bool text_value = false;
  int paragraphs = 0;
  bool in_p = false;
  std::string text;
  std::size_t expanded = 0;

  void start_cell(const XmlEvent& ev) {
    in_cell = true;
    cell_repeat = repeat(ev, "number-columns-repeated");
    value.reset();
    formula.reset();
    text_value = false;
    paragraphs = 0;
    text.clear();
    const std::string_view type = attr(ev, "value-type").value_or("");
    if (type == "float" || type == "percentage" || type == "currency") {
      const std::string_view raw = attr(ev, "value").value_or("");
      double d = 0;
      const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      value = res.ec == std::errc() ? number_text(d) : std::string(raw);
    } else if (type == "date") {
      value = std::string(attr(ev, "date-value").value_or(""));
    } else if (type == "time") {
      value = std::string(attr(ev, "time-value").value_or(""));
    } else if (type == "boolean") {
      value = attr(ev, "boolean-value").value_or("false") == "true" ? "true" : "false";
    } else if (type == "string") {
      if (auto s = attr(ev, "string-value")) value = std::string(*s);
      else text_value = true;
    }
    if (auto f = attr(ev, "formula")) {
      std::string_view ftext = *f;
      if (ftext.substr(0, 3) == "of:") ftext.remove_prefix(3);
      if (!ftext.empty() && ftext.front() == '=') ftext.remove_prefix(1);
      if (!ftext.empty()) formula = std::string(ftext);
    }
  }

  void end_cell() {
    in_cell = false;
    if (text_value) value = text;
    if (value || formula) {
      PendingCell p;
      p.col = static_cast<std::uint32_t>(std::min<std::uint64_t>(col, 0xFFFFFFFFu));
      p.repeat = cell_repeat;
      p.cell.value = value;
      p.cell.formula = formula;
      row_cells.push_back(std::move(p));
    }
    col += cell_repeat;
  }

  void end_row() {
    if (!sheets.empty()) {
      // Both loops end at the cap: a repeat count of billions costs nothing
      // once the sheet holds its million cells.
      for (std::uint64_t r = 0; r < row_repeat && !row_cells.empty() && expanded < kMaxExpandedCells; ++r) {
        const std::uint64_t at = row + r;
        if (at > 0xFFFFFFFFu) break;
        for (const PendingCell& p : row_cells) {
          for (std::uint64_t k = 0; k < p.repeat && expanded < kMaxExpandedCells; ++k) {
            const std::uint64_t c = std::uint64_t{p.col} + k;
            if (c > 0xFFFFFFFFu) break;
            sheets.back().cells[{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(c)}] = p.cell;
            ++expanded;
          }
        }
      }
    }
    row += row_repeat;
    row_cells.clear();
  }

  void on(const XmlEvent& ev) {
    if (ev.kind == Kind::Start) {
      if (ev.name == "table") {
        if (table_depth++ == 0) {
          Sheet s;
          s.name = std::string(attr(ev, "name").value_or(""));
          sheets.push_back(std::move(s));
          row = 0;
          expanded = 0;
        }
      } else if (table_depth == 1 && ev.name == "table-row") {
        row_repeat = repeat(ev, "number-rows-repeated");
        col = 0;
        row_cells.clear();
      } else if (table_depth == 1 && (ev.name == "table-cell" || ev.name == "covered-table-cell")) {
        start_cell(ev);
      } else if (in_cell && ev.name == "p") {
        if (paragraphs++ > 0) text += '\n';
        in_p = true;
      } else if (in_p && ev.name == "s") {
        text += std::string(static_cast<std::size_t>(std::min<std::uint64_t>(repeat(ev, "c"), 1024)), ' ');
      } else if (in_p && ev.name == "tab") {
        text += '\t';
      } else if (in_p && ev.name == "line-break") {
        text += '\n';
      }
    } else if (ev.kind == Kind::Text) {
      if (in_p) text += ev.text;
    } else {
      if (ev.name == "table") --table_depth;
      else if (table_depth == 1 && ev.name == "table-row") end_row();
      else if (table_depth == 1 && (ev.name == "table-cell" || ev.name == "covered-table-cell")) end_cell();
      else if (ev.name == "p") in_p = false;
    }
  }
};

}  // namespace

base::Result<std::vector<Sheet>> read_ods_sheets(const std::filesystem::path& path) {
  const ZipPackage package = PLEXA_TRY(ZipPackage::open_archive(path));
  OdsWalk walk;
  XmlEntry content = package.walk_entry("content.xml", [&](const XmlEvent& ev) { walk.on(ev); });
  if (content.end == EntryEnd::Missing) return base::Error("no content.xml in this file");
  // A part cut at the inflate bound keeps the sheets read up to there.
  PLEXA_TRY(std::move(content.xml));
  return std::move(walk.sheets);
}

}  // namespace plexa::tools::office::read
