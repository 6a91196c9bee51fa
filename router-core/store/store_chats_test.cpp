// Chats, messages and their previews.

#include "store/store.hpp"
#include "store/test_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace plexa::store {
namespace {

// Runs the chat and message methods of Store against the database the StoreTest base holds, and
// compares results down to exact JSON and error text. Tests write through Store where they can;
// rows that its typed methods would not write are planted with raw SQL, by `exec` or a prepared
// statement on the same connection. They are then read back through the chat list, the message
// list or the message walk. `add` and `chats` wrap the two commonest calls, and `tick` must
// separate writes whose order by time is being checked.
class ChatsTest : public test::StoreTest {
 protected:
  // Images, model, route and steps stay empty. A failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value; the caller then gets -1 and runs on.
  std::int64_t add(std::string_view chat, Role role, std::string_view text) {
    auto id = store_->add_message(chat, role, text, {}, std::nullopt, std::nullopt, {});
    EXPECT_TRUE(id.ok()) << id.error().to_string();
    return id.ok() ? *id : -1;
  }
  // A failed listing is recorded and comes back as an empty list, so a test checks the size before
  // it indexes the result.
  std::vector<ChatSummary> chats() {
    auto list = store_->list_chats();
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    return list.ok() ? *list : std::vector<ChatSummary>{};
  }
  // Distinct millisecond times keep the newest-first order defined.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }
};

TEST_F(ChatsTest, NewChatListsWithoutPreviewAndWithItsAgent) {
  ASSERT_TRUE(store().create_chat("c1", "First", "a1").ok());
  // Each fallback is the opposite of the expected answer, so a query that fails cannot pass for a
  // right one.
  EXPECT_TRUE(store().chat_exists("c1").value_or(false));
  EXPECT_FALSE(store().chat_exists("c2").value_or(true));
  const auto list = chats();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "c1");
  EXPECT_EQ(list[0].title, "First");
  EXPECT_EQ(list[0].agent_id, "a1");
  EXPECT_EQ(list[0].preview, std::nullopt);
  EXPECT_EQ(list[0].preview_role, std::nullopt);
  EXPECT_EQ(list[0].approval_mode, std::nullopt);
  // Pins the key order and the explicit nulls of the written form. Only `updated_at` comes from
  // the row itself, because it holds the clock time of the creation.
  EXPECT_EQ(list[0].serialize(),
            R"({"id":"c1","title":"First","updated_at":)" + std::to_string(list[0].updated_at) +
                R"(,"agent_id":"a1","preview":null,"preview_role":null,"approval_mode":null})");
  // A second chat under a taken id is refused with SQLite's own message, not merged into the first
  // one or written over it.
  auto dup = store().create_chat("c1", "Again", "default");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: chats.id");
}

