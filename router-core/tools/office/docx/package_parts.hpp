#pragma once
// Every part of a Word package around the body XML that the converter wrote:
// content types, relationships, properties, styles, numbering, settings and
// the page-number footer, in the order they go into the zip.

#include "tools/office/package.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::docx {

struct PackageInput {
  std::string_view body;                 // the w:body content
  const std::vector<std::string>* links;  // hyperlink targets; rIdL{i}
  std::uint32_t ordered_lists = 0;        // numbering instances 2.. each restart at 1
  bool page_numbers = true;
  std::string_view title;                 // empty when there is none
};

std::vector<PackageEntry> package_parts(const PackageInput& in);

}  // namespace plexa::tools::office::docx
