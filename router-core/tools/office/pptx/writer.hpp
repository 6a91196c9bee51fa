#pragma once
// The writer behind create_presentation: the model's slide list and theme in,
// a finished 16:9 .pptx out. What it cannot place as asked becomes a warning
// in the summary; only an unreadable description, an empty deck, an unusable
// picture or a failed write fail the call, and nothing reaches the output
// path before every slide is built.

#include "base/error.hpp"
#include "tools/office/pptx/layouts.hpp"
#include "tools/office/pptx/shapes.hpp"
#include "tools/office/pptx/spec.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <filesystem>
#include <string>

namespace plexa::tools::office::pptx {

// Colours and font of the deck; an unreadable accent falls back silently.
DeckTheme deck_theme(const ThemeSpec& theme);

// `input` is the tool's whole input (its "path" is not read here); `path` the
// settled output path. Returns the summary, e.g. "4 slides with speaker
// notes. Check: slide 2 has 9 bullets; consider splitting it". `folder_fd`,
// when given, is the handle of path's parent folder, and the file is
// written beneath it.
base::Result<std::string> write_presentation(const nlohmann::json& input, const std::filesystem::path& path,
                                             const PictureSource& pictures, int folder_fd = AT_FDCWD);

}  // namespace plexa::tools::office::pptx