TEST_F(ChatsTest, ListOrderFollowsTheLastAddedMessageOnly) {
  ASSERT_TRUE(store().create_chat("a", "A", "default").ok());
  tick();
  ASSERT_TRUE(store().create_chat("b", "B", "default").ok());
  tick();
  // Lists the chats afresh on every call, so each check below sees the order after the change just
  // made.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& c : chats()) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a"}));
  add("a", Role::User, "hello");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  tick();
  // The `tick` before this gives the two changes a later time than a's message. Had either one
  // stamped `updated_at`, "b" would move back to the front.
  ASSERT_TRUE(store().rename_chat("b", "Renamed").ok());
  ASSERT_TRUE(store().set_chat_approval_mode("b", ApprovalMode::Auto).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(chats()[1].title, "Renamed");
  EXPECT_EQ(chats()[1].approval_mode, ApprovalMode::Auto);
  // Changes to chats that do not exist are no errors.
  EXPECT_TRUE(store().rename_chat("zz", "x").ok());
  EXPECT_TRUE(store().delete_chat("zz").ok());
  EXPECT_TRUE(store().set_chat_approval_mode("zz", ApprovalMode::AskAll).ok());
}

TEST_F(ChatsTest, ChatsTouchedInOneMillisecondListNewestIdFirst) {
  // Ids are the hexadecimal of a growing clock: "c1" (the first start's chat) is
  // the oldest, and a longer id is newer than any shorter one. Inserted out of
  // order so that neither insertion order nor the key's byte order can pass.
  for (const char* id : {"c18a0000000000002", "c1", "cf00000000000001", "c18a0000000000010", "c18a000000000000f"})
    exec(std::string("INSERT INTO chats (id, title, created_at, updated_at) VALUES ('") + id + "', 't', 5, 5)");
  // The one row with a later time. It has a short id, yet must come first: ids only decide between
  // chats whose `updated_at` is equal.
  exec("INSERT INTO chats (id, title, created_at, updated_at) VALUES ('c2', 't', 5, 6)");
  std::vector<std::string> ids;
  for (const auto& c : chats()) ids.push_back(c.id);
  // Among the five rows at time 5 the longer ids come first, compared by their characters: ...010,
  // ...00f, ...002. "cf00000000000001" has a higher second character than any of them but is
  // shorter, so it follows them, and "c1" is last.
  EXPECT_EQ(ids, (std::vector<std::string>{"c2", "c18a0000000000010", "c18a000000000000f", "c18a0000000000002",
                                           "cf00000000000001", "c1"}));
}

TEST_F(ChatsTest, PreviewIsTheNewestMessageCutAndWithWhiteSpaceFolded) {
  struct Case {
    const char* name;
    Role role;
    std::string content;
    std::string preview;
  };
  std::string long_text;
  // 50 words make 200 characters in 250 bytes. A cut at 160 characters keeps 40 words, while a cut
  // at 160 bytes would keep only 32.
  for (int i = 0; i < 50; ++i) long_text += "ab\xC3\xA9 ";  // 4 characters, 5 bytes
  std::string long_preview;
  // The 160th character is the space after the 40th word, and it is dropped. The expected preview
  // is therefore 40 words with 39 spaces between them, 159 characters in all.
  for (int i = 0; i < 40; ++i) long_preview += (i ? " " : "") + std::string("ab\xC3\xA9");
  // The escapes C2 A0 and E2 80 83 are a no-break space and an em space, so folding has to know
  // Unicode white space and not just ASCII. A message of nothing but white space gives an empty
  // preview, which differs from the missing preview of a chat without messages.
  const Case cases[] = {
      {"two indented lines", Role::Assistant, "  first line  \n\n\t  second\xC2\xA0line   ", "first line second line"},
      {"only white space", Role::User, " \n\t\xE2\x80\x83", ""},
      {"tool message", Role::Tool, "tool said", "tool said"},
      {"system message", Role::System, "sys", "sys"},
      {"160 characters, not bytes", Role::User, long_text, long_preview},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "p" + std::to_string(n++);
    ASSERT_TRUE(store().create_chat(id, "t", "default").ok());
    // Gives every chat an earlier message, so that a preview taken from the first message instead
    // of the newest fails.
    add(id, Role::User, "older");
    add(id, c.role, c.content);
    // Chats of the earlier cases are still in the list, so the one under test is picked out by its
    // id.
    for (const auto& s : chats()) {
      if (s.id != id) continue;
      EXPECT_EQ(s.preview, c.preview);
      EXPECT_EQ(s.preview_role, c.role);
    }
  }
}

TEST_F(ChatsTest, UnknownNamesInColumnsReadAsNone) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  // Raw SQL is needed because `add_message` takes a Role and so cannot store this capitalised
  // spelling.
  exec("INSERT INTO messages (chat_id, role, content, created_at) VALUES ('c', 'Assistant', 'x', 1)");
  exec("UPDATE chats SET approval_mode = 'ASK_ALL', agent_id = NULL");
  const auto list = chats();
  ASSERT_EQ(list.size(), 1u);
  // The unknown role costs only `preview_role`; the text of the message is still shown.
  EXPECT_EQ(list[0].preview, "x");
  EXPECT_EQ(list[0].preview_role, std::nullopt);
  EXPECT_EQ(list[0].approval_mode, std::nullopt);
  EXPECT_EQ(list[0].agent_id, "default");
  // The fallback Auto differs from the expected none, so a failed read is told apart from a chat
  // without a mode. The "error" fallbacks below do the same for the agent id.
  EXPECT_EQ(store().chat_approval_mode("c").value_or(ApprovalMode::Auto), std::nullopt);
  EXPECT_EQ(store().chat_approval_mode("missing").value_or(ApprovalMode::Auto), std::nullopt);
  EXPECT_EQ(store().chat_agent_id("c").value_or("error"), "default");
  EXPECT_EQ(store().chat_agent_id("missing").value_or("error"), "default");
  // A message listing is strict about roles.
  auto messages = store().list_messages("c");
  // The row the chat list tolerated makes `list_messages` fail, because there an unknown role is
  // an error and not a missing value.
  ASSERT_FALSE(messages.ok());
  EXPECT_EQ(messages.error().to_string(),
            "unknown variant `Assistant`, expected one of `system`, `user`, `assistant`, `tool`");

  for (auto mode : {ApprovalMode::AskAll, ApprovalMode::AskChanges, ApprovalMode::AskCritical, ApprovalMode::Auto}) {
    ASSERT_TRUE(store().set_chat_approval_mode("c", mode).ok());
    EXPECT_EQ(store().chat_approval_mode("c").value_or(std::nullopt), mode);
  }
  // Storing none clears the mode set last in the loop, so the chat reads as if no mode had ever
  // been chosen.
  ASSERT_TRUE(store().set_chat_approval_mode("c", std::nullopt).ok());
  EXPECT_EQ(store().chat_approval_mode("c").value_or(ApprovalMode::Auto), std::nullopt);
}

