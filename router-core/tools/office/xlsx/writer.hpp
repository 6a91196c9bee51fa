#pragma once
// The body of the create_spreadsheet tool: the sheet description becomes an
// Excel workbook whose formulas carry results computed here, and the model
// gets back a summary that quotes those results.

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::xlsx {

// `input` is the whole tool input ("path" and other keys are ignored); the
// workbook is written at `path`, replacing what is there. Nothing is written
// when the call fails before saving. With `folder_fd` (the handle of path's
// parent) the workbook is made in a private scratch folder and then put in
// place beneath that handle, never through path's folders by name.
base::Result<std::string> write_workbook(const nlohmann::json& input, const std::filesystem::path& path,
                                         int folder_fd = AT_FDCWD);

// The final name of the sheet at 1-based `position`, unique (ASCII letters
// folded) among `taken`.
std::string sheet_name(std::string_view raw, std::size_t position, const std::vector<std::string>& taken);

// Balanced parentheses outside quotes and closed quotes.
base::Status check_formula(std::string_view formula);

}  // namespace plexa::tools::office::xlsx
