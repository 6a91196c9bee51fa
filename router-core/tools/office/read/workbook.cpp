/*
 * Collects one sheet's cells at a time and turns them into lines of text, under bounds that the
 * whole workbook shares. read_workbook picks a source by extension; the source fills a Sheet
 * through add, set_value and set_formula and then calls write, which empties the sheet into the
 * TextOut. All sheets draw on one WorkbookBudget, so cells and text spent on one are gone for
 * those after it. The number, name and formula helpers make the pieces of those lines.
 */
#include "tools/office/read/workbook.hpp"

#include "base/utf8.hpp"
#include "tools/office/formula/lex.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/read/xml_events.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace plexa::tools::office::read {

namespace fs = std::filesystem;

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double: one
  // for 0.1, but seventeen for 0.1 + 0.2.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // d.ddddde±x: lay the digits out without an exponent.
  const std::size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exponent = std::stoi(sci.substr(e + 1));
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int point = 1 + exponent;  // digits before the decimal point
  std::string out;
  // The point falls before, after or inside the digits. 2.5e-7 has digits 25 and point -6, so six
  // zeros follow "0."; 1e20 has the digit 1 and point 21, so twenty zeros are added; 45292.75 has
  // point 5 and is split after five digits.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  // Negative zero is shown as a plain 0.
  if (negative && out != "0") out = "-" + out;
  return out;
}

std::string number_text(double v) {
  // The finite test and the bound come before the cast, which is undefined for a value that an
  // int64 cannot hold. Integers below 1e15 are exact in a double, so nothing is lost.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    const auto i = static_cast<std::int64_t>(v);
    return std::to_string(i);
  }
  return shortest_decimal(v);
}

std::uint32_t TextTable::add(std::string_view text) {
  bytes_.append(text);
  // An entry is where its text ends, and so where the next one begins: after adding "ab" and "c"
  // the ends are 2 and 3, and at(1) takes the one byte from 2.
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  return static_cast<std::uint32_t>(ends_.size() - 1);
}

void TextTable::append_last(std::string_view text) {
  if (ends_.empty()) return;
  bytes_.append(text);
  ends_.back() = static_cast<std::uint32_t>(bytes_.size());
}

std::string_view TextTable::at(std::uint32_t i) const {
  if (i >= ends_.size()) return {};
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(start, ends_[i] - start);
}

std::size_t TextTable::last_size() const { return ends_.empty() ? 0 : at(static_cast<std::uint32_t>(ends_.size() - 1)).size(); }

bool WorkbookBudget::charge(std::uint64_t bytes) {
  // A text that does not fit takes the rest of the budget with it, so that a shorter one after it
  // cannot be let in behind a gap.
  if (bytes > text_left) {
    text_left = 0;
    return false;
  }
  text_left -= bytes;
  return true;
}

SheetCell* Sheet::add(std::uint32_t row, std::uint32_t col) {
  if (full_) return nullptr;
  if (budget_->cells_left == 0) {
    full_ = true;
    note(std::string(kCellBoundNote));
    return nullptr;
  }
  --budget_->cells_left;
  ++budget_->context.stats.cells;
  // The place is kept even when the content is not, because write measures the sheet and counts
  // the hidden cells from it. A cell added twice uses the budget twice, but write counts it once.
  keys_.push_back(std::uint64_t{row} << 32 | col);
  const std::pair<std::uint32_t, std::uint32_t> key{row, col};
  if (cells_.size() < kMaxSheetCells) return &cells_[key];
  // Only the first cells in order are shown: a later one is only counted,
  // an earlier one takes the place of the last.
  const auto last = std::prev(cells_.end());
  if (key > last->first) return nullptr;
  if (key == last->first) return &last->second;
  // The new key sorts before the last one, so the cell erased here is never the one returned. A
  // returned pointer holds until a later add pushes its cell out.
  const auto [at, inserted] = cells_.try_emplace(key);
  if (inserted) cells_.erase(std::prev(cells_.end()));
  return &at->second;
}

void Sheet::set_value(std::uint32_t row, std::uint32_t col, std::string text) {
  if (SheetCell* cell = add(row, col)) {
    cell->value = std::move(text);
    cell->shared_value = kNone;
  }
}

void Sheet::set_formula(std::uint32_t row, std::uint32_t col, std::string text) {
  if (SheetCell* cell = add(row, col)) cell->formula = std::move(text);
}

void Sheet::note(std::string line) {
  for (const std::string& n : notes_)
    if (n == line) return;
  notes_.push_back(std::move(line));
}

std::string cut_part_note(std::string_view what, bool too_deep) {
  if (too_deep)
    return "… the rest of " + std::string(what) + " is not read: it nests deeper than " + std::to_string(kMaxXmlDepth) +
           " levels";
  return "… the rest of " + std::string(what) + " is not read: it inflates to more than read_file reads";
}