TEST_F(ChatsTest, ABadChatRowFailsTheWholeList) {
  ASSERT_TRUE(store().create_chat("good", "t", "default").ok());
  // The text 'soon' cannot be turned into a number, so SQLite keeps it as text in the column.
  exec("INSERT INTO chats (id, title, created_at, updated_at) VALUES ('bad', 'x', 1, 'soon')");
  auto list = store().list_chats();
  ASSERT_FALSE(list.ok());
  // The good chat is not returned either. The index counts from 0, so it names the third column of
  // the listing's query; reordering those columns changes this message.
  EXPECT_EQ(list.error().to_string(), "Invalid column type Text at index: 2, name: updated_at");
}

// The tool name is fixed, so calls differ only in their id and input.
ToolCall call(std::string id, nlohmann::json input) { return ToolCall{std::move(id), "read_file", std::move(input)}; }

// A decision with a full classification, shared by the tests below. They search its JSON for
// pieces such as "0.875", "2.5", "best for code" and "\"pinned\":false", so changing a value here
// breaks those searches. Both scores are exact in binary, which keeps their written form short.
RouteDecision decision() {
  RouteDecision d;
  d.chosen = {"ollama-local", "qwen3:8b"};
  d.chosen_name = "Qwen3 8B";
  d.fallbacks = {{"openai", "gpt-4o-mini"}};
  d.classification = Classification{Category::Code, 0.875f, 2.5f, "tarsi", 12};
  d.reason = "best for code";
  return d;
}

