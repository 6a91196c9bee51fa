// Shared formulas of Excel 2007+ worksheets: the cells of a group store only
// the group's number, and take the first cell's formula with its relative
// references moved by their offset from that cell.

#include "tools/office/office_common.hpp"
#include "tools/office/read/workbook.hpp"

#include <cctype>

namespace plexa::tools::office::read {

namespace {

constexpr std::int64_t kRows = 1048576;
constexpr std::int64_t kColumns = 16384;

bool name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '.' || c == '$' || c == '\\' || c == '?' || u >= 0x80;
}

struct Part {
  bool absolute = false;
  std::int64_t value = 0;  // zero-based
};

// "$AB" or "AB": a column of at most three letters within the sheet.
std::optional<Part> column_part(std::string_view s) {
  Part p;
  if (!s.empty() && s[0] == '$') {
    p.absolute = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 3) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
  }
  if (n > kColumns) return std::nullopt;
  p.value = n - 1;
  return p;
}

// "$12" or "12": a row number within the sheet.
std::optional<Part> row_part(std::string_view s) {
  Part p;
  if (!s.empty() && s[0] == '$') {
    p.absolute = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 7 || s[0] == '0') return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kRows) return std::nullopt;
  p.value = n - 1;
  return p;
}

std::optional<std::pair<Part, Part>> cell_parts(std::string_view s) {
  std::size_t i = s.empty() || s[0] != '$' ? 0 : 1;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  auto col = column_part(s.substr(0, i));
  auto row = row_part(s.substr(i));
  if (!col || !row) return std::nullopt;
  return std::pair{*col, *row};
}

// A part moved by the offset; none when it leaves the sheet.
std::optional<std::string> moved(const Part& p, std::int64_t by, std::int64_t limit, bool column) {
  const std::int64_t v = p.absolute ? p.value : p.value + by;
  if (v < 0 || v >= limit) return std::nullopt;
  std::string text = p.absolute ? "$" : "";
  text += column ? column_name(static_cast<std::uint16_t>(v)) : std::to_string(v + 1);
  return text;
}

}  // namespace

std::string shift_formula(std::string_view f, std::int64_t rows, std::int64_t columns, std::int64_t sheet_rows,
                          std::int64_t sheet_columns) {
  std::string out;
  std::size_t i = 0;
  auto copy_quoted = [&](char quote) {  // a doubled quote stands for one
    const std::size_t start = i++;
    while (i < f.size()) {
      if (f[i] == quote) {
        if (i + 1 < f.size() && f[i + 1] == quote) {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    out.append(f.substr(start, i - start));
  };
  auto run_at = [&](std::size_t at) {
    std::size_t j = at;
    while (j < f.size() && name_char(f[j])) ++j;
    return j;
  };
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {
      copy_quoted(c);
      continue;
    }
    if (c == '[') {  // a table's columns or a book's number: no cells in it
      const std::size_t start = i;
      int depth = 0;
      do {
        if (f[i] == '[') ++depth;
        else if (f[i] == ']') --depth;
        ++i;
      } while (i < f.size() && depth > 0);
      out.append(f.substr(start, i - start));
      continue;
    }
    if (c == '#') {  // an error such as #REF!
      const std::size_t start = i++;
      while (i < f.size() && (std::isalnum(static_cast<unsigned char>(f[i])) || f[i] == '/')) ++i;
      if (i < f.size() && (f[i] == '!' || f[i] == '?')) ++i;
      out.append(f.substr(start, i - start));
      continue;
    }
    if (!name_char(c)) {
      // Operators and white space, copied as a run.
      std::size_t end = i + 1;
      while (end < f.size() && !name_char(f[end]) && f[end] != '"' && f[end] != '\'' && f[end] != '[' && f[end] != '#')
        ++end;
      out.append(f.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t end = run_at(i);
    const std::string_view word = f.substr(i, end - i);
    // A function's name, a sheet's name, or a number: nothing to move.
    const bool called_or_sheet = end < f.size() && (f[end] == '(' || f[end] == '!');
    const bool number = std::isdigit(static_cast<unsigned char>(c)) && !(end < f.size() && f[end] == ':');
    if (called_or_sheet || number) {
      out.append(word);
      i = end;
      continue;
    }
    if (auto cell = cell_parts(word)) {
      auto col = moved(cell->first, columns, sheet_columns, true);
      auto row = moved(cell->second, rows, sheet_rows, false);
      out += col && row ? *col + *row : "#REF!";
      i = end;
      continue;
    }
    // Whole columns (A:C) and whole rows (2:5) come in pairs.
    if (end < f.size() && f[end] == ':') {
      const std::size_t end2 = run_at(end + 1);
      const std::string_view word2 = f.substr(end + 1, end2 - end - 1);
      if (auto a = column_part(word), b = column_part(word2); a && b) {
        auto x = moved(*a, columns, sheet_columns, true), y = moved(*b, columns, sheet_columns, true);
        out += x && y ? *x + ":" + *y : "#REF!";
        i = end2;
        continue;
      }
      if (auto a = row_part(word), b = row_part(word2); a && b) {
        auto x = moved(*a, rows, sheet_rows, false), y = moved(*b, rows, sheet_rows, false);
        out += x && y ? *x + ":" + *y : "#REF!";
        i = end2;
        continue;
      }
    }
    out.append(word);
    i = end;
  }
  return out;
}

}  // namespace plexa::tools::office::read
