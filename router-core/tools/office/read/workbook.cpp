#include "tools/office/read/workbook.hpp"

#include "base/utf8.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/read/office_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace plexa::tools::office::read {

namespace fs = std::filesystem;

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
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
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  if (negative && out != "0") out = "-" + out;
  return out;
}

std::string number_text(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    const auto i = static_cast<std::int64_t>(v);
    return std::to_string(i);
  }
  return shortest_decimal(v);
}

std::string sheets_text(const std::vector<Sheet>& sheets) {
  std::string out;
  for (const Sheet& sheet : sheets) {
    std::uint64_t rows = 0, columns = 0;
    for (const auto& [key, cell] : sheet.cells) {
      rows = std::max<std::uint64_t>(rows, std::uint64_t{key.first} + 1);
      columns = std::max<std::uint64_t>(columns, std::uint64_t{key.second} + 1);
    }
    out += "=== Sheet \"" + sheet.name + "\" (" + std::to_string(rows) + " rows × " +
           std::to_string(columns) + " columns) ===\n";
    std::size_t written = 0;
    std::optional<std::uint32_t> last_row;
    for (const auto& [key, cell] : sheet.cells) {
      if (written == kMaxSheetCells) {
        out += "\n… " + std::to_string(sheet.cells.size() - kMaxSheetCells) + " more cells not shown\n";
        break;
      }
      if (last_row) out += *last_row == key.first ? " | " : "\n";
      last_row = key.first;
      out += column_name(static_cast<std::uint16_t>(std::min<std::uint32_t>(key.second, 65535)));
      out += std::to_string(std::uint64_t{key.first} + 1);
      out += ": ";
      if (cell.formula) out += "=" + *cell.formula;
      else if (cell.value) out += *cell.value;
      ++written;
    }
    out += "\n\n";
  }
  return out;
}

base::Result<std::string> read_workbook(const fs::path& path) {
  const std::string ext = ascii_lower(path.extension().string());
  base::Result<std::vector<Sheet>> sheets = ext == ".xls"   ? read_xls_sheets(path)
                                            : ext == ".ods" ? read_ods_sheets(path)
                                                            : read_xlsx_sheets(path);
  if (!sheets.ok()) return std::move(sheets).take_error().context(opening_context(path));
  std::string text = sheets_text(*sheets);
  text.resize(base::utf8::trim_end(text).size());
  return text;
}

}  // namespace plexa::tools::office::read
