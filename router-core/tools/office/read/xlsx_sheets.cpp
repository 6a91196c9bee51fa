// Excel 2007+ workbooks (xlsx, xlsm): the sheet list of xl/workbook.xml, the
// shared strings, and each worksheet's cells with their formulas.

#include "tools/office/office_common.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xml_events.hpp"
#include "tools/office/read/zip_package.hpp"

#include <charconv>
#include <map>

namespace plexa::tools::office::read {

namespace {

using Kind = XmlEvent::Kind;

// Matching on the local name finds "r:id" whatever prefix the workbook binds to that namespace. A
// "sheetId" attribute does not match "id", because the whole local name is compared. The first
// match wins.
std::optional<std::string_view> attribute_by_local(const XmlEvent& ev, std::string_view local) {
  if (ev.attributes == nullptr) return std::nullopt;
  for (const char** a = ev.attributes; a[0] != nullptr; a += 2)
    if (local_name(a[0]) == local) return std::string_view(a[1]);
  return std::nullopt;
}

constexpr std::string_view kErrors[] = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!",
                                        "#NUM!",   "#REF!", "#VALUE!"};

// Only the exact spellings in kErrors pass through. Any other text, including an empty one or one
// in another case, becomes "#DATA!".
std::string error_text(std::string_view raw) {
  for (std::string_view e : kErrors)
    if (raw == e) return std::string(e);
  return "#DATA!";
}

// Shared strings: the text of each si, phonetic runs left out. `cut`: the
// part inflates past the bounds (or, with `cut_deep`, nests too deep), so
// the strings after the last one are not read.
base::Status shared_strings(const ZipPackage& package, ReadContext& context, TextTable& strings, bool& cut,
                            bool& cut_deep) {
  // Both hold across events. The phonetic count is above zero inside rPh, where a t element sets
  // in_t just as in ordinary text, so in_t alone could not tell the two apart.
  bool in_t = false;
  int phonetic = 0;
  XmlEntry entry = package.walk_entry(
      "xl/sharedStrings.xml",
      [&](const XmlEvent& ev) {
        if (ev.kind == Kind::Start) {
          // Each si takes a slot at once, even if it never gets text, because cells name strings
          // by position. The t pieces of a rich text string then join in that one slot.
          if (ev.name == "si") strings.add("");
          else if (ev.name == "t") in_t = true;
          else if (ev.name == "rPh") ++phonetic;
        } else if (ev.kind == Kind::End) {
          if (ev.name == "t") in_t = false;
          else if (ev.name == "rPh") --phonetic;
        } else if (in_t && phonetic == 0 && strings.size() > 0 && strings.last_size() < kMaxCellText) {
          // The size test above keeps this subtraction from wrapping below zero. Text past
          // kMaxCellText is dropped, but the walk goes on so later strings keep their positions.
          strings.append_last(ev.text.substr(0, kMaxCellText - strings.last_size()));
        }
      },
      [&] { return context.stopped(); });
  // A workbook need not have this part, for instance when its cells hold only numbers, so Missing
  // is no error here.
  if (entry.end == EntryEnd::Missing) return base::ok();
  PLEXA_TRY(std::move(entry.xml));
  // The caller needs both: cut marks indexes past the end as unread rather than bad, and cut_deep
  // only picks the wording of the note.
  cut = entry.end == EntryEnd::Cut || entry.end == EntryEnd::TooDeep;
  cut_deep = entry.end == EntryEnd::TooDeep;
  return base::ok();
}

// Zip entry names have no leading slash, so "/xl/worksheets/sheet1.xml" loses its first character,
// while the relative "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml".
std::string part_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// Excel's own limit is 8192 characters.
constexpr std::size_t kMaxSharedFormula = 32 * 1024;

// What is known of the c element being read. It is replaced at each c start, filled by the events
// inside, and turned into a SheetCell only at the c end, when type, value and formula are all
// there.
struct CellScan {
  std::optional<CellRef> at;
  std::string type;
  std::string v, f, inline_text;
  std::optional<std::string> shared_group;  // si of a shared formula
  std::optional<std::string> array_ref;     // the cells of an array formula
  // has_v stays set once a v was seen, while the in_ flags hold only between an element's start
  // and end and say where text goes.
  bool has_v = false, in_v = false, in_f = false, in_is = false, in_t = false;
};

// Text may arrive in several events, so it is appended. The size test comes first because the
// subtraction is unsigned.
void append_bounded(std::string& to, std::string_view text) {
  if (to.size() < kMaxCellText) to.append(text.substr(0, kMaxCellText - to.size()));
}

// Kept until the sheet has been walked, since the other cells of an array come after the one that
// carries the formula.
struct ArrayRange {
  std::uint32_t group;
  CellRange range;
};

// A worksheet that cannot be read leaves what was read of it, and says so.
void read_cells(const ZipPackage& package, const std::string& part, const TextTable& strings, bool strings_cut,
                bool strings_deep, ReadContext& context, Sheet& sheet) {
  CellScan c;
  // Shared formulas by their group number; a cell of a group may come
  // before the group's first cell, whose formula the group takes.
  std::map<std::string, std::uint32_t> shared;
  std::vector<ArrayRange> arrays;
  // Zero-based row and column given to a cell that has no usable reference of its own.
  std::uint32_t row = 0;
  std::uint32_t next_col = 0;
  std::uint64_t unread_strings = 0;
  // The last cell that had something to show, which tells the reader where a cut sheet stops.
  std::optional<CellRef> last;
  // The index offered is the current group count, so a new si gets exactly the slot emplace_back
  // then makes. With two groups present, a new si gets 2; a known si keeps its old number and adds
  // nothing.
  auto group_of = [&](const std::string& si) {
    auto [it, inserted] = shared.try_emplace(si, static_cast<std::uint32_t>(sheet.groups().size()));
    if (inserted) sheet.groups().emplace_back();
    return it->second;
  };
  XmlEntry entry = package.walk_entry(
      part,
      [&](const XmlEvent& ev) {
        // The walk asks whether to stop only after a whole inflated piece, so events of the same
        // piece still arrive once the sheet is full.
        if (sheet.full()) return;
        if (ev.kind == Kind::Start) {
          if (ev.name == "row") {
            if (auto r = ev.attribute("r")) {
              // Row numbers count from 1. Zero is refused because the subtraction would wrap, and
              // the upper bound leaves at most 4294967295, which fits 32 bits. A refused number
              // keeps the row counted so far.
              if (auto n = parse_unsigned(*r); n && *n >= 1 && *n <= 0x100000000ull)
                row = static_cast<std::uint32_t>(*n - 1);
            }
            next_col = 0;
          } else if (ev.name == "c") {
            c = CellScan{};
            if (auto r = ev.attribute("r")) c.at = parse_cell_ref(*r);
            // A cell without a readable reference follows the one before it: after B3 (row 2,
            // column 1) it becomes C3. Column 16383 is Excel's last, XFD, and the clamp also keeps
            // the cast to 16 bits exact.
            if (!c.at) c.at = CellRef{row, static_cast<std::uint16_t>(std::min<std::uint32_t>(next_col, 16383))};
            if (auto t = ev.attribute("t")) c.type = std::string(*t);
          } else if (ev.name == "v") {
            c.in_v = true;
            c.has_v = true;
          } else if (ev.name == "f") {
            c.in_f = true;
            const std::string_view kind = ev.attribute("t").value_or("");
            if (kind == "shared") {
              if (auto si = ev.attribute("si")) c.shared_group = std::string(*si);
            } else if (kind == "array") {
              // Set even when ref is absent, so the cell still counts as an array's cell when its
              // formula is stored.
              c.array_ref = std::string(ev.attribute("ref").value_or(""));
            }
          } else if (ev.name == "is") {
            c.in_is = true;
          } else if (ev.name == "t" && c.in_is) {
            // A t counts only inside is.
            c.in_t = true;
          }
          return;
        }
        if (ev.kind == Kind::Text) {
          if (c.in_v) append_bounded(c.v, ev.text);
          else if (c.in_f) append_bounded(c.f, ev.text);
          else if (c.in_t) append_bounded(c.inline_text, ev.text);
          return;
        }
        if (ev.name == "v") c.in_v = false;
        else if (ev.name == "f") c.in_f = false;
        else if (ev.name == "t") c.in_t = false;
        else if (ev.name == "is") c.in_is = false;
        else if (ev.name == "row") row += 1;
        else if (ev.name == "c" && c.at) {
          // The counters follow the cell's own reference, even for a cell that is then dropped as
          // blank, so cells without a reference keep their place.
          row = c.at->row;
          next_col = std::uint32_t{c.at->col} + 1;
          // At most one of these three is set: text held by the cell, an index into the shared
          // strings, or a mark that the string was not read.
          std::optional<std::string> value;
          std::uint32_t shared_value = kNone;
          bool unread = false;
          if (c.type == "inlineStr") {
            value = std::move(c.inline_text);
          } else if (c.has_v) {
            if (c.type == "s") {
              // With 100 strings read, "99" is the last usable index. "150" counts as unread if
              // the part was cut; otherwise the cell gets no value.
              if (auto i = parse_unsigned(c.v); i && *i < strings.size()) shared_value = static_cast<std::uint32_t>(*i);
              else if (i && strings_cut) unread = true;
            } else if (c.type == "str" || c.type == "d") {
              value = std::move(c.v);
            } else if (c.type == "b") {
              value = c.v == "1" || c.v == "true" ? "true" : "false";
            } else if (c.type == "e") {
              value = error_text(c.v);
            } else if (!c.v.empty()) {
              // Reached for every other type, including none. The whole text must parse as a
              // number to be reformatted; something like "12abc" is kept as written.
              double d = 0;
              const auto res = std::from_chars(c.v.data(), c.v.data() + c.v.size(), d);
              value = res.ec == std::errc() && res.ptr == c.v.data() + c.v.size() ? number_text(d) : c.v;
            }
          }
          std::uint32_t group = kNone;
          if (c.shared_group) {
            group = group_of(*c.shared_group);
            FormulaGroup& g = sheet.groups()[group];
            // The first formula of usable length defines the group, and its cell becomes the
            // origin stored with it. Later cells of the group do not replace it.
            if (!c.f.empty() && !g.formula && c.f.size() <= kMaxSharedFormula) {
              g.row = c.at->row;
              g.col = c.at->col;
              g.formula = without_future_prefixes(c.f);
            }
          } else if (c.array_ref && !c.f.empty()) {
            // Each array formula gets a group of its own that no si leads to. If its range does
            // not parse, only this cell shows the formula.
            group = static_cast<std::uint32_t>(sheet.groups().size());
            FormulaGroup g;
            g.row = c.at->row;
            g.col = c.at->col;
            g.formula = without_future_prefixes(c.f);
            g.array = true;
            sheet.groups().push_back(std::move(g));
            if (auto range = parse_range(*c.array_ref)) arrays.push_back({group, *range});
          }
          // A cell with neither value nor formula, such as one that only carries a style, is not
          // added to the sheet.
          if (!value && shared_value == kNone && !unread && c.f.empty() && group == kNone) return;
          last = c.at;
          if (unread) ++unread_strings;
          SheetCell* cell = sheet.add(c.at->row, c.at->col);
          if (cell == nullptr) return;
          if (value) cell->value = std::move(value);
          if (shared_value != kNone) cell->shared_value = shared_value;
          // An empty value keeps the cell in the sheet; the note below explains why it is blank.
          if (unread) cell->value = "";
          // An array's formula lives only in its group, whereas a shared formula's first cell
          // keeps its own text as well as the group.
          if (!c.f.empty() && !c.array_ref) cell->formula = without_future_prefixes(c.f);
          if (group != kNone) cell->group = group;
        }
      },
      [&] { return context.stopped() || sheet.full(); });
  // Every cell of an array shows the array's formula. Arrays that overlap
  // come only from a made-up file; the first cells shown bound the work.
  std::size_t looked = 0;
  auto& shown = sheet.shown();
  for (const ArrayRange& a : arrays) {
    // Cells are ordered by row, then column, so the scan starts at the first row and ends past the
    // last. The looked count runs on over all arrays, so many large ranges cannot multiply the
    // work.
    for (auto it = shown.lower_bound({a.range.first_row, 0});
         it != shown.end() && it->first.first <= a.range.last_row && looked < 64 * kMaxSheetCells; ++it, ++looked) {
      // For B2:C3 the scan begins at {1, 0}, so A2 and anything right of column C must be passed
      // over here.
      if (it->first.second < a.range.first_col || it->first.second > a.range.last_col) continue;
      // A cell that already has a formula or group keeps it, so where arrays overlap the earlier
      // one wins.
      if (it->second.group == kNone && !it->second.formula) it->second.group = a.group;
    }
  }
  if (unread_strings > 0)
    sheet.note("… " + std::to_string(unread_strings) +
               (strings_deep ? " cells name shared strings that are not read (the strings part nests deeper than " +
                                   std::to_string(kMaxXmlDepth) + " levels), so they show no value"
                             : std::string(" cells name shared strings that are not read (the strings part inflates to "
                                           "more than read_file reads), so they show no value")));
  if (entry.end == EntryEnd::Cut || entry.end == EntryEnd::TooDeep)
    sheet.note(cut_part_note(last ? "this sheet after " + cell_name(last->row, last->col) : std::string("this sheet"),
                             entry.end == EntryEnd::TooDeep));
}

}  // namespace

