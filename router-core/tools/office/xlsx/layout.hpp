#pragma once
// The layout of a prepared sheet: merged ranges before its cells are
// written; after them column widths, the header row's table or filter and
// frozen pane, an explicit frozen pane, drop-down lists and charts.

#include "base/error.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/xlsx/plan.hpp"
#include "tools/office/xlsx/style.hpp"

#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::tools::office::xlsx {

struct SheetRange {
  std::string sheet;
  office::CellRange range;
};

// "Data!B2:B13", "'My sheet'!B2:B13" or "B2:B13" (the current sheet).
base::Result<SheetRange> parse_sheet_range(std::string_view text, const std::string& current_sheet);

// The width in characters that a cell of `rows` needs.
std::size_t estimate_cell_width(const nlohmann::json& cell, bool number_format);

base::Result<office::CellRef> freeze_cell_or_error(std::string_view text);
base::Result<office::CellRef> chart_cell_or_error(std::string_view text);
base::Result<office::CellRange> dropdown_range_or_error(std::string_view text);

// The column names a table writes into its header row: the header cells'
// texts, "Column<n>" for an empty one, a number after a repeated one.
std::vector<std::string> table_header_names(const SheetSpec& spec, std::uint64_t column_count);

base::Status merge_ranges(lxw_worksheet* ws, const SheetPlan& plan, FormatCache& formats);

base::Status apply_layout(lxw_workbook* wb, lxw_worksheet* ws, const SheetPlan& plan, FormatCache& formats);

}  // namespace plexa::tools::office::xlsx
