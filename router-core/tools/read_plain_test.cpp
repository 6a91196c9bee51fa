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
#include <stop_token>
#include <thread>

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
      // Past the answer's bound the whole answer is cut in its middle: the
      // cut falls inside a character, the line's end keeps its CR removed,
      // and broken sequences sit where the head and the tail are cut.
      {"one line past the answer's bound", std::string(600'000, 'y') + "\nend\n"},
      {"a line of euro signs past the bound", repeated("\xE2\x82\xAC", 200'000) + "\r\nend"},
      {"broken sequences at the cut", repeated("ab\xE2\x82", 70'000) + "\xF0\x9F\x98\r\n"},
      {"lines, then a line past the bound", repeated("line\n", 30'000) + std::string(500'000, 'q') + "\n"},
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

// Lines of every shape, each answered as the whole read and cut would
// answer, holding a fixed amount whatever the line's length.
TEST_F(ReadPlainTest, ALineOfAnyLengthCostsWhatTheAnswerShowsOfIt) {
  // Numbered lines of this many bytes of text fill the budget exactly.
  const std::size_t at_budget = kPlainReadBudget - 7 - 1;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one line of 4 MiB", std::string(4u << 20, 'x')},
      {"one line of 1 MiB and then more lines", std::string(1u << 20, 'x') + "\nsecond\nthird\n"},
      {"a 1 MiB line ending in CRLF", std::string(1u << 20, 'x') + "\r\n"},
      {"a 1 MiB line of two-byte characters, a broken one at its end", repeated("\xC3\xA9", 1u << 19) + "\xC3"},
      {"many lines", repeated("0123456789abcdef\n", 1u << 16)},
      {"a line that fills the budget", std::string(at_budget, 'b') + "\nnext\n"},
      {"a line one past the budget", std::string(at_budget + 1, 'b') + "\nnext\n"},
      // The number, the line, its end and the 42 bytes of the truncation line.
      {"an answer at its bound", std::string(kPlainAnswerBound - 7 - 1 - 42, 'c') + "\nnext\n"},
      {"an answer one past its bound", std::string(kPlainAnswerBound - 7 - 42, 'c') + "\nnext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainReadStats stats;
    PlainReadOptions options;
    options.stats = &stats;
    auto got = read(c.bytes, options);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, whole_file_answer(c.bytes, "f.txt", 0, 2000));
    EXPECT_LE(got->text.size(), kPlainAnswerBound + 40) << "the bound and the cut's marker";
    EXPECT_EQ(stats.bytes_read, c.bytes.size());
    // The chunk, the kept ends of the answer and the answer handed back.
    EXPECT_LT(stats.peak_held, 2u << 20) << "the same for a line of 1 MiB as of 4 MiB";
  }
}

// A file that goes on far past what is worth reading (a sparse giant with
// text at its start, a /proc file without end) is answered from what the
// scan limit let through, and says so.
TEST_F(ReadPlainTest, AFileBeyondTheScanLimitIsAnsweredFromItsStart) {
  const fs::path path = dir_ / "sparse.txt";
  std::string text;
  for (int i = 1; i <= 1200; ++i) text += "line " + std::to_string(i) + "\n";
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (::ftruncate(fd.get(), off_t{200} << 30) != 0) GTEST_SKIP() << "no sparse files here";
  }
  PlainReadStats stats;
  PlainReadOptions options;
  options.stats = &stats;
  options.scan_limit = 4u << 20;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto got = read_plain_file(fd.get(), "sparse.txt", options);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_FALSE(got->is_error);
  EXPECT_TRUE(got->text.starts_with("    1  line 1\n    2  line 2\n")) << got->text.substr(0, 100);
  EXPECT_NE(got->text.find(" 1200  line 1200\n 1201  "), std::string::npos);
  EXPECT_TRUE(got->text.ends_with("\n\u2026 truncated; read further with `offset`\n\u2026 stopped reading after 4.0 "
                                  "MB; the file has at least 1201 lines; read further with `offset`\n"))
      << got->text.substr(got->text.size() - 200);
  EXPECT_EQ(stats.bytes_read, 4u << 20);

  // The same with only the start shown: the rest is counted up to the limit.
  options.limit = 10;
  base::UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  got = read_plain_file(again.get(), "sparse.txt", options);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->text.ends_with("   10  line 10\n\u2026 stopped reading after 4.0 MB; the file has at least 1201 "
                                  "lines; read further with `offset`\n"))
      << got->text;

  // A binary /proc file that says it is empty is counted only so far.
  base::UniqueFd pagemap(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pagemap.valid()) return;
  options.scan_limit = 1u << 20;
  got = read_plain_file(pagemap.get(), "pagemap", options);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(*got, ToolOutput::error("pagemap is a binary file (more than 1.0 MB). Use run_command with a converter "
                                    "(e.g. pdftotext) to read it."));
}

// A stop ends a read that would not end by itself, before or while it runs.
TEST_F(ReadPlainTest, AStopEndsAReadOfAnEndlessFile) {
  base::UniqueFd probe(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!probe.valid()) GTEST_SKIP() << "no /proc/self/pagemap";
  // Hundreds of GiB of entries, read with no scan limit: only the stop ends it.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop before the read" : "stop while it reads");
    std::stop_source stop;
    if (before) stop.request_stop();
    PlainReadOptions options;
    options.scan_limit = std::numeric_limits<std::uint64_t>::max();
    options.stop = stop.get_token();
    base::UniqueFd fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    std::optional<base::Result<ToolOutput>> got;
    std::jthread reader([&] { got.emplace(read_plain_file(fd.get(), "pagemap", options)); });
    stop.request_stop();
    reader.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().to_string(), "reading pagemap: the read was stopped");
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
