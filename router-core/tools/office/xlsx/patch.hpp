#pragma once
// The workbook writer names "Microsoft Excel" as the application of every
// workbook; this rewrites docProps/app.xml to name the product instead. The
// rewrite goes to "<stem>.tmp-xlsx" and then takes the workbook's place by
// one rename, so a reader sees either the saved workbook or the finished one.

#include "base/error.hpp"

#include <filesystem>

namespace plexa::tools::office::xlsx {

// Every other part is copied raw, without being decoded. On failure the
// workbook stays as it was saved and a temporary file may remain.
base::Status patch_app_xml(const std::filesystem::path& workbook);

}  // namespace plexa::tools::office::xlsx
