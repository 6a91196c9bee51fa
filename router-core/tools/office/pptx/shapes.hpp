#pragma once
// The DrawingML pieces every slide is made of: paragraphs (plain lines with
// inline **bold**, bullet lists, note lines) and shapes, each with its own id.
// Geometry is in EMU, text sizes in hundredths of a point, colours six
// upper-case hex digits. Text from the model is escaped here, where it is
// placed.

#include "tools/office/pptx/spec.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::pptx {

// The resolved look of one presentation, shared by every slide and the theme.
struct DeckTheme {
  std::string accent;
  std::string font;
  std::string background;
  std::string text;
  std::string muted;
  std::string line;
  std::string panel;
};

// The shapes of the slide being built, in drawing order. Id 1 is the slide's
// shape tree, so the first shape gets 2.
struct SlideCanvas {
  std::string xml;
  std::uint32_t next_id = 2;

  std::uint32_t take_id() { return next_id++; }
};

struct Box {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t cx = 0;
  std::int64_t cy = 0;
};

std::string inline_runs(std::string_view line, std::int32_t size, std::string_view colour, bool bold,
                        bool italic);
std::string text_paragraphs(std::string_view text, std::int32_t size, std::string_view colour, bool bold);
std::string bullet_paragraphs(std::span<const Bullet> items, const DeckTheme& theme, std::int32_t size);
std::string plain_paragraphs(std::string_view text);

void rect_shape(SlideCanvas& canvas, Box box, std::string_view colour);
void text_box(SlideCanvas& canvas, Box box, std::string_view anchor, std::string_view paragraphs);
void title_shape(SlideCanvas& canvas, Box box, std::string_view anchor, std::string_view paragraphs);
void picture_shape(SlideCanvas& canvas, std::string_view relationship_id, Box box);
// `rows` holds the finished <a:tr> elements.
void table_frame(SlideCanvas& canvas, Box box, std::span<const std::int64_t> column_widths,
                 std::string_view rows);

// The title and its short accent underline, as on every content slide.
void title_block(SlideCanvas& canvas, std::string_view title, const DeckTheme& theme);
void slide_number_box(SlideCanvas& canvas, std::uint32_t slide_number, const DeckTheme& theme);

}  // namespace plexa::tools::office::pptx
