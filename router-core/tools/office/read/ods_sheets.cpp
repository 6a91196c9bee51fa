// OpenDocument spreadsheets: the tables of content.xml, with repeated rows
// and cells expanded and formulas as the "of:" attribute gives them.

#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"

#include <charconv>

namespace plexa::tools::office::read {

namespace {

using Kind = XmlEvent::Kind;

// The first attribute of that local name wins, whatever its prefix, so for a name written twice
// the order in the file decides. The view points into the event's own strings, so what is kept is
// copied.
std::optional<std::string_view> attr(const XmlEvent& ev, std::string_view local) {
  if (ev.attributes == nullptr) return std::nullopt;
  // Names and values alternate and a null name ends the array, hence the step of two.
  for (const char** a = ev.attributes; a[0] != nullptr; a += 2)
    if (local_name(a[0]) == local) return std::string_view(a[1]);
  return std::nullopt;
}

// Whether some attribute of that local name has this value: LibreOffice
// writes a cell's type twice, as office:value-type (which has no kind for
// an error) and as calcext:value-type.
bool any_attr(const XmlEvent& ev, std::string_view local, std::string_view value) {
  if (ev.attributes == nullptr) return false;
  for (const char** a = ev.attributes; a[0] != nullptr; a += 2)
    if (local_name(a[0]) == local && std::string_view(a[1]) == value) return true;
  return false;
}

// A missing, unreadable or zero count gives 1, so each cell and row moves the position on by at
// least one.
std::uint64_t repeat(const XmlEvent& ev, std::string_view local) {
  auto v = attr(ev, local);
  const std::uint64_t n = v ? parse_unsigned(*v).value_or(1) : 1;
  return n == 0 ? 1 : n;
}

// A cell waiting for the end of its row. It covers the columns from col to col + repeat - 1, and
// is queued only when it has a value or a formula.
struct PendingCell {
  std::uint32_t col = 0;
  std::uint64_t repeat = 1;
  std::optional<std::string> value;
  std::optional<std::string> formula;
};

// A repeat count may cover a whole sheet's million rows: the copies of a
// repeated cell name its texts, kept once, and the workbook's cell bound
// ends the copying.
struct OdsWalk {
  OdsWalk(WorkbookBudget& b, TextOut& o) : budget(b), out(o) {}
  WorkbookBudget& budget;
  TextOut& out;
  TextTable texts;
  // Set while an outermost table is open, and empty between tables.
  std::optional<Sheet> sheet;
  bool done = false;  // a bound ended the reading
  // Row and column of the latest add that left room in the sheet; the note on a cut workbook names
  // it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last;
  int table_depth = 0;
  // Kept in 64 bits, as is col, so that a large repeat count can pass the last 32-bit number and
  // be noticed there.
  std::uint64_t row = 0;
  std::uint64_t row_repeat = 1;
  std::uint64_t col = 0;
  std::vector<PendingCell> row_cells;
  // The open cell.
  bool in_cell = false;
  std::uint64_t cell_repeat = 1;
  std::optional<std::string> value;
  std::optional<std::string> formula;
  // The value is the text of the cell's paragraphs, which is known only at end_cell.
  bool text_value = false;
  int paragraphs = 0;
  bool in_p = false;
  std::string text;

  void add_text(std::string_view t) {
    if (text.size() < kMaxCellText) text.append(t.substr(0, kMaxCellText - text.size()));
  }

