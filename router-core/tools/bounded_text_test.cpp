/*
 * Checks that keeping only the ends of each stream loses nothing the answer shows. Random byte
 * strings go through BoundedText in small reads and, held whole, through a plain reference that
 * decodes, joins, trims and cuts; the two answers must be equal. A second test pushes 16 MiB
 * through one sink and checks the sizes and the tail it reports.
 */
#include "tools/bounded_text.hpp"

#include "base/utf8.hpp"
#include "tools/tool.hpp"

#include <gtest/gtest.h>

#include <random>

namespace plexa::tools {
namespace {

// What the answer would be with both streams held whole.
std::string merged_whole(const std::string& out_raw, const std::string& err_raw,
                         std::size_t budget) {
  std::string text = base::utf8::decode_lossy(out_raw);
  const std::string err = base::utf8::decode_lossy(err_raw);
  if (!base::utf8::trim(err).empty()) {
    // "out" and "err" become "out\nerr"; an empty stdout, or one that ends in a line break, gets
    // no extra one.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += err;
  }
  return truncate_middle(base::utf8::trim_end(text), budget);
}

void feed(BoundedText& sink, const std::string& raw, std::mt19937& rng) {
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
    // substr stops at the end of raw, so the last piece may be shorter than n.
    sink.add(std::string_view(raw).substr(at, n));
    at += n;
  }
  sink.finish();
}

TEST(BoundedText, MatchesTheWholeTextCut) {
  // Pieces chosen to straddle reads: multi-byte characters, invalid and
  // truncated sequences, ASCII and non-ASCII white space.
  const std::vector<std::string> pieces = {
      "a", "b", " ", "\n", "\t", "\xC3\xA9", "\xE2\x80\xA6", "\xF0\x9F\x98\x80", "\xFF",
      "\xE2\x80", "\xED\xA0\x80", "\xC2\xA0", "\xE3\x80\x80", "\r\n"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t budget = std::vector<std::size_t>{0, 1, 5, 10, 31, 100}[round % 6];
    auto random_text = [&](std::size_t max_pieces) {
      std::string s;
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng);
      const bool spacey = rng() % 3 == 0;
      for (std::size_t i = 0; i < n; ++i) {
        // Indexes 2 to 4 are space, line break and tab, so about a third of the texts are pure
        // white space and exercise the trimming.
        s += pieces[spacey ? 2 + rng() % 3 : rng() % pieces.size()];
      }
      return s;
    };
    const std::string out = random_text(rng() % 2 ? 8 : 120);
    const std::string err = random_text(rng() % 2 ? 8 : 120);
    BoundedText o(budget), e(budget);
    feed(o, out, rng);
    feed(e, err, rng);
    SCOPED_TRACE(testing::Message() << "round " << round << " budget " << budget);
    ASSERT_EQ(merged_output(o, e), merged_whole(out, err, budget));
  }
}

TEST(BoundedText, MemoryStaysBounded) {
  BoundedText sink(100);
  const std::string block(65536, 'x');
  for (int i = 0; i < 256; ++i) sink.add(block);  // 16 MiB
  sink.add("   \n");
  sink.finish();
  const BoundedText::View text = sink.text();
  EXPECT_EQ(text.size, 256u * 65536u + 4u);
  // Budget 100 keeps 200 / 3 + 1 = 67 head bytes and 100 / 3 = 33 tail bytes.
  EXPECT_LE(text.head.size() + text.tail.size(), 100u);
  EXPECT_EQ(sink.trimmed().size, 256u * 65536u);
  // The 4 white-space bytes must not use up any of the 33 bytes kept before the trimmed end.
  EXPECT_EQ(sink.trimmed().tail, std::string(33, 'x'));
}

}  // namespace
}  // namespace plexa::tools
