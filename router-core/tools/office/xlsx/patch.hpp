#pragma once
// The workbook writer names "Microsoft Excel" as the application of every
// workbook; this rewrites docProps/app.xml to name the product instead. The
// rewrite goes to "<stem>.tmp-xlsx" and then takes the workbook's place by
// one rename, so a reader sees either the saved workbook or the finished one.

#include "base/error.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace plexa::tools::office::xlsx {

// A formula whose cached result is a logical or an error: the workbook
// writer stores every text result as a string, and the rewrite gives the
// cell its own type ("b" with 1 or 0, or "e" with the error's text).
struct TypedResult {
  std::string ref;  // A1 form
  char type = 'b';
  std::string value;
};
// By 1-based sheet position, each list in row, then column order.
using TypedResults = std::map<std::size_t, std::vector<TypedResult>>;

// Every other part is copied raw, without being decoded. On failure the
// workbook stays as it was saved and a temporary file may remain.
base::Status patch_app_xml(const std::filesystem::path& workbook, const TypedResults& typed = {});

// The sheet part's XML with the typed results applied (exposed for tests).
std::string retype_results(std::string xml, const std::vector<TypedResult>& typed);

}  // namespace plexa::tools::office::xlsx
