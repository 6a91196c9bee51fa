/*
 * Checks how a byte stream is cut into lines, how an HTTP failure is worded and which lines carry
 * a payload. read_all drives a LineReader over prepared chunks to the end, either through
 * next_line alone or with line_ready asked before each call. The framing and split cases run both
 * ways, because line_ready takes in chunks and skips blank lines by itself, moving the same
 * offsets that next_line uses.
 */
#include <gtest/gtest.h>

#include "providers/sse.hpp"
#include "providers/test_support.hpp"

namespace plexa::providers::sse {
namespace {

using test::FakeChunks;

// A source whose chunks have all arrived: the reader takes them in while it
// checks for a ready line.
class ArrivedChunks : public FakeChunks {
 public:
  using FakeChunks::FakeChunks;
  // With this answer line_ready keeps pulling until it has a line, the end or a failure, so it
  // never returns false for lack of data.
  bool chunk_ready() override { return true; }
};

std::vector<std::string> read_all(std::vector<std::string> chunks, bool arrived = false) {
  LineReader reader(arrived ? std::unique_ptr<ChunkSource>(std::make_unique<ArrivedChunks>(std::move(chunks)))
                            : std::make_unique<FakeChunks>(std::move(chunks)));
  std::vector<std::string> lines;
  while (true) {
    if (arrived) {
      // Holds for the last round too: the end of the body is also an answer that needs no waiting.
      EXPECT_TRUE(reader.line_ready());
    }
    auto line = reader.next_line();
    EXPECT_TRUE(line.ok());
    // The check above does not stop the test, so an error has to leave the loop here before the
    // result is dereferenced.
    if (!line.ok() || !*line) break;
    lines.push_back(**line);
  }
  // Exhausted stays exhausted.
  auto again = reader.next_line();
  EXPECT_TRUE(again.ok() && !*again);
  return lines;
}

TEST(LineReader, FramingCases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // A terminated line loses only its line end, while an unterminated tail is trimmed on both
  // sides: " \r\n" gives one space, but "one\n   " ends after "one". The literal with \xff is
  // split in two because the b after it would otherwise be read as a further hex digit.
  const Case cases[] = {
      {"line split over two chunks, then two line feeds", {"data: {\"a\"", ":1}\n\n"}, {"data: {\"a\":1}"}},
      {"last line without line feed", {"one\ndata: tail"}, {"one", "data: tail"}},
      {"last line of spaces gives nothing", {"one\n   "}, {"one"}},
      {"carriage returns removed from the end", {"abc\r\r\n"}, {"abc"}},
      {"a single space line stays", {" \r\n"}, {" "}},
      {"a lone carriage return does not end a line", {"a\rb\n"}, {"a\rb"}},
      {"leading white space of a terminated line stays", {"  x\n"}, {"  x"}},
      {"last line without line feed is trimmed", {"  x  "}, {"x"}},
      {"blank lines skipped", {"\n\r\n\n", "a\n", "\n"}, {"a"}},
      {"empty body", {}, {}},
      {"invalid utf-8 replaced", {"a\xff" "b\n"}, {"a\xEF\xBF\xBD" "b"}},
      {"character split between chunks", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.chunks), c.lines);
    EXPECT_EQ(read_all(c.chunks, true), c.lines);
  }
}

TEST(LineReader, EverySplitGivesTheSameLines) {
  const std::string body = "event: x\ndata: {\"t\":\"\xC3\xA9\xE2\x82\xAC\"}\r\n\r\n: ping\ndata:[DONE]\nrest";
  auto whole = read_all({body});
  // Event, data, comment, [DONE] and the unterminated rest make five; the blank line after the
  // data is skipped.
  ASSERT_EQ(whole.size(), 5u);
  // j starts at i, where the middle piece is empty, so each two-piece split is covered as well.
  // Among the cuts are those inside the two- and three-byte characters and between \r and \n.
  for (std::size_t i = 0; i <= body.size(); ++i)
    for (std::size_t j = i; j <= body.size(); j += 3) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      std::vector<std::string> chunks;
      for (auto piece : {body.substr(0, i), body.substr(i, j - i), body.substr(j)})
        if (!piece.empty()) chunks.push_back(piece);
      EXPECT_EQ(read_all(chunks), whole);
      EXPECT_EQ(read_all(chunks, true), whole);
    }
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char ch : body) bytes.emplace_back(1, ch);
  EXPECT_EQ(read_all(bytes), whole);
  EXPECT_EQ(read_all(bytes, true), whole);
}