TEST_F(ChatsTest, MessagesReadBackWithTheirImagesRouteAndSteps) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  const std::int64_t u = add("c", Role::User, "question");
  // One step of each kind, and a second tool step with a null input, an error result and the last
  // flag set, so that a lost flag or input shows when the lists are compared.
  const std::vector<RunStep> steps = {RunStep::text("let me look"),
                                      RunStep::tool(call("k1", {{"path", "a.txt"}}), "content", false),
                                      RunStep::tool(call("k2", nullptr), "Not run: denied", true, true)};
  auto a = store().add_message("c", Role::Assistant, "answer", {"aGk=", "eW8="}, "ollama-local/qwen3:8b",
                               decision(), steps);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_GT(*a, u);

  auto list = store().list_messages("c");
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  const auto& user = (*list)[0];
  EXPECT_EQ(user.role, Role::User);
  EXPECT_TRUE(user.images.empty());
  EXPECT_EQ(user.route(), std::nullopt);
  EXPECT_EQ(user.model, std::nullopt);
  EXPECT_TRUE(user.steps().empty());
  auto user_json = user.serialize();
  ASSERT_TRUE(user_json.ok());
  // A message without steps has no steps key at all, while absent images are written as an empty
  // list and an absent model or route as null.
  EXPECT_EQ(*user_json, R"({"id":)" + std::to_string(u) +
                            R"(,"role":"user","content":"question","images":[],"model":null,"route":null,"created_at":)" +
                            std::to_string(user.created_at) + "}");
  const auto& answer = (*list)[1];
  EXPECT_EQ(answer.images, (std::vector<std::string>{"aGk=", "eW8="}));
  EXPECT_EQ(answer.model, "ollama-local/qwen3:8b");
  EXPECT_EQ(answer.route(), decision());
  EXPECT_EQ(answer.steps(), steps);

  // NULL columns for what is absent.
  auto conn_rows = store().connection().prepare("SELECT images IS NULL, route IS NULL, steps IS NULL FROM messages ORDER BY id");
  ASSERT_TRUE(conn_rows.ok());
  ASSERT_TRUE(conn_rows->step().value_or(false));
  // The first row is the user's question, and each IS NULL yields 1, so 3 means all three columns
  // are NULL. An unreadable column counts as 0 and fails the check.
  EXPECT_EQ(conn_rows->integer(0).value_or(0) + conn_rows->integer(1).value_or(0) + conn_rows->integer(2).value_or(0), 3);
}

TEST_F(ChatsTest, EveryWrittenMessageReadsBack) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  // Deeper than any reader allows, and scores that are no numbers.
  nlohmann::json deep = nlohmann::json::array();
  // Each turn wraps the value in one more array, giving 201 nested arrays in the end.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  RouteDecision odd = decision();
  odd.classification->confidence = std::numeric_limits<float>::quiet_NaN();
  RouteDecision inf = decision();
  inf.classification->complexity = std::numeric_limits<float>::infinity();
  // A tool's raw output need not be UTF-8.
  const std::vector<RunStep> steps = {RunStep::tool(call("deep", deep), "ok", false),
                                      RunStep::tool(call("obj", {{"a", deep}}), "bin\xFF\xC3(", true)};
  ASSERT_TRUE(store().add_message("c", Role::Assistant, "x", {}, std::nullopt, odd, steps).ok());
  ASSERT_TRUE(store().add_message("c", Role::Assistant, "y", {"\"quoted\"\n"}, std::nullopt, inf, {}).ok());
  auto list = store().list_messages("c");
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  ASSERT_TRUE((*list)[0].route().has_value());
  // A score that is NaN or infinite has no JSON number. The whole classification is then left out,
  // while the rest of the decision, such as `chosen`, is kept.
  EXPECT_EQ((*list)[0].route()->classification, std::nullopt);
  EXPECT_EQ((*list)[0].route()->chosen, decision().chosen);
  EXPECT_EQ((*list)[1].route()->classification, std::nullopt);
  // The quotes and the line break must be escaped inside the stored JSON list, or this image would
  // not read back the same.
  EXPECT_EQ((*list)[1].images, std::vector<std::string>{"\"quoted\"\n"});
  ASSERT_EQ((*list)[0].steps().size(), 2u);
  // An input too deep to store as JSON is kept as its JSON text.
  EXPECT_EQ((*list)[0].steps()[0].as_tool()->call.input, nlohmann::json(deep.dump()));
  // The whole input becomes text, including the outer object, and not just the part that is nested
  // too deeply.
  EXPECT_EQ((*list)[0].steps()[1].as_tool()->call.input, nlohmann::json(nlohmann::json({{"a", deep}}).dump()));
  // FF can never occur in UTF-8, and C3 needs a continuation byte that "(" is not. Each of the two
  // becomes U+FFFD (EF BF BD), and the "(" itself is kept.
  EXPECT_EQ((*list)[0].steps()[1].as_tool()->output, "bin\xEF\xBF\xBD\xEF\xBF\xBD(");
}

