/*
 * Turns the tool's JSON into plain records and small XML fragments. parse_spec leaves list items
 * as raw JSON, so one list may mix strings, objects and numbers; normalize_bullets settles them
 * later, each item giving at most one Bullet, in the order given. text_lines returns views into
 * the caller's text, which must outlive them, and line_paragraphs takes such views directly. Both
 * XML helpers append to `out` without clearing it.
 */
#include "tools/office/pptx/spec.hpp"

#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "tools/office/pptx/shared.hpp"

#include <algorithm>

namespace plexa::tools::office::pptx {

namespace {

constexpr std::uint32_t kMaxLevel = 4;

// Drops the leading run of list markers a model types out of habit.
std::string_view strip_markers(std::string_view s) {
  for (;;) {
    if (s.starts_with('*') || s.starts_with('-')) {
      s.remove_prefix(1);
    } else if (s.starts_with("\u2022")) {
      // U+2022 takes three bytes in UTF-8.
      s.remove_prefix(3);
    } else {
      return s;
    }
  }
}

std::optional<Bullet> string_bullet(std::string_view raw) {
  // Counted in bytes on the raw text, before trimming loses it: "  - Costs" has 2, so level 1,
  // while a single space still gives 0.
  const std::size_t indent = raw.size() - base::utf8::trim_start(raw).size();
  // The inner trim brings the marker to the front; the outer one drops the space behind it.
  std::string_view text = base::utf8::trim(strip_markers(base::utf8::trim(raw)));
  if (text.empty()) return std::nullopt;
  return Bullet{std::string(text), static_cast<std::uint32_t>(std::min<std::size_t>(indent / 2, kMaxLevel))};
}

std::uint32_t object_level(const nlohmann::json& item) {
  auto it = item.find("level");
  if (it == item.end() || !it->is_number_integer()) return 0;
  // Read as unsigned first, since a value above the int64 maximum would not fit the signed read
  // below. The cap comes before the narrowing: 4294967296 gives 4, where a bare cast would give 0.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxLevel));
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, kMaxLevel));
}

}  // namespace

base::Result<Spec> parse_spec(const nlohmann::json& input) {
  return base::record::from_value<Spec>(input);
}

std::vector<Bullet> normalize_bullets(std::span<const nlohmann::json> items) {
  std::vector<Bullet> out;
  out.reserve(4);
  for (const nlohmann::json& item : items) {
    if (item.is_null()) continue;
    if (item.is_string()) {
      if (auto b = string_bullet(item.get_ref<const std::string&>())) out.push_back(std::move(*b));
      continue;
    }
    if (item.is_object()) {
      auto text = item.find("text");
      // Only a truly empty text is skipped; object text is not trimmed, so " " stays.
      if (text == item.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
      out.push_back(Bullet{text->get<std::string>(), object_level(item)});
      continue;
    }
    out.push_back(Bullet{base::json::to_text(item), 0});
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

void line_paragraphs(std::span<const std::string_view> lines, std::string& out) {
  for (std::string_view line : lines) {
    out += "<a:p><a:r><a:rPr lang=\"en-GB\" dirty=\"0\"/><a:t>";
    out += xml_escape(line);
    out += "</a:t></a:r></a:p>";
  }
}

void content_type_overrides(std::span<const std::pair<std::string, std::string>> overrides,
                            std::string& out) {
  for (const auto& [part, type] : overrides) {
    out += "<Override PartName=\"";
    out += part;
    out += "\" ContentType=\"";
    out += type;
    out += "\"/>";
  }
}

}  // namespace plexa::tools::office::pptx