TEST(LineReader, TransportErrorAndLineBound) {
  // The tail "b" has no line feed when the transport fails, so it is dropped and the error comes
  // in its place.
  LineReader failing(std::make_unique<FakeChunks>(std::vector<std::string>{"a\nb"}, true));
  EXPECT_EQ(**failing.next_line(), "a");
  auto err = failing.next_line();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(), "connection reset");

  // Met while checking for a ready line, the failure still comes after the
  // lines before it.
  LineReader arrived(std::make_unique<ArrivedChunks>(std::vector<std::string>{"a\nb"}, true));
  EXPECT_TRUE(arrived.line_ready());
  EXPECT_EQ(**arrived.next_line(), "a");
  // This call meets the failure and stores it; true here means that next_line can report it at
  // once.
  EXPECT_TRUE(arrived.line_ready());
  auto arrived_err = arrived.next_line();
  ASSERT_FALSE(arrived_err.ok());
  EXPECT_EQ(arrived_err.error().to_string(), "connection reset");

  // The bound is tested before another chunk is fetched: 100 and 200 bytes pass, and 300 is over
  // 250, so the third chunk ends it.
  std::vector<std::string> endless(10, std::string(100, 'x'));
  LineReader bounded(std::make_unique<FakeChunks>(endless), 250);
  auto too_long = bounded.next_line();
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().to_string(), "stream line longer than 250 bytes");
}

TEST(StatusError, QuotesTheStartOfTheBody) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";
  auto err = status_error(500, body).to_string();
  const std::string prefix = "HTTP 500 Internal Server Error: ";
  ASSERT_TRUE(err.starts_with(prefix));
  // The limit counts characters, not bytes: 400 of the 1000 two-byte characters are kept, which
  // makes 800 bytes.
  EXPECT_EQ(err.size() - prefix.size(), 800u);

  EXPECT_EQ(status_error(404, "").to_string(), "HTTP 404 Not Found: ");
  // The body is quoted untrimmed, with its spaces and line feed.
  EXPECT_EQ(status_error(429, "  slow down \n").to_string(), "HTTP 429 Too Many Requests:   slow down \n");
  EXPECT_EQ(status_error(299, "x").to_string(), "HTTP 299 <unknown status code>: x");
  EXPECT_EQ(status_error(401, "\xff").to_string(), "HTTP 401 Unauthorized: \xEF\xBF\xBD");
}

TEST(DataPayload, OnlyLinesStartingWithData) {
  struct Case {
    const char* line;
    std::optional<std::string_view> payload;
  };
  // An empty payload differs from none: "data:" is a data line with nothing in it. \xC2\xA0 is a
  // no-break space and is removed as Unicode white space, whereas the control byte \x1F is ASCII
  // outside 0x09 to 0x0D and stays. Trailing space is kept.
  const Case cases[] = {
      {"data: {}", "{}"},       {"data:{}", "{}"},        {" data: {}", std::nullopt},
      {"Data: {}", std::nullopt}, {"event: data", std::nullopt}, {": comment", std::nullopt},
      {"data:", ""},            {"data:   ", ""},         {"data: [DONE] ", "[DONE] "},
      {"data:\t\v{}", "{}"},     {"data:\xC2\xA0{}", "{}"}, {"data:\x1F{}", "\x1F{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(data_payload(c.line), c.payload);
  }
}

}  // namespace
}  // namespace plexa::providers::sse