std::string cell_name(std::uint32_t row, std::uint32_t col) {
  // column_name takes 16 bits, so a larger column is held at 65535 instead of wrapping to a wrong
  // name; the row is widened so that adding 1 cannot wrap.
  return column_name(static_cast<std::uint16_t>(std::min<std::uint32_t>(col, 65535))) +
         std::to_string(std::uint64_t{row} + 1);
}

void Sheet::write(TextOut& out) {
  // unique drops only neighbours that are equal, so the keys must be sorted before the distinct
  // cells can be counted.
  std::sort(keys_.begin(), keys_.end());
  const std::size_t distinct =
      static_cast<std::size_t>(std::unique(keys_.begin(), keys_.end()) - keys_.begin());
  std::uint64_t rows = 0, columns = 0;
  for (std::size_t i = 0; i < distinct; ++i) {
    rows = std::max<std::uint64_t>(rows, (keys_[i] >> 32) + 1);
    columns = std::max<std::uint64_t>(columns, (keys_[i] & 0xFFFFFFFFu) + 1);
  }
  keys_ = {};

  bool spent = false;
  // After the first piece that does not fit, the later ones are dropped too, so the text stops at
  // one place.
  auto put = [&](std::string_view text) {
    if (spent) return;
    if (!budget_->charge(text.size())) {
      spent = true;
      return;
    }
    out.add(text);
  };
  put("=== Sheet \"" + name_ + "\" (" + std::to_string(rows) + " rows × " + std::to_string(columns) +
      " columns) ===\n");
  std::size_t written = 0;
  std::optional<std::uint32_t> last_row;
  std::string line;
  for (const auto& [key, cell] : cells_) {
    if (spent) break;
    line.clear();
    if (last_row) line += *last_row == key.first ? " | " : "\n";
    last_row = key.first;
    line += cell_name(key.first, key.second);
    line += ": ";
    const FormulaGroup* group = cell.group < groups_.size() ? &groups_[cell.group] : nullptr;
    // A group whose formula could not be read counts as no group, and the cell falls back to its
    // own formula or its value.
    if (group != nullptr && !group->formula) group = nullptr;
    // An array group wins over the cell's own formula; any other group gives way to it.
    if (cell.formula && !(group != nullptr && group->array)) {
      line += "=";
      put(line);
      put(*cell.formula);
    } else if (group != nullptr && group->array) {
      line += "{=";
      put(line);
      put(*group->formula);
      put("}");
    } else if (group != nullptr && group->same) {
      line += "=";
      put(line);
      put(*group->formula);
    } else if (group != nullptr) {
      line += "=";
      put(line);
      put(shift_formula(*group->formula, std::int64_t{key.first} - group->row,
                        std::int64_t{key.second} - group->col, group->sheet_rows, group->sheet_columns));
    } else if (cell.shared_value != kNone && texts_ != nullptr) {
      put(line);
      put(texts_->at(cell.shared_value));
    } else {
      put(line);
      if (cell.value) put(*cell.value);
    }
    ++written;
  }
  cells_.clear();
  groups_.clear();
  // With 4500 distinct cells, 4000 are shown and 500 are reported.
  const std::size_t more = distinct > kMaxSheetCells ? distinct - kMaxSheetCells : 0;
  if (more > 0 || !notes_.empty()) {
    if (written > 0) put("\n");
    if (more > 0) put("… " + std::to_string(more) + " more cells not shown\n");
    for (const std::string& n : notes_) put(n + "\n");
  }
  put("\n\n");
  if (spent) {
    budget_->text_left = 0;
    out.set_note("… [the rest of the workbook is not read: its text is longer than read_file reads]");
  }
}

base::Result<std::string> read_workbook(base::UniqueFd file, std::string_view ext, ReadContext& context) {
  WorkbookBudget budget(context);
  TextOut out(context);
  // An extension other than xls and ods goes to the xlsx source.
  if (ext == "xls") PLEXA_TRY(read_xls_sheets(std::move(file), budget, out));
  else if (ext == "ods") PLEXA_TRY(read_ods_sheets(std::move(file), budget, out));
  else PLEXA_TRY(read_xlsx_sheets(std::move(file), budget, out));
  return out.result();
}

std::string without_future_prefixes(std::string_view f) {
  constexpr std::string_view kPrefix = "_xlfn.";
  std::string out;
  out.reserve(f.size());
  formula::Lexer lexer(f);
  for (formula::Span span; lexer.next(span);) {
    std::string_view piece = f.substr(span.begin, span.end - span.begin);
    // Only a function's name carries it: never a text, nor a sheet's name.
    if (span.kind == formula::Span::Kind::Word && !span.sheet_name && piece.starts_with(kPrefix))
      piece.remove_prefix(kPrefix.size());
    out += piece;
  }
  return out;
}

}  // namespace plexa::tools::office::read