TEST_F(ChatsTest, AddMessageToAMissingChatStoresNothing) {
  auto id = store().add_message("nope", Role::User, "x", {}, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().to_string(), "FOREIGN KEY constraint failed");
  // Listing a chat that does not exist is no error but an empty list, so this also shows that no
  // row was left behind.
  auto list = store().list_messages("nope");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(ChatsTest, OnlyTheNewestAnswerIsDeleted) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  add("c", Role::User, "q1");
  add("c", Role::Assistant, "a1");
  add("c", Role::User, "q2");
  // The newest message is the question q2, so nothing is deleted and the call still succeeds: a1
  // is not reached back for. An error in the listing would give size 0, not 3.
  ASSERT_TRUE(store().delete_last_assistant_message("c").ok());
  EXPECT_EQ(store().list_messages("c").value_or(std::vector<StoredMessage>{}).size(), 3u);
  add("c", Role::Assistant, "a2");
  ASSERT_TRUE(store().delete_last_assistant_message("c").ok());
  auto list = store().list_messages("c").value_or(std::vector<StoredMessage>{});
  ASSERT_EQ(list.size(), 3u);
  // Only a2 is gone. The older answer a1 still counts among the three messages.
  EXPECT_EQ(list.back().content, "q2");
}

TEST_F(ChatsTest, BadStoredMessageColumnsFailTheList) {
  struct Case {
    const char* name;
    const char* set;
    const char* error;
  };
  // The columns in the messages tell where reading stopped: a wrong value is reported at that
  // value, but the missing `pinned` only at column 64, the closing brace, since the field could
  // still have come until then.
  const Case cases[] = {
      {"images not an array", "images = '\"a\"'", "invalid type: string \"a\", expected a sequence at line 1 column 3"},
      {"image not a string", "images = '[1]'", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"route without pinned", "route = '{\"chosen\":[\"p\",\"m\"],\"chosen_name\":\"\",\"fallbacks\":[],\"reason\":\"\"}'",
       "missing field `pinned` at line 1 column 64"},
      {"steps not a list", "steps = '{}'", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the chat also removes its messages, so the UPDATE below, which has no WHERE,
    // touches just this case's row. In the first round there is no chat yet, which is no error.
    ASSERT_TRUE(store().delete_chat("c").ok());
    ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
    add("c", Role::User, "q");
    exec(std::string("UPDATE messages SET ") + c.set);
    auto list = store().list_messages("c");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().to_string(), c.error);
  }
}

