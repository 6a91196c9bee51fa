#pragma once
// The small style vocabulary of the spreadsheet tool turned into what the
// workbook needs: layered styles, cell formats, Excel number format codes,
// colours, and a computed value rendered the way its number format shows it.

#include "tools/office/formula/value.hpp"
#include "tools/office/xlsx/spec.hpp"

#include <xlsxwriter.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::tools::office::xlsx {

// Each field of `over` that is set wins; a flag set to false counts as set.
Style merge_style(const Style& base, const Style& over);

// "percent" -> "0.0%"; any other text is the format code itself.
std::string number_format_code(std::string_view format);

// 0xRRGGBB from "#RRGGBB" (any case, any leading "#", blanks around).
std::optional<std::uint32_t> hex_color(std::string_view text);

// The text of a computed result in the tool's summary.
std::string format_computed_value(const formula::Value& value, const std::optional<std::string>& format);

// x with thousands separators and 0 or 2 decimals: 1234567.891 -> "1,234,567.89".
std::string format_grouped(double x, int decimals);

// The cell formats of one workbook, one per distinct style: the workbook
// owns them, this only remembers which style made which.
class FormatCache {
 public:
  explicit FormatCache(lxw_workbook* workbook) : workbook_(workbook) {}
  lxw_format* style_to_format(const Style& style);

 private:
  lxw_workbook* workbook_;
  std::map<std::string, lxw_format*> formats_;
};

}  // namespace plexa::tools::office::xlsx
