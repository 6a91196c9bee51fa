/*
 * Pins down the numbers and texts of conversation memory on small hand-made messages, without an
 * engine or a model. Messages built to an exact token size feed the estimate, chunking and keep
 * rules, so each expected figure can be worked out by hand from four characters to a token. The
 * later tests take the other way to a chunk summary: they parse model replies into a title and a
 * body and check the request that asks for one. Nothing is shared between the tests but the
 * message builders.
 */
#include "engine/memory.hpp"

#include <gtest/gtest.h>

#include "engine/chunk_summaries.hpp"

namespace plexa::engine {
namespace {

using store::Role;

// A message whose estimate is exactly `tokens` (at least 4).
store::StoredMessage sized(std::int64_t id, Role role, std::size_t tokens) {
  store::StoredMessage m;
  m.id = id;
  m.role = role;
  // The builder inverts the estimate: for 200 tokens it writes (200 - 4) * 4 = 784 characters,
  // which count as 196, plus 4 of overhead. Below 4 the unsigned subtraction would wrap to a huge
  // length.
  m.content = std::string((tokens - kMessageOverheadTokens) * 4, 'a');
  return m;
}

store::StoredMessage said(Role role, std::string content) {
  store::StoredMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// Repeats a whole string, since the std::string fill constructor repeats one char and the tests
// need multi-byte characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(MemoryEstimate, CountsCharactersImagesAndToolNotes) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  // The text is 12 bytes long, so counting bytes would give 3.
  EXPECT_EQ(estimate_tokens(repeat("\xE2\x82\xAC", 4)), 1u) << "four three-byte characters are one token";
  // A partial token rounds up: 5 characters make 2 tokens, the same as 8.
  EXPECT_EQ(estimate_tokens("abcde"), 2u);
  EXPECT_EQ(estimate_tokens("abcdefgh"), 2u);

  store::StoredMessage empty;
  EXPECT_EQ(estimate_message_tokens(empty), 4u);
  empty.images = {"aaaa", "bbbb"};
  // Two images at 800 each plus the overhead of 4; the length of the image strings adds nothing.
  EXPECT_EQ(estimate_message_tokens(empty), 1604u);

  // The tool note counts as the models see it.
  store::StoredMessage answer = said(Role::Assistant, "");
  answer.steps().push_back(store::RunStep::tool(store::ToolCall{"c", "read_file", {{"path", "a.txt"}}}, "x", false));
  // The note is 29 characters, so 8 tokens and 12 with the overhead. The tool's output "x" is not
  // part of it.
  EXPECT_EQ(estimate_message_tokens(answer), estimate_tokens("[Tools used: read_file a.txt]") + 4);
}

// The cases fix two different tests. A user message opens a new chunk when it would bring the sum
// past the target. Any other message is judged by the sum before it joins: with target 1000, 900 +
// 200 = 1100 still takes the 500, and only the resulting 1600, past 1500, sends the next answer to
// a new chunk. For target 1001 that limit is 1501, so a sum of 1501 still takes another answer and
// 1502 does not.
TEST(MemoryChunks, GroupsAroundTheTarget) {
  struct Case {
    const char* name;
    std::size_t target;
    std::vector<std::pair<Role, std::size_t>> messages;
    std::vector<std::size_t> sizes;  // messages per chunk
  } cases[] = {
      {"a user message past the target opens a chunk", 1000,
       {{Role::User, 600}, {Role::Assistant, 300}, {Role::User, 200}, {Role::Assistant, 500}}, {2, 2}},
      {"answers stay with their request up to one and a half times the target", 1000,
       {{Role::User, 900}, {Role::Assistant, 200}, {Role::Tool, 500}, {Role::Assistant, 100}}, {3, 1}},
      {"reaching the target exactly still joins", 1000, {{Role::User, 600}, {Role::User, 400}}, {2}},
      {"one past the target does not", 1000, {{Role::User, 600}, {Role::User, 401}}, {1, 1}},
      {"a huge first message stands alone", 1000, {{Role::User, 5000}, {Role::Assistant, 10}}, {1, 1}},
      {"the limit of an odd target drops the remainder", 1001,
       {{Role::User, 1001}, {Role::Assistant, 500}, {Role::Assistant, 10}}, {3}},
      {"just past that limit closes", 1001,
       {{Role::User, 1001}, {Role::Assistant, 501}, {Role::Assistant, 10}}, {2, 1}},
      {"no messages", 1000, {}, {}},
      {"one message", 1000, {{Role::Assistant, 10}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::StoredMessage> messages;
    for (const auto& [role, tokens] : c.messages)
      messages.push_back(sized(static_cast<std::int64_t>(messages.size() + 1), role, tokens));
    // The chunks point into `messages`, so the vector must be complete before the split and stay
    // unchanged while they are read.
    auto chunks = split_into_chunks(messages, c.target);
    std::vector<std::size_t> sizes;
    // The expected id runs on across chunk borders, so a message skipped, repeated or moved shows
    // up; one lost at the end shows in the sizes instead.
    std::int64_t next = 1;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      for (const auto* m : chunk) EXPECT_EQ(m->id, next++) << "every message once, in order";
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(MemoryExtract, TitleAndOneLinePerMessage) {
  std::vector<store::StoredMessage> messages = {
      said(Role::Assistant, "Hello  there,\n\n  how can I help?"),
      said(Role::User, "\n  Plan the budget for May  \nwith details"),
      said(Role::User, "Second request"),
      said(Role::Tool, "tool output"),
  };
  MessageChunk chunk;
  // The loop variable has to be a reference: the address of a copy would dangle after each round.
  for (const auto& m : messages) chunk.push_back(&m);
  TitledSummary got = extract_summary(chunk);
  // The title skips the assistant's greeting and takes the first non-blank line of the first user
  // message, trimmed.
  EXPECT_EQ(got.title, "Plan the budget for May");
  // Runs of white space, line breaks included, shrink to one space so that each message stays on
  // one line. A tool message is labelled as the assistant.
  EXPECT_EQ(got.summary,
            "- Assistant: Hello there, how can I help?\n"
            "- User: Plan the budget for May with details\n"
            "- User: Second request\n"
            "- Assistant: tool output");

  // The default title is for chunks without a user message. When there is one, the first decides
  // even if its text is empty: the title becomes "New chat" and the later "text" is not tried.
  struct Case {
    const char* name;
    std::vector<store::StoredMessage> messages;
    std::string title;
  } titles[] = {
      {"no user message", {said(Role::Assistant, "hi")}, "Earlier messages"},
      {"the first user message has only an image", {said(Role::User, ""), said(Role::User, "text")}, "New chat"},
  };
  for (const auto& c : titles) {
    SCOPED_TRACE(c.name);
    MessageChunk ptrs;
    for (const auto& m : c.messages) ptrs.push_back(&m);
    EXPECT_EQ(extract_summary(ptrs).title, c.title);
  }

  // 160 characters fit; 161 are cut with an ellipsis. Characters, not bytes.
  const std::string e160 = repeat("\xC3\xA9", 160);
  EXPECT_EQ(extract_line(said(Role::User, e160)), "- User: " + e160);
  // The ellipsis comes on top of the 160 kept characters, in place of the dropped "x".
  EXPECT_EQ(extract_line(said(Role::User, e160 + "x")), "- User: " + e160 + "\xE2\x80\xA6");

  store::StoredMessage tools_only = said(Role::Assistant, "");
  tools_only.steps().push_back(store::RunStep::tool(store::ToolCall{"c", "run_command", {{"command", "ls"}}}, "", false));
  // An answer without text still gets a meaningful line, because the tool note stands in as its
  // content.
  EXPECT_EQ(extract_line(tools_only), "- Assistant: [Tools used: run_command ls]");
}

TEST(MemoryCompaction, KeptMessagesAndChunkTarget) {
  std::vector<store::StoredMessage> tail;
  for (int i = 1; i <= 10; ++i) tail.push_back(sized(i, Role::User, 200));
  // Four messages make 800, already over the half of 500, yet they stay because four is the
  // minimum.
  EXPECT_EQ(kept_messages(tail, 1000), 4u) << "the fifth from the end would bring 1,000, over half";
  // Ten messages of 200 come to exactly 2,000, so reaching half the threshold still counts as
  // fitting.
  EXPECT_EQ(kept_messages(tail, 4000), 10u) << "the whole tail fits in half of it";
  tail.resize(3);
  // A tail shorter than the minimum is kept whole; the result cannot exceed its length.
  EXPECT_EQ(kept_messages(tail, 10), 3u);

  struct Case {
    std::uint32_t threshold;
    std::size_t target;
  } cases[] = {{1, 1500}, {6003, 1500}, {6004, 1501}, {20000, 5000}, {23999, 5999}, {24000, 6000}, {1'000'000, 6000}};
  // The division drops the remainder before the limits apply: 6003 / 4 gives 1500 and 6004 / 4
  // gives 1501. A threshold of 1 gives 0 and is raised to 1500.
  for (const auto& c : cases) EXPECT_EQ(chunk_target(c.threshold), c.target) << c.threshold;

  std::vector<store::StoredMessage> history = {sized(3, Role::User, 5), sized(7, Role::User, 5),
                                               sized(9, Role::User, 5)};
  // The boundary itself is excluded: 7 counts as already covered, and it need not be the last id.
  auto after = messages_after(history, 7);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, 9);
}

TEST(ChunkSummaryReply, TitleLineAndSummary) {
  struct Case {
    const char* name;
    std::string reply;
    std::string title;
    std::string summary;
  } cases[] = {
      {"title and bullets", "  Title: Budget for May\n- one\n- two\n\n", "Budget for May", "- one\n- two"},
      {"prefix in any case, marks trimmed", "TITLE: **\"Budget\"**\n- one", "Budget", "- one"},
      {"spaces inside the marks stay", "title:**  Budget  **\n- one", "  Budget  ", "- one"},
      {"marks before the prefix: no title line", "**Title: Budget**\n- one", "Earlier messages",
       "**Title: Budget**\n- one"},
      {"a title line alone is the summary", "Title: Budget", "Earlier messages", "Title: Budget"},
      {"nothing after the prefix", "Title:   \n- one", "Earlier messages", "- one"},
      {"white space after the title line is trimmed away with it", "Title: Budget\n   ", "Earlier messages",
       "Title: Budget"},
      {"reasoning is removed first", "<think>hmm</think>\nTitle: Plan\n- a", "Plan", "- a"},
      {"no title line", "- one\n- two", "Earlier messages", "- one\n- two"},
      {"seventy characters keep sixty", "Title: " + std::string(70, 'x') + "\n- a", std::string(60, 'x'), "- a"},
  };
  // The order of steps shows in the cases. Reasoning and outer white space go first, then a title
  // line is looked for, and it counts only if text remains below it; otherwise the whole reply
  // becomes the summary. An empty title is still removed from the text, but the default title
  // replaces it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_summary(c.reply);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->title, c.title);
    EXPECT_EQ(got->summary, c.summary);
  }
  // Only a reply with nothing left after that trimming is an error; a missing title is not.
  for (const char* empty : {"", "  \n ", "<think>only reasoning</think>\n"}) {
    auto got = read_summary(empty);
    ASSERT_FALSE(got.ok()) << empty;
    EXPECT_EQ(got.error().to_string(), "empty summary");
  }
}

TEST(ChunkSummaryRequest, PromptTranscriptAndTemperature) {
  // The length guards the prompt against accidental edits, so a deliberate change must update this
  // number too.
  EXPECT_EQ(kCompressionPrompt.size(), 490u);
  store::Settings settings;
  auto request = summary_request("[User · 1 Jan 10:00]\nhi", settings);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, Role::System);
  EXPECT_EQ(request.messages[0].content, kCompressionPrompt);
  EXPECT_EQ(request.messages[1].role, Role::User);
  EXPECT_EQ(request.messages[1].content, "[User · 1 Jan 10:00]\nhi");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.temperature, 0.2f);
  // With default settings no model is pinned; below, the one set for compression is passed on as
  // it is.
  EXPECT_FALSE(request.pinned);
  settings.compression_model = store::ModelRef{"p", "small"};
  EXPECT_EQ(summary_request("x", settings).pinned, settings.compression_model);
}

}  // namespace
}  // namespace plexa::engine
