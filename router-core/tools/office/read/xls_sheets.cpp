// Excel 97-2003 workbooks: the workbook stream read out of the compound
// file, its cells' values (dates and times under date formats as ISO 8601
// text) and formulas from its records. Every length and offset is checked
// against the bytes, so a damaged file reads as far as it can.

#include "tools/office/read/cfb.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xls_formulas.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "tools/file_tools.hpp"

namespace plexa::tools::office::read {

base::Result<std::vector<Sheet>> read_xls_sheets(const std::filesystem::path& path) {
  // Larger than any workbook Excel 97-2003 could write (65536 rows of 256).
  constexpr std::uintmax_t kMaxFile = 512ull << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return os_error(errno);
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return base::Error(ec.message());
  if (size > kMaxFile) return base::Error("too large for an Excel 97-2003 workbook");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::string> stream = compound_stream(bytes, "Workbook");
  if (!stream) return base::Error("not an Excel 97-2003 workbook");

  std::vector<Sheet> sheets;
  for (XlsSheetFormulas& read : xls_formulas(*stream)) {
    Sheet sheet;
    sheet.name = std::move(read.name);
    for (auto& [key, text] : read.values) sheet.cells[key].value = std::move(text);
    for (auto& [key, text] : read.formulas) sheet.cells[key].formula = std::move(text);
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace plexa::tools::office::read