TEST_F(ChatsTest, ALateBadRowAmongRowsOfOneFormFailsTheList) {
  // Rows of one form are checked against each other; a value spoiled in one
  // of them fails the listing with the strict reader's own message.
  struct Case {
    const char* name;
    const char* from;
    const char* to;
  };
  // The literal after \x01 is split because a hexadecimal escape takes every hex digit that
  // follows, and the "b" and "e" of "best" are such digits. The last case keeps the good text as
  // its start, so a comparison that stops after "12" would miss the change.
  const Case cases[] = {
      {"latency below zero", "\"latency_ms\":12", "\"latency_ms\":-12"},
      {"unknown category", "\"category\":\"code\"", "\"category\":\"cod\""},
      {"raw control character", "\"reason\":\"best", "\"reason\":\"\x01" "best"},
      {"pinned not a boolean", "\"pinned\":false", "\"pinned\":nope"},
      {"longer number, same start", "\"latency_ms\":12", "\"latency_ms\":12.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store().delete_chat("c").ok());
    ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
    // Four rows that differ only in their step text; the newest is spoiled below, so three good
    // rows of the same form are read before it.
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(store().add_message("c", Role::Assistant, "a", {}, "p/m", decision(),
                                      {RunStep::text("step " + std::to_string(i))}).ok());
    std::string bad = decision().to_json().value();
    const auto at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, std::string_view(c.from).size(), c.to);
    auto stmt = store().connection().prepare(
        "UPDATE messages SET route = ?1 WHERE id = (SELECT MAX(id) FROM messages WHERE chat_id = 'c')");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, bad).ok());
    ASSERT_TRUE(stmt->run().ok());
    auto list = store().list_messages("c");
    // The table names no expected outcome. The strict reader decides for each spoiled text: if it
    // refuses, the listing must fail with the same message, and if it accepts, the listing must
    // give the same value.
    auto strict = base::record::from_text<RouteDecision>(bad);
    ASSERT_EQ(list.ok(), strict.ok());
    if (!strict.ok()) {
      EXPECT_EQ(list.error().to_string(), strict.error().to_string());
    } else {
      EXPECT_EQ(list->back().route(), *strict);
    }
  }
}

// A listed message still holding its stored route and steps writes exactly
// what its values write, and the walk of the messages command writes the
// same bytes: for the store's own texts, which are written as they are, and
// for other spellings of the same values, which are not.
TEST_F(ChatsTest, ListedMessagesWriteAsTheirValuesDo) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  add("c", Role::User, "q");
  const std::string route = decision().to_json().value();
  const std::string steps = serialize_steps({RunStep::text("t"), RunStep::tool(call("k", {{"n", 1}}), "out", false)}).value();
  // Replaces the first place where `from` occurs. A spelling that is not found is recorded as a
  // failure, since the row would otherwise go in unchanged and test nothing.
  auto respelled = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Row {
    const char* name;
    std::string route, steps;
  };
  // Rows of one form first, so that later ones are checked against it.
  const std::vector<Row> rows = {
      {"as written", route, steps},
      {"as written again", route, steps},
      {"another reason", respelled(route, "best for code", "other \\\"words\\\"\\n"), steps},
      {"escaped letter", respelled(route, "best for code", "best \\u0066or code"), steps},
      {"escaped slash", route, respelled(steps, "\"out\"", "\"a\\/b\"")},
      {"long float", respelled(route, "0.875", "0.87500000"), steps},
      {"integer for a float", respelled(route, "2.5", "2"), steps},
      {"input keys out of order", route, respelled(steps, "{\"n\":1}", "{\"z\":1,\"a\":2.50}")},
      {"input number spelled otherwise", route, respelled(steps, "{\"n\":1}", "{\"n\":1E2}")},
      {"upper-case escape", route, respelled(steps, "\"out\"", "\"\\u001F\"")},
      {"as written at the end", route, steps},
  };
  // The store writes its own spelling, so each message is added normally and its two texts are
  // then replaced in place.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(store().add_message("c", Role::Assistant, "a", {"aGk="}, "p/m", decision(), {}).ok());
    auto stmt = store().connection().prepare(
        "UPDATE messages SET route = ?1, steps = ?2 WHERE id = (SELECT MAX(id) FROM messages WHERE chat_id = 'c')");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind(1, rows[i].route).ok());
    ASSERT_TRUE(stmt->bind(2, rows[i].steps).ok());
    ASSERT_TRUE(stmt->run().ok());
  }
  auto list = store().list_messages("c");
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  // One more than the rows, for the question added first; hence `rows[i - 1]` below.
  ASSERT_EQ(list->size(), rows.size() + 1);
  std::string listed_text = "[", walked_text = "[";
  for (std::size_t i = 0; i < list->size(); ++i) {
    const StoredMessage& listed = (*list)[i];
    SCOPED_TRACE(i == 0 ? "question" : rows[i - 1].name);
    // Built from read values and never from stored text, so its JSON is what the listed message
    // has to match. For the row with "0.87500000" that is the short form 0.875, so the stored text
    // must not be copied out there.
    StoredMessage eager;
    eager.id = listed.id;
    eager.role = listed.role;
    eager.content = listed.content;
    eager.images = listed.images;
    eager.model = listed.model;
    eager.created_at = listed.created_at;
    // The copy has to be taken before the two lines below ask `listed` for its values, so that it
    // is written and compared without having been asked for them itself.
    const StoredMessage untouched = listed;  // still its stored text
    eager.route() = listed.route();
    eager.steps() = listed.steps();
    // The two fallbacks differ, so two failed writes do not count as equal.
    EXPECT_EQ(untouched.serialize().value_or("a"), eager.serialize().value_or("b"));
    EXPECT_TRUE(untouched == eager);
    if (i) listed_text += ',';
    listed_text += eager.serialize().value_or("");
  }
  EXPECT_EQ(list->back().steps()[1].as_tool()->call.input, nlohmann::json({{"n", 1}}));
  std::size_t walked = 0;
  ASSERT_TRUE(store()
                  .for_each_message("c",
                                    [&](const StoredMessage& m) {
                                      // Puts a comma before every message but the first, as the
                                      // loop above does, so the two texts can be compared byte for
                                      // byte.
                                      if (walked++) walked_text += ',';
                                      base::record::append_text(walked_text, m);
                                      return base::ok();
                                    })
                  .ok());
  EXPECT_EQ(walked, list->size());
  EXPECT_EQ(walked_text + "]", listed_text + "]");
}

