/*
 * Builds a deck in memory and hands it over as one package. write_presentation parses the input,
 * settles the theme, then for each slide picks a layout, lets compose_slide fill the canvas and
 * wraps the result with slide_xml. Media and warnings are collected across all slides, while
 * relationships belong to a single slide. An error on any slide returns before write_package, the
 * last step, is reached.
 */
#include "tools/office/pptx/writer.hpp"

#include "base/utf8.hpp"
#include "tools/office/pptx/package.hpp"
#include "tools/office/pptx/shared.hpp"

#include <string_view>
#include <vector>

namespace plexa::tools::office::pptx {

namespace {

// The layout a slide gets when the model names none: the opening slide is a
// title slide unless it carries a list or a table.
std::string chosen_layout(const SlideSpec& s, bool first) {
  // A given name is passed on unchecked, even an empty or unknown one.
  if (s.layout) return *s.layout;
  // An opening slide with just an image or a quote is a title slide too, as this test comes before
  // theirs.
  if (first && s.bullets.empty() && s.rows.empty()) return "title";
  // The order decides when a slide carries several kinds: rows beat an image, an image beats a
  // quote, a quote beats columns.
  if (!s.rows.empty()) return "table";
  if (s.image) return "image";
  if (s.quote) return "quote";
  if (!s.left.empty() || !s.right.empty()) return "two_column";
  return "bullets";
}

std::string summary(std::size_t slides, bool notes, const std::vector<std::string>& warnings) {
  std::string out = std::to_string(slides) + " slides";
  if (notes) out += " with speaker notes";
  if (!warnings.empty()) {
    out += ". Check: ";
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (i) out += "; ";
      out += warnings[i];
    }
  }
  return out;
}

}  // namespace

DeckTheme deck_theme(const ThemeSpec& spec) {
  DeckTheme t;
  std::optional<std::string> accent;
  if (spec.accent) accent = parse_hex_color(*spec.accent);
  t.accent = accent.value_or("305AFF");
  // Trimming serves only the blank test; the font name itself is kept as written.
  t.font = spec.font && !base::utf8::trim(*spec.font).empty() ? *spec.font : "Calibri";
  if (spec.dark) {
    t.background = "111318";
    t.text = "F2F4F7";
    t.muted = "A3ABBA";
    t.line = "2C313C";
    t.panel = "1A1E26";
  } else {
    t.background = "FFFFFF";
    t.text = "1C2230";
    t.muted = "5B6472";
    t.line = "D5DAE3";
    t.panel = "F4F6FA";
  }
  return t;
}

base::Result<std::string> write_presentation(const nlohmann::json& input, const std::filesystem::path& path,
                                             const PictureSource& pictures, int folder_fd) {
  const Spec spec = PLEXA_TRY_CTX(parse_spec(input), "invalid presentation: expected `slides`");
  if (spec.slides.empty()) return base::Error("a presentation needs at least one slide");
  const DeckTheme theme = deck_theme(spec.theme);

  std::vector<SlidePart> slides;
  std::vector<MediaFile> media;
  std::vector<std::string> warnings;
  bool any_notes = false;
  slides.reserve(spec.slides.size());
  for (std::size_t i = 0; i < spec.slides.size(); ++i) {
    const SlideSpec& s = spec.slides[i];
    const auto number = static_cast<std::uint32_t>(i + 1);
    const std::string layout = chosen_layout(s, i == 0);
    SlidePart part;
    // Added before compose_slide so that the layout holds rId1 and pictures count on from there.
    part.relationships.push_back(relationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"));
    SlideCanvas canvas;
    SlideContext context{number, part.relationships, media, warnings, pictures};
    PLEXA_TRY_CTX(compose_slide(layout, s, canvas, theme, context), "slide " + std::to_string(number));
    // Notes of only blanks would make an empty notes page; they are dropped.
    if (s.notes && !base::utf8::trim(*s.notes).empty()) {
      // Numbered after compose_slide has added its own relationships: with the layout as rId1 and
      // one picture as rId2, the notes get rId3.
      part.relationships.push_back(relationship("rId" + std::to_string(part.relationships.size() + 1), "notesSlide",
                                                "../notesSlides/notesSlide" + std::to_string(number) + ".xml"));
      part.notes = *s.notes;
      any_notes = true;
    }
    part.xml = slide_xml(layout == "section" ? theme.accent : theme.background, canvas.xml);
    slides.push_back(std::move(part));
  }

  // front() relies on the empty deck having been refused above. A first slide without a title
  // gives the deck an empty one.
  const std::string first_title = spec.slides.front().title.value_or("");
  PLEXA_TRY(write_package(folder_fd, path, package_entries(first_title, theme, slides, media)));
  return summary(slides.size(), any_notes, warnings);
}

}  // namespace plexa::tools::office::pptx
