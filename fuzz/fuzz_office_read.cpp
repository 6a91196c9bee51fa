// The office file reader on any bytes as a .docx, .xlsx, .pptx, .ods or .xls
// file (the first byte picks the extension). The seeds are small real files
// written with stored (uncompressed) entries, so that mutations reach the
// XML inside and not only the zip's checksums.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/office/read/office_reader.hpp"

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) +
                       "/plexa-fuzz-office-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kExtensions[] = {"docx", "xlsx", "pptx", "ods", "xls"};
  if (size == 0) return 0;
  const std::string path = folder() + "/input." + kExtensions[data[0] % 5];
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size - 1) {
    ssize_t n = ::write(fd, data + 1 + written, size - 1 - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  (void)plexa::tools::office::read::read_office_file(path);
  ::unlink(path.c_str());
  return 0;
}
