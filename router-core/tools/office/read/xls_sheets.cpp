// Excel 97-2003 workbooks (and the values of Excel 5.0/95 ones): the
// workbook stream read out of the compound file, its cells' values (dates
// and times under date formats as ISO 8601 text) and formulas from its
// records. Every length and offset is checked against the bytes, so a
// damaged file reads as far as it can.

#include "tools/office/read/cfb.hpp"
#include "tools/office/read/office_reader.hpp"
#include "tools/office/read/text_out.hpp"
#include "tools/office/read/workbook.hpp"
#include "tools/office/read/xls_formulas.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/file_tools.hpp"

namespace plexa::tools::office::read {

base::Status read_xls_sheets(base::UniqueFd file, WorkbookBudget& budget, TextOut& out) {
  // Larger than any workbook Excel 97-2003 could write (65536 rows of 256).
  constexpr std::uint64_t kMaxFile = 512ull << 20;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) return base::Error("too large for an Excel 97-2003 workbook");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    if (budget.context.stopped()) return base::ok();
    const ssize_t n = ::pread(file.get(), bytes.data() + got, std::min<std::size_t>(bytes.size() - got, 1 << 20),
                              static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  budget.context.stats.inflated += got;
  std::optional<std::string> stream = compound_stream(bytes, "Workbook");
  if (!stream) stream = compound_stream(bytes, "Book");  // Excel 5.0/95
  if (!stream) return base::Error("not an Excel 97-2003 workbook");
  bytes = {};
  write_xls_stream(*stream, budget, out);
  return base::ok();
}

std::string xls_stream_text(std::string_view stream) {
  ReadContext context;
  WorkbookBudget budget(context);
  TextOut out(context);
  write_xls_stream(stream, budget, out);
  return out.result();
}

}  // namespace plexa::tools::office::read
