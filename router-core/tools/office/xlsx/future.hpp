#pragma once
// Functions that came after the 2007 file format are stored with a prefix
// ("_xlfn.", and "_xlfn._xlws." for FILTER and SORT); written bare they read
// as unknown names (#NAME?) in every spreadsheet program.

#include <string>
#include <string_view>

namespace plexa::tools::office::xlsx {

// The formula with every such function call prefixed once; names inside
// string literals and quoted sheet names are left alone, and so are names
// that already carry a prefix.
std::string with_future_prefixes(std::string_view formula);

}  // namespace plexa::tools::office::xlsx