  // Takes what the attributes give and clears what the last cell left. For types other than those
  // named here the value stays unset, and the cell counts only if it has a formula.
  void start_cell(const XmlEvent& ev) {
    in_cell = true;
    cell_repeat = repeat(ev, "number-columns-repeated");
    value.reset();
    formula.reset();
    text_value = false;
    paragraphs = 0;
    text.clear();
    const std::string_view type = attr(ev, "value-type").value_or("");
    if (any_attr(ev, "value-type", "error")) {
      // An error value is held only as the text the cell shows (#DIV/0!).
      text_value = true;
    } else if (type == "float" || type == "percentage" || type == "currency") {
      const std::string_view raw = attr(ev, "value").value_or("");
      double d = 0;
      const auto res = std::from_chars(raw.data(), raw.data() + raw.size(), d);
      // Text that is no number, or is out of range for a double, is kept as it was written.
      value = res.ec == std::errc() ? number_text(d) : std::string(raw);
    } else if (type == "date") {
      value = std::string(attr(ev, "date-value").value_or(""));
    } else if (type == "time") {
      value = std::string(attr(ev, "time-value").value_or(""));
    } else if (type == "boolean") {
      value = attr(ev, "boolean-value").value_or("false") == "true" ? "true" : "false";
    } else if (type == "string") {
      // The attribute goes before the shown paragraphs, which are used only when it is absent.
      if (auto s = attr(ev, "string-value")) value = std::string(*s);
      else text_value = true;
    }
    // "of:=SUM([.A1:.A3])" is kept as "SUM([.A1:.A3])". A formula with nothing after the prefix
    // and the equals sign counts as none.
    if (auto f = attr(ev, "formula")) {
      std::string_view ftext = *f;
      if (ftext.substr(0, 3) == "of:") ftext.remove_prefix(3);
      if (!ftext.empty() && ftext.front() == '=') ftext.remove_prefix(1);
      if (!ftext.empty()) formula = std::string(ftext);
    }
  }

  void end_cell() {
    in_cell = false;
    if (text_value) value = std::move(text);
    // Empty cells are not queued, yet they still move col below. The column is capped to fit 32
    // bits.
    if (value || formula) row_cells.push_back({static_cast<std::uint32_t>(std::min<std::uint64_t>(col, 0xFFFFFFFFu)),
                                               cell_repeat, std::move(value), std::move(formula)});
    // A cell at column 2 repeated 3 times leaves col at 5 for the next one.
    col += cell_repeat;
  }

  // Writes the queued cells into the sheet. A cell that stands once has its strings moved in; a
  // repeated one, by row or by column, is written as copies that name a shared text and a formula
  // group.
  void end_row() {
    if (sheet) {
      for (PendingCell& p : row_cells) {
        if (row_repeat == 1 && p.repeat == 1) {
          // The cells of a row share its number, so none of the rest could be placed either.
          if (row > 0xFFFFFFFFu) break;
          SheetCell* cell = sheet->add(static_cast<std::uint32_t>(row), p.col);
          if (!sheet->full()) last = {static_cast<std::uint32_t>(row), p.col};
          if (cell != nullptr) {
            cell->value = std::move(p.value);
            cell->formula = std::move(p.formula);
          }
          continue;
        }
        // Copies share one text and one formula.
        const std::uint32_t shared = p.value ? texts.add(*p.value) : kNone;
        std::uint32_t group = kNone;
        if (p.formula) {
          // Taken before the push below, so it is the index the new group will have.
          group = static_cast<std::uint32_t>(sheet->groups().size());
          FormulaGroup g;
          g.formula = std::move(p.formula);
          g.same = true;
          sheet->groups().push_back(std::move(g));
        }
        // Keeps the last copy within 32-bit columns: from column 0xFFFFFFFE at most 2 copies are
        // left.
        p.repeat = std::min<std::uint64_t>(p.repeat, 0x100000000ull - p.col);
        // Both loops end at the workbook's cell bound: a repeat count of
        // billions costs nothing past it.
        for (std::uint64_t r = 0; r < row_repeat && !sheet->full(); ++r) {
          const std::uint64_t at = row + r;
          if (at > 0xFFFFFFFFu) break;
          for (std::uint64_t k = 0; k < p.repeat && !sheet->full(); ++k) {
            const auto c = static_cast<std::uint32_t>(std::uint64_t{p.col} + k);
            SheetCell* cell = sheet->add(static_cast<std::uint32_t>(at), c);
            if (!sheet->full()) last = {static_cast<std::uint32_t>(at), c};
            if (cell == nullptr) continue;
            cell->shared_value = shared;
            cell->group = group;
          }
        }
      }
    }
    // Rows without content count too: an empty row at 4 repeated 10 times leaves row at 14.
    row += row_repeat;
    row_cells.clear();
  }

