// read_file's streaming read of a plain file, against the answer of reading
// the whole file at once, decoding it, splitting it into lines and cutting
// the answer to its bound. The first four bytes pick the size of each read,
// the first line shown, how many, and the answer's bound (0 the real one,
// which inputs this small never reach; otherwise a small one, so that lines
// are cut as they come); the rest is the file. Any difference is a crash.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/beneath.hpp"
#include "base/utf8.hpp"
#include "testing/whole_file_read.hpp"
#include "tools/file_tools.hpp"

namespace {

using namespace plexa;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  tools::PlainReadOptions options;
  options.chunk = std::size_t{1} + data[0] % 64 * (data[0] >= 128 ? 131 : 1);
  options.skip = data[1] == 0xFF ? kMax : data[1] % 32;
  options.limit = data[2] == 0xFF ? kMax : data[2] % 32;
  if (data[3] != 0) options.answer_bound = std::size_t{30} + std::size_t{data[3]} * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

  base::UniqueFd fd(::memfd_create("fuzz_read_plain", MFD_CLOEXEC));
  if (!fd.valid()) std::abort();
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n <= 0) std::abort();
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();

  auto got = tools::read_plain_file(fd.get(), "f", options);
  if (!got.ok() || !(*got == testing::whole_file_answer(bytes, "f", options.skip, options.limit, options.answer_bound))) std::abort();
  return 0;
}
