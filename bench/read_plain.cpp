// read_file on plain files: the streaming reader beside the whole read (the
// file read into memory, decoded, split and answered, as whole_file_answer
// does), on the same files in one run. Prints, per shape, the bytes each
// side held at most and the time it took. The whole side is skipped where
// it cannot run (a sparse file of 200 GiB).
//
//   read_plain [folder]   (default: a folder under /tmp, removed after)

#include "base/utf8.hpp"
#include "testing/whole_file_read.hpp"
#include "tools/file_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace plexa;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void write_repeated(const fs::path& path, const std::string& piece, std::size_t times, const std::string& tail) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < times; ++i) out << piece;
  out << tail;
}

void run(const std::string& name, const fs::path& path, bool whole_side) {
  tools::PlainReadStats stats;
  tools::PlainReadOptions options;
  options.stats = &stats;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto t0 = Clock::now();
  auto got = tools::read_plain_file(fd.get(), name, options);
  const double streamed = seconds_since(t0);
  if (!got.ok()) {
    std::printf("%s: %s\n", name.c_str(), got.error().to_string().c_str());
    return;
  }
  std::printf("%-34s streaming: %8.1f KB held, %7.3f s, answer %zu bytes\n", name.c_str(), stats.peak_held / 1024.0,
              streamed, got->text.size());
  if (!whole_side) {
    std::printf("%-34s whole read: not run (the file is %.0f GiB)\n", "", fs::file_size(path) / 1073741824.0);
    return;
  }
  t0 = Clock::now();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The bytes, their decoded copy and the answer were held together.
  const std::string decoded = base::utf8::decode_lossy(bytes);
  const auto answer = testing::whole_file_answer(bytes, name, 0, 2000);
  const double whole = seconds_since(t0);
  std::printf("%-34s whole read: %8.1f KB held, %7.3f s, answer %s\n", "",
              (bytes.capacity() + decoded.capacity() + answer.text.capacity()) / 1024.0, whole,
              answer == *got ? "the same" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  const fs::path dir = own ? fs::temp_directory_path() / ("plexa-read-plain-" + std::to_string(::getpid())) : argv[1];
  fs::create_directories(dir);
  write_repeated(dir / "line.txt", std::string(1 << 20, 'x'), 128, "\n");
  run("one line of 128 MiB", dir / "line.txt", true);
  write_repeated(dir / "lines.txt", std::string(99, 'y') + "\n", 1'342'177, "");
  run("128 MiB of 100-byte lines", dir / "lines.txt", true);
  {
    std::ofstream out(dir / "sparse.txt", std::ios::binary);
    for (int i = 1; i <= 1200; ++i) out << "line " << i << "\n";
  }
  fs::resize_file(dir / "sparse.txt", std::uintmax_t{200} << 30);
  run("sparse 200 GiB, text in 12 KB", dir / "sparse.txt", false);
  if (own) fs::remove_all(dir);
  return 0;
}