  // Without an open sheet this does nothing, so it can be called again after the last table has
  // closed.
  void end_table() {
    if (!sheet) return;
    // Asked before the sheet is dropped below. Once done is set, later events are ignored and the
    // walk is told to end.
    if (sheet->full()) done = true;
    sheet->write(out);
    if (budget.text_left == 0) done = true;
    sheet.reset();
  }

  void on(const XmlEvent& ev) {
    if (done) return;
    if (ev.kind == Kind::Start) {
      if (ev.name == "table") {
        // Only the outermost table makes a sheet. The rows and cells of a nested one are passed
        // over, but its paragraphs still join the open cell, as they ask for in_cell and not for
        // the depth.
        if (table_depth++ == 0) {
          sheet.emplace(std::string(attr(ev, "name").value_or("")), budget);
          sheet->use_texts(&texts);
          row = 0;
          last.reset();
        }
      } else if (table_depth == 1 && ev.name == "table-row") {
        row_repeat = repeat(ev, "number-rows-repeated");
        col = 0;
        row_cells.clear();
      } else if (table_depth == 1 && (ev.name == "table-cell" || ev.name == "covered-table-cell")) {
        start_cell(ev);
      } else if (in_cell && ev.name == "p") {
        // The newline stands between paragraphs, so a cell with one paragraph has none.
        if (paragraphs++ > 0) add_text("\n");
        in_p = true;
      } else if (in_p && ev.name == "s") {
        // One element stands for a run of spaces, a single one without a count. The cap keeps a
        // huge count from building a huge string.
        add_text(std::string(static_cast<std::size_t>(std::min<std::uint64_t>(repeat(ev, "c"), 1024)), ' '));
      } else if (in_p && ev.name == "tab") {
        add_text("\t");
      } else if (in_p && ev.name == "line-break") {
        add_text("\n");
      }
    } else if (ev.kind == Kind::Text) {
      // Text between elements, such as indentation, lies outside a paragraph and is dropped.
      if (in_p) add_text(ev.text);
    } else {
      if (ev.name == "table") {
        if (--table_depth == 0) end_table();
      } else if (table_depth == 1 && ev.name == "table-row") {
        end_row();
      } else if (table_depth == 1 && (ev.name == "table-cell" || ev.name == "covered-table-cell")) {
        end_cell();
      } else if (ev.name == "p") {
        in_p = false;
      }
    }
  }
};

}  // namespace

// Sheets are written to out as their tables close, so those before a cut are already there when it
// is found.
base::Status read_ods_sheets(base::UniqueFd file, WorkbookBudget& budget, TextOut& out) {
  ReadContext& context = budget.context;
  const ZipPackage package = PLEXA_TRY(ZipPackage::open_archive(std::move(file), &context));
  OdsWalk walk(budget, out);
  XmlEntry content = package.walk_entry(
      "content.xml", [&](const XmlEvent& ev) { walk.on(ev); }, [&] { return walk.done || context.stopped(); });
  if (content.end == EntryEnd::Missing) return base::Error("no content.xml in this file");
  PLEXA_TRY(std::move(content.xml));
  // A part cut at the inflate bound keeps the sheets read up to there.
  if ((content.end == EntryEnd::Cut || content.end == EntryEnd::TooDeep) && walk.sheet) {
    // The note has to be set before end_table writes the sheet and drops it.
    walk.sheet->note(cut_part_note(walk.last ? "the workbook after " + cell_name(walk.last->first, walk.last->second)
                                             : std::string("the workbook"),
                                   content.end == EntryEnd::TooDeep));
  }
  // After a whole read no sheet is open and this does nothing. After a cut it writes the open
  // sheet up to its last finished row, as cells reach the sheet only in end_row.
  if (!walk.done) walk.end_table();
  return base::ok();
}

}  // namespace plexa::tools::office::read
