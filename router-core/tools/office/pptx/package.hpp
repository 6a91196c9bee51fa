#pragma once
// The parts of a PresentationML package, in the order they go into the zip:
// one slide master, one blank layout and one theme; notes parts only when a
// slide has notes. Everything but the slides is a fixed text with a few
// values filled in.

#include "tools/office/pptx/shapes.hpp"
#include "tools/office/pptx/shared.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::pptx {

// A picture copied into the package as ppt/media/{name}.
struct MediaFile {
  std::string name;
  std::string bytes;
};

// One built slide: its XML and its relationship elements, in the order added.
struct SlidePart {
  std::string xml;
  std::vector<std::string> relationships;
  std::optional<std::string> notes;
};

// A <Relationship> element of the named kind ("slideLayout", "image", ...,
// and "core-properties", whose type lives in the package namespace).
std::string relationship(std::string_view id, std::string_view kind, std::string_view target);

// The slide part around the canvas's shapes.
std::string slide_xml(std::string_view background, std::string_view shapes);

std::string theme_xml(const DeckTheme& theme);

std::vector<PackageEntry> package_entries(std::string_view first_title, const DeckTheme& theme,
                                          std::span<const SlidePart> slides,
                                          std::span<const MediaFile> media);

}  // namespace plexa::tools::office::pptx
