// The streaming clients hand the events of one read over together. What the
// engine sees must not change: every event decoded from what has arrived is
// handed over before the client waits for more, and a chat whose engine has
// stopped listening still ends with success.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "providers/anthropic.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_compat.hpp"
#include "providers/test_support.hpp"

namespace plexa::providers {
namespace {

using Reader = std::function<base::Status(sse::LineReader&, EventSender&)>;

// Hands out prepared chunks; before each chunk after the first it notes how
// many events the receiver holds at that moment (the client is waiting).
// The chunks whose index is in `arrived` count as already there: chunk_ready
// says so just before them.
class WatchedChunks : public sse::ChunkSource {
 public:
  WatchedChunks(std::vector<std::string> chunks, std::function<std::size_t()> queued, std::vector<std::size_t>& seen,
                std::vector<std::size_t> arrived = {})
      : chunks_(std::move(chunks)), arrived_(std::move(arrived)), queued_(std::move(queued)), seen_(seen) {}
  base::Result<std::optional<std::string>> next_chunk() override {
    if (next_ > 0) seen_.push_back(queued_());
    if (next_ == chunks_.size()) return std::optional<std::string>();
    return std::optional<std::string>(chunks_[next_++]);
  }
  bool chunk_ready() override { return std::find(arrived_.begin(), arrived_.end(), next_) != arrived_.end(); }

 private:
  std::vector<std::string> chunks_;
  std::vector<std::size_t> arrived_;
  std::size_t next_ = 0;
  std::function<std::size_t()> queued_;
  std::vector<std::size_t>& seen_;
};

struct Case {
  const char* name;
  Reader reader;
  std::string delta;  // one whole delta event
  std::vector<std::string> chunks;
  // Events the receiver must hold each time the client waits for the next chunk.
  std::vector<std::size_t> queued_at_waits;
  std::size_t events;
};

// Each stream: two deltas and the start of a third; the rest of the third,
// ending in blank lines; the end.
std::vector<Case> cases() {
  const std::string oa = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n";
  const std::string ol = "{\"message\":{\"role\":\"assistant\",\"content\":\"a\"},\"done\":false}\n";
  const std::string an =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"a\"}}\n\n";
  return {
      {"openai_compat",
       [](sse::LineReader& r, EventSender& tx) { return openai_compat::read_chat_stream(r, "c", tx); },
       oa,
       {oa + oa + oa.substr(0, 20), oa.substr(20) + "\n", "data: [DONE]\n\n"},
       {2, 3},
       4},
      {"ollama", [](sse::LineReader& r, EventSender& tx) { return ollama::read_chat_stream(r, "m", tx); },
       ol,
       {ol + ol + ol.substr(0, 9), ol.substr(9) + "\n\n", "{\"done\":true}\n"},
       {2, 3},
       4},
      {"anthropic", [](sse::LineReader& r, EventSender& tx) { return anthropic::read_chat_stream(r, "m", tx); },
       an,
       {an + an + an.substr(0, 30), an.substr(30), "data: {\"type\":\"message_stop\"}\n"},
       {2, 3},
       4},
  };
}

TEST(EventBatch, EventsLeaveBeforeEveryWait) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
    std::vector<std::size_t> seen;
    sse::LineReader reader(std::make_unique<WatchedChunks>(c.chunks, [&rx = rx] { return rx.size(); }, seen));
    EventSender sender = std::move(tx);
    ASSERT_TRUE(c.reader(reader, sender).ok());
    EXPECT_EQ(seen, c.queued_at_waits);
    EXPECT_EQ(rx.size(), c.events);
  }
}

// A chunk that has already arrived is read before anything is handed over:
// the events of both leave together, and still before the next wait.
TEST(EventBatch, ArrivedChunksLeaveTogether) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
    std::vector<std::size_t> seen;
    sse::LineReader reader(
        std::make_unique<WatchedChunks>(c.chunks, [&rx = rx] { return rx.size(); }, seen, std::vector<std::size_t>{1}));
    EventSender sender = std::move(tx);
    ASSERT_TRUE(c.reader(reader, sender).ok());
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 3}));
    EXPECT_EQ(rx.size(), c.events);
  }
}

// The engine is gone before the chat reads anything: a send would have failed
// at the first delta, so the broken line after it in the same read must not
// turn the chat into a failure.
TEST(EventBatch, GoneReceiverEndsWithSuccessBeforeALaterError) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks = {c.delta + "data: {broken\n{broken\n"};
    auto [tx, rx] = base::bounded_channel<store::StreamEvent>();
    rx.reset();
    auto run = test::read_stream(chunks, c.reader);
    sse::LineReader reader(std::make_unique<test::FakeChunks>(chunks));
    EventSender sender = std::move(tx);
    EXPECT_TRUE(c.reader(reader, sender).ok());
    // With a receiver the same stream fails on the broken line.
    EXPECT_FALSE(run.status.ok());
  }
}

}  // namespace
}  // namespace plexa::providers
