// Excel 97-2003 workbooks: cell values through FreeXL (dates and times come
// as ISO 8601 text), formulas from our own reading of the workbook stream,
// since FreeXL reads no formula texts.

#include "tools/office/read/cfb.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xls_formulas.hpp"

#include <freexl.h>

#include <fstream>
#include <iterator>

namespace plexa::tools::office::read {

namespace {

base::Error freexl_error(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return base::Error("the file does not exist or cannot be read");
    case FREEXL_INSUFFICIENT_MEMORY: return base::Error("out of memory");
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return base::Error("not an Excel 97-2003 workbook");
    default: return base::Error("unreadable Excel 97-2003 workbook (FreeXL error " + std::to_string(code) + ")");
  }
}

// The formulas of each sheet, or none when the file gives none.
std::vector<XlsSheetFormulas> formulas_of(const std::filesystem::path& path) {
  // Larger than any workbook Excel 97-2003 could write (65536 rows of 256).
  constexpr std::uintmax_t kMaxFile = 512ull << 20;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFile) return {};
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return {};
  std::optional<std::string> stream = compound_stream(bytes, "Workbook");
  if (!stream) return {};
  return xls_formulas(*stream);
}

struct Handle {
  const void* h = nullptr;
  ~Handle() {
    if (h != nullptr) freexl_close(h);
  }
};

}  // namespace

base::Result<std::vector<Sheet>> read_xls_sheets(const std::filesystem::path& path) {
  Handle xls;
  if (int rc = freexl_open(path.c_str(), &xls.h); rc != FREEXL_OK) return freexl_error(rc);
  unsigned int count = 0;
  if (int rc = freexl_get_info(xls.h, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) return freexl_error(rc);

  std::vector<Sheet> sheets;
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    Sheet sheet;
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    if (freexl_get_worksheet_name(xls.h, index, &name) == FREEXL_OK && name != nullptr) sheet.name = name;
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(xls.h, index) == FREEXL_OK &&
        freexl_worksheet_dimensions(xls.h, &rows, &columns) == FREEXL_OK) {
      for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned short c = 0; c < columns; ++c) {
          FreeXL_CellValue cell;
          if (freexl_get_cell_value(xls.h, r, c, &cell) != FREEXL_OK) continue;
          std::string value;
          switch (cell.type) {
            case FREEXL_CELL_INT: value = std::to_string(cell.value.int_value); break;
            case FREEXL_CELL_DOUBLE: value = number_text(cell.value.double_value); break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
              value = cell.value.text_value != nullptr ? cell.value.text_value : "";
              break;
            default: continue;
          }
          sheet.cells[{r, c}].value = std::move(value);
        }
      }
    }
    sheets.push_back(std::move(sheet));
  }

  // FreeXL lists the sheets in the order of the workbook's own sheet list;
  // each takes the formulas of the next listed sheet of its name.
  std::vector<XlsSheetFormulas> formulas = formulas_of(path);
  std::size_t next = 0;
  for (Sheet& sheet : sheets) {
    std::size_t i = next;
    while (i < formulas.size() && formulas[i].name != sheet.name) ++i;
    if (i == formulas.size()) continue;
    next = i + 1;
    for (auto& [key, text] : formulas[i].formulas) sheet.cells[key].formula = std::move(text);
  }
  return sheets;
}

}  // namespace plexa::tools::office::read
