#pragma once
// The seven slide compositions: where the title, texts, lists, table or
// picture sit on the 16:9 slide, how large their text is, and what does not
// fit, reported as warnings. The order of the shapes fixes their ids.

#include "base/error.hpp"
#include "tools/office/pptx/package.hpp"
#include "tools/office/pptx/shapes.hpp"
#include "tools/office/pptx/spec.hpp"
#include "tools/office/pptx/shared.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::tools::office::pptx {

using office::PictureSource;

// What one composition may add to the presentation besides its shapes.
struct SlideContext {
  std::uint32_t number = 1;
  std::vector<std::string>& relationships;
  std::vector<MediaFile>& media;
  std::vector<std::string>& warnings;
  const PictureSource& pictures;
};

// Draws the slide for the layout name; an unknown name draws "bullets". Only
// the image composition can fail.
base::Status compose_slide(std::string_view layout, const SlideSpec& slide, SlideCanvas& canvas,
                           const DeckTheme& theme, SlideContext& context);

// The text size of a bullet box from the number and length of its items.
std::int32_t bullet_size(std::span<const Bullet> items);

// Pixel width and height from a PNG or JPEG header; 16 x 9 when unknown.
std::pair<std::uint32_t, std::uint32_t> image_size(std::string_view bytes);

}  // namespace plexa::tools::office::pptx
