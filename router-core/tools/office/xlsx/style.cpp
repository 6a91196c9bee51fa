/*
 * Turns style records into number format codes, colours and libxlsxwriter cell formats, and
 * renders computed values as text for the summary. Cell formats and summary text both go through
 * number_format_code, so a name such as "money" means the same in the file and in the reply.
 * FormatCache asks the workbook for a format only when it meets a new style.
 */
#include "tools/office/xlsx/style.hpp"

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/xlsx/plan.hpp"

#include <charconv>
#include <cmath>

namespace plexa::tools::office::xlsx {

namespace {

template <class T>
void layer(std::optional<T>& out, const std::optional<T>& over) {
  if (over) out = over;
}

std::string fixed(double x, int decimals) {
  // The largest double has 309 digits before the point; with a sign, the point and two decimals
  // that is 313 characters, so the buffer holds it. std::to_chars ignores the locale, so the point
  // is never a comma.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

Style merge_style(const Style& base, const Style& over) {
  // A field added to Style needs its own line below, or the upper style's value for it is lost.
  Style out = base;
  layer(out.format, over.format);
  layer(out.bold, over.bold);
  layer(out.italic, over.italic);
  layer(out.fill, over.fill);
  layer(out.color, over.color);
  layer(out.align, over.align);
  layer(out.border, over.border);
  layer(out.wrap, over.wrap);
  layer(out.size, over.size);
  return out;
}

std::string number_format_code(std::string_view format) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"date", "yyyy-mm-dd"},   {"datetime", "yyyy-mm-dd hh:mm"}, {"money", "$#,##0.00"},
      {"currency", "$#,##0.00"}, {"number", "#,##0"},              {"integer", "#,##0"},
      {"decimal", "#,##0.00"},   {"percent", "0.0%"},              {"percentage", "0.0%"},
  };
  // Only the lookup uses the trimmed, lower-case text. " PERCENT " finds "0.0%", while " 0.00 " is
  // no name and comes back with its blanks.
  auto it = names.find(ascii_lower(base::utf8::trim(format)));
  return it != names.end() ? it->second : std::string(format);
}

std::optional<std::uint32_t> hex_color(std::string_view text) {
  auto digits = office::parse_hex_color(text);
  if (!digits) return std::nullopt;
  std::uint32_t rgb = 0;
  std::from_chars(digits->data(), digits->data() + digits->size(), rgb, 16);
  // Black gives 0, so callers must test the optional and not the number.
  return rgb;
}

std::string format_grouped(double x, int decimals) {
  std::string digits = fixed(std::fabs(x), decimals);
  std::size_t point = digits.find('.');
  std::string integer = digits.substr(0, point);
  std::string grouped;
  for (std::size_t i = 0; i < integer.size(); ++i) {
    // A comma goes in where a multiple of three digits is left: in "1234567" before the 2 (six
    // left) and before the 5 (three left).
    if (i > 0 && (integer.size() - i) % 3 == 0) grouped += ',';
    grouped += integer[i];
  }
  // The sign follows x and not the rounded digits: -0.004 gives "-0.00", while -0.0 is not below 0
  // and gives "0.00".
  std::string out = x < 0 ? "-" : "";
  out += grouped;
  if (point != std::string::npos) out += digits.substr(point);
  return out;
}

std::string format_computed_value(const formula::Value& value, const std::optional<std::string>& format) {
  if (value.is_text() && value.text.empty()) return "\"\" (empty text)";
  if (!value.is_number()) return value.display();
  double n = value.number;
  std::string code = format ? number_format_code(*format) : "";
  auto has = [&](std::string_view s) { return code.find(s) != std::string::npos; };
  // The tests run from special to general. "$#,##0.00" also contains "0.00", so symbols come
  // before decimals, and "#,##0.00" also contains "#,##0", so decimals come before grouping. A
  // percentage is shown with one decimal whatever its code: 0.12345 under "0.00%" gives "12.3%".
  if (has("%")) return fixed(n * 100, 1) + "%";
  auto money = [&](std::string_view symbol) {
    std::string out(symbol);
    out += format_grouped(n, 2);
    return out;
  };
  if (has("$")) return money("$");
  if (has("£")) return money("£");
  if (has("€")) return money("€");
  if (has("0.00")) return format_grouped(n, 2);
  if (has("#,##0")) return format_grouped(n, 0);
  // A number too small for six decimals keeps its digits rather than read 0 or -0.
  std::string text = formula::format_number(n);
  if (n != 0 && (text == "0" || text == "-0")) return formula::number_text(n);
  return text;
}

lxw_format* FormatCache::style_to_format(const Style& style) {
  // The style's text form is the key, so equal styles share one format.
  std::string key = base::record::to_text(style);
  if (auto it = formats_.find(key); it != formats_.end()) return it->second;
  lxw_format* f = workbook_add_format(workbook_);
  if (style.format) format_set_num_format(f, number_format_code(*style.format).c_str());
  if (style.bold.value_or(false)) format_set_bold(f);
  if (style.italic.value_or(false)) format_set_italic(f);
  // Black is 0 to us, but 0 means "no colour" to the workbook writer.
  auto colour = [](std::uint32_t rgb) { return rgb == 0 ? lxw_color_t(LXW_COLOR_BLACK) : lxw_color_t(rgb); };
  if (style.fill) {
    // A colour that does not parse is left out, and the rest of the style still applies.
    if (auto rgb = hex_color(*style.fill)) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, colour(*rgb));
    }
  }
  if (style.color) {
    if (auto rgb = hex_color(*style.color)) format_set_font_color(f, colour(*rgb));
  }
  if (style.align) {
    if (*style.align == "left") format_set_align(f, LXW_ALIGN_LEFT);
    else if (*style.align == "center") format_set_align(f, LXW_ALIGN_CENTER);
    else if (*style.align == "right") format_set_align(f, LXW_ALIGN_RIGHT);
  }
  if (style.border.value_or(false)) format_set_border(f, LXW_BORDER_THIN);
  if (style.wrap.value_or(false)) format_set_text_wrap(f);
  if (style.size) format_set_font_size(f, *style.size);
  formats_.emplace(std::move(key), f);
  return f;
}

}  // namespace plexa::tools::office::xlsx
