// read_file's streaming read of plain files against the answer of reading
// the whole file at once, and the bound on what it holds while reading.

#include "base/utf8.hpp"
#include "tools/file_tools.hpp"
#include "tools/local_tools.hpp"

#include "testing/temp_dir.hpp"
#include "testing/whole_file_read.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace plexa::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::whole_file_answer;

class ReadPlainTest : public ::testing::Test {
 protected:
  base::Result<ToolOutput> read(const std::string& bytes, const PlainReadOptions& options) {
    const fs::path path = dir_.write("f.txt", bytes);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return read_plain_file(fd.get(), "f.txt", options);
  }

  plexa::testing::TempDir dir_;
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST_F(ReadPlainTest, AnswersAsAWholeReadDoesForEveryCutOfTheReads) {
  struct Input {
    const char* name;
    std::string bytes;
  };
  // Broken and whole UTF-8 right at the end of a line and of the 8000-byte
  // head, so small reads cut every sequence at every place.
  const std::string head_pad(7998, 'a');
  const Input inputs[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"one line", "a\n"},
      {"only a line end", "\n"},
      {"blank lines", "\n\n\n"},
      {"no final line end", "one\ntwo"},
      {"CRLF", "a\r\nb\r\n\r\n"},
      {"lone CR", "a\rb\r"},
      {"CR only", "\r"},
      {"two CRs before LF", "x\r\r\n"},
      {"CR at the very end", "a\nb\r"},
      {"truncated euro sign", "\xE2\x82"},
      {"truncated euro sign before LF", "\xE2\x82\nnext"},
      {"truncated euro sign before CRLF", "x\xE2\x82\r\ny"},
      {"emoji and euro", "\xF0\x9F\x98\x80 \xE2\x82\xAC\n\xF0\x9F\x98\x80"},
      {"broken starts", "\xC3\x28\xFF\xFE\xC0\xAF\n\x80\x80"},
      {"surrogate and past U+10FFFF", "\xED\xA0\x80\xF4\x90\x80\x80\n"},
      {"truncated emoji per line", repeated("\xF0\x9F\x98\n", 50)},
      {"NUL as byte 8000", head_pad + "b" + std::string(1, '\0') + "c\n"},
      {"NUL as byte 8001", head_pad + "bc" + std::string(1, '\0') + "\nd"},
      {"NUL in the head", "text\n" + std::string(1, '\0')},
      {"NUL late in a binary head", head_pad + std::string(1, '\0') + "tail"},
      {"emoji across the head's end", head_pad + "\xF0\x9F\x98\x80\n"},
      {"broken sequence across the head's end", head_pad + "\xF0\x9F\x98\nz"},
      {"many short lines", repeated("ab\n", 3000)},
      {"long lines past the budget", repeated(std::string(999, 'x') + "\r\n", 300)},
      {"one line past the budget", std::string(250'000, 'y') + "\nend\n"},
      {"line numbers past five digits", repeated("\n", 120'000)},
      {"binary, larger than the head", std::string(100'000, '\0')},
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Window {
    std::uint64_t skip;
    std::uint64_t limit;
    bool large;  // also for the large inputs
  };
  const Window windows[] = {{0, 2000, true},  {1, 2, false},      {4, 1, false},
                            {0, 0, false},    {2999, 5, true},    {0, kMax, false},
                            {kMax, 3, false}, {kMax, kMax, true}, {119'990, 2000, true},
                            {7, kMax, true}};
  for (const Input& in : inputs) {
    const fs::path path = dir_.write("f.txt", in.bytes);
    // Reads of one, two, three bytes cut every sequence at every place; the
    // larger ones cut the head's end and are the reads of real use.
    const bool small = in.bytes.size() < 20'000;
    std::vector<std::size_t> chunks = {7999, 8001, 65536};
    if (in.bytes.size() < 1000) chunks.insert(chunks.end(), {1, 2, 3, 5});
    else if (small) chunks.insert(chunks.end(), {997, 4093});
    for (const Window& w : windows) {
      // Large inputs only in the windows that differ for them.
      if (!small && !w.large) continue;
      const ToolOutput expected = whole_file_answer(in.bytes, "f.txt", w.skip, w.limit);
      for (std::size_t chunk : chunks) {
        SCOPED_TRACE(std::string(in.name) + ", skip " + std::to_string(w.skip) + ", limit " +
                     std::to_string(w.limit) + ", reads of " + std::to_string(chunk));
        PlainReadOptions options;
        options.skip = w.skip;
        options.limit = w.limit;
        options.chunk = chunk;
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto got = read_plain_file(fd.get(), "f.txt", options);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        ASSERT_EQ(*got, expected);
      }
    }
  }
}

TEST_F(ReadPlainTest, HoldsOnlyWhatTheAnswerShows) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t skip;
    std::size_t most_held;  // bytes held at once by the buffers and the answer
    std::string ending;     // how the answer ends
  };
  const Case cases[] = {
      // The answer: 2000 numbered blank lines and the total.
      {"16 MiB of line ends", std::string(16u << 20, '\n'), 0, 256 << 10,
       " 2000  \n\u2026 16777216 lines in total; read further with `offset`\n"},
      // Some fifty lines fill the budget; the rest is only counted.
      {"8 MiB of 4 KiB lines", repeated(std::string(4095, 'z') + "\n", 2048), 0, 640 << 10,
       "z\n\u2026 truncated; read further with `offset`\n\u2026 2048 lines in total; read further "
       "with `offset`\n"},
      // Far into the file nothing before the window is kept.
      {"lines far in", repeated("0123456789\n", 400'000), 399'990, 160 << 10,
       "400000  0123456789\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainReadStats stats;
    PlainReadOptions options;
    options.skip = c.skip;
    options.stats = &stats;
    auto got = read(c.bytes, options);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_TRUE(got->text.ends_with(c.ending)) << got->text.substr(got->text.size() - 200);
    EXPECT_EQ(stats.bytes_read, c.bytes.size());
    EXPECT_LT(stats.peak_held, c.most_held);
  }
}

TEST_F(ReadPlainTest, TellsABinaryFileFromItsFirstBytes) {
  // A sparse 2 GiB file: its size comes from the file, its bytes are not read.
  const fs::path path = dir_ / "big.bin";
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), off_t{2} << 30), 0);
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  PlainReadStats stats;
  PlainReadOptions options;
  options.stats = &stats;
  auto got = read_plain_file(fd.get(), "big.bin", options);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, ToolOutput::error("big.bin is a binary file (2048.0 MB). Use run_command with a "
                                    "converter (e.g. pdftotext) to read it."));
  EXPECT_LE(stats.bytes_read, 65536u);
  EXPECT_LT(stats.peak_held, 160u << 10);

  // A file whose size says 0 although it has bytes (as files of /proc do)
  // is counted to its end.
  base::UniqueFd environ(::open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(environ.valid());
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(environ.get(), buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  if (bytes.find('\0') != std::string::npos && bytes.size() > 1) {
    base::UniqueFd again(::open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
    options.chunk = 1;
    auto counted = read_plain_file(again.get(), "environ", options);
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(*counted, whole_file_answer(bytes, "environ", 0, 2000));
  }
}

}  // namespace
}  // namespace plexa::tools