// The walk reads as the listing reads: a bad row stops it with the same
// error, and an error of the caller's stops it at once.
TEST_F(ChatsTest, TheMessageWalkFailsAsTheListingFails) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  for (int i = 0; i < 3; ++i) add("c", Role::User, "q" + std::to_string(i));
  int seen = 0;
  auto stop = store().for_each_message("c", [&](const StoredMessage& m) -> base::Status {
    ++seen;
    // Stops at the second of three messages. `seen` must then be 2: q2 is never handed over, and
    // the caller's own error comes back unchanged.
    if (m.content == "q1") return base::Error("enough");
    return base::ok();
  });
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().to_string(), "enough");
  EXPECT_EQ(seen, 2);
  // Spoils only the last row, so both ways of reading pass two good messages before they fail.
  exec("UPDATE messages SET images = '[1]' WHERE content = 'q2'");
  auto listed = store().list_messages("c");
  // This callback never fails, so an error here can only come from reading a row.
  auto walked = store().for_each_message("c", [](const StoredMessage&) { return base::ok(); });
  ASSERT_FALSE(listed.ok());
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().to_string(), listed.error().to_string());
}

TEST_F(ChatsTest, DeletingAChatTakesItsMessagesAndChunksButNotTheRouteLog) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  const auto m1 = add("c", Role::User, "q");
  const auto m2 = add("c", Role::Assistant, "a");
  ASSERT_TRUE(store().add_chunk("c", m1, m2, 2, "T", "S").ok());
  ASSERT_TRUE(store().log_route("q", decision()).ok());
  ASSERT_TRUE(store().delete_chat("c").ok());
  auto gone = store().list_messages("c");
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(gone->empty());
  // Counts whole tables without a filter on the chat, so rows left behind by the deletion would
  // show. A query that cannot be read gives -1, which no count can be.
  auto count = [&](const char* sql) {
    auto st = store().connection().prepare(sql);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->step().value_or(false));
    return st->integer(0).value_or(-1);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM route_log"), 1);
  // Message ids are never reused.
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  // The messages table is empty at this point, and a plain SQLite row id would start again at 1. A
  // failed `add` returns -1 and fails this check as well.
  EXPECT_GT(add("c", Role::User, "again"), m2);
}

}  // namespace
}  // namespace plexa::store
