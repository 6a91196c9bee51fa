#pragma once
// What the model sends to create_presentation, read into plain records. The
// reader checks JSON kinds only; layout names, colours, fonts and paths mean
// something only to the writer. Every field has a default, so no key is ever
// required, and each record also reads from an array of its fields in
// declaration order.

#include "base/error.hpp"
#include "base/record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::tools::office::pptx {

struct SlideSpec {
  std::optional<std::string> layout;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<nlohmann::json> bullets;
  std::vector<nlohmann::json> left;
  std::vector<nlohmann::json> right;
  std::optional<std::string> left_title;
  std::optional<std::string> right_title;
  std::vector<std::vector<nlohmann::json>> rows;
  std::optional<std::string> quote;
  std::optional<std::string> image;
  std::optional<std::string> notes;
};

struct ThemeSpec {
  std::optional<std::string> accent;
  bool dark = false;
  std::optional<std::string> font;
};

struct Spec {
  std::vector<SlideSpec> slides;
  ThemeSpec theme;
};

// One list entry after normalising: never an empty text; level 0 to 4.
struct Bullet {
  std::string text;
  std::uint32_t level = 0;
  bool operator==(const Bullet&) const = default;
};
using BulletItem = Bullet;

// The tool's whole input (object or array form); the error is the JSON
// reader's refusal, without context.
base::Result<Spec> parse_spec(const nlohmann::json& input);

// Loosely written list items to bullets: strings give their indent by leading
// white space, objects by "level", other values their compact JSON text.
std::vector<Bullet> normalize_bullets(std::span<const nlohmann::json> items);

// The lines of a text: cut at LF, a CR directly before the LF dropped; a
// final LF starts no further line and an empty text has none.
std::vector<std::string_view> text_lines(std::string_view text);

// One plain DrawingML paragraph per line (speaker notes), escaped.
void line_paragraphs(std::span<const std::string_view> lines, std::string& out);

// The <Override> entries of [Content_Types].xml; nothing is escaped, since
// every name and type comes from the writer itself.
void content_type_overrides(std::span<const std::pair<std::string, std::string>> overrides,
                            std::string& out);

}  // namespace plexa::tools::office::pptx

template <>
struct plexa::base::record::Schema<plexa::tools::office::pptx::SlideSpec> {
  using S = plexa::tools::office::pptx::SlideSpec;
  static constexpr std::string_view name = "SlideSpec";
  static constexpr auto fields = std::tuple{
      field("layout", &S::layout, with_default),
      field("title", &S::title, with_default),
      field("subtitle", &S::subtitle, with_default),
      field("bullets", &S::bullets, with_default),
      field("left", &S::left, with_default),
      field("right", &S::right, with_default),
      field("left_title", &S::left_title, with_default),
      field("right_title", &S::right_title, with_default),
      field("rows", &S::rows, with_default),
      field("quote", &S::quote, with_default),
      field("image", &S::image, with_default),
      field("notes", &S::notes, with_default),
  };
};

template <>
struct plexa::base::record::Schema<plexa::tools::office::pptx::ThemeSpec> {
  using T = plexa::tools::office::pptx::ThemeSpec;
  static constexpr std::string_view name = "ThemeSpec";
  static constexpr auto fields = std::tuple{
      field("accent", &T::accent, with_default),
      field("dark", &T::dark, with_default),
      field("font", &T::font, with_default),
  };
};

template <>
struct plexa::base::record::Schema<plexa::tools::office::pptx::Spec> {
  using T = plexa::tools::office::pptx::Spec;
  static constexpr std::string_view name = "Spec";
  static constexpr auto fields = std::tuple{
      field("slides", &T::slides, with_default),
      field("theme", &T::theme, with_default),
  };
};