// Sheets come out in the order of workbook.xml. Each is found through two steps, from its
// relationship id to a target and from there to a part name, and is written before the next one is
// read.
base::Status read_xlsx_sheets(base::UniqueFd file, WorkbookBudget& budget, TextOut& out) {
  ReadContext& context = budget.context;
  const ZipPackage package = PLEXA_TRY(ZipPackage::open_archive(std::move(file), &context));
  const std::optional<std::string> workbook = package.read_entry("xl/workbook.xml");
  if (!workbook) return base::Error("no xl/workbook.xml in this file");

  std::vector<std::pair<std::string, std::string>> listed;  // name, relationship id
  PLEXA_TRY(walk_xml(*workbook, [&](const XmlEvent& ev) {
    if (ev.kind != Kind::Start || ev.name != "sheet") return;
    listed.emplace_back(std::string(ev.attribute("name").value_or("")),
                        std::string(attribute_by_local(ev, "id").value_or("")));
  }));

  // Without a relationships part this stays empty and no sheet finds its cells. A repeated Id
  // keeps its last target.
  std::map<std::string, std::string> targets;
  if (auto rels = package.read_entry("xl/_rels/workbook.xml.rels")) {
    PLEXA_TRY(walk_xml(*rels, [&](const XmlEvent& ev) {
      if (ev.kind != Kind::Start || ev.name != "Relationship") return;
      targets[std::string(ev.attribute("Id").value_or(""))] = part_path(ev.attribute("Target").value_or(""));
    }));
  }
  TextTable strings;
  bool strings_cut = false;
  bool strings_deep = false;
  // Must come before any sheet is read, because read_cells checks string indexes against the size
  // of the table.
  PLEXA_TRY(shared_strings(package, context, strings, strings_cut, strings_deep));

  for (auto& [name, id] : listed) {
    if (context.stopped() || budget.text_left == 0) break;
    Sheet sheet(name, budget);
    // The sheet is given a pointer to the table, which is declared outside the loop and so
    // outlives it.
    sheet.use_texts(&strings);
    auto target = targets.find(id);
    // A sheet whose id leads nowhere is still written, just without cells.
    if (target != targets.end()) read_cells(package, target->second, strings, strings_cut, strings_deep, context, sheet);
    sheet.write(out);
    if (sheet.full()) break;
  }
  return base::ok();
}

}  // namespace plexa::tools::office::read
