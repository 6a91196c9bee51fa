/*
 * Checks how attachments are read from parsed JSON and how messages and chat summaries are
 * written. The write tests compare whole strings, which fixes key order and shows which empty
 * fields appear as null, as [] or not at all.
 */
#include "store/chat.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

TEST(Attachment, ReadsANameAndItsData) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string error;
  };
  // In nlohmann's brace syntax a list made up of key and value pairs becomes an object, and other
  // lists become arrays. So {{"name", "a.txt"}} is an object without data, while {"a.txt"} is a
  // one-element array. The extra "size" key is ignored.
  const Case cases[] = {
      {"object", {{"name", "a.txt"}, {"data", "aGk="}, {"size", 2}}, ""},
      {"array", {"a.txt", "aGk="}, ""},
      {"no data", {{"name", "a.txt"}}, "missing field `data`"},
      {"one element", {"a.txt"}, "invalid length 1, expected struct Attachment with 2 elements"},
      {"three elements", {"a.txt", "aGk=", "x"}, "invalid length 3, expected fewer elements in array"},
      {"name a number", {{"name", 1}, {"data", ""}}, "invalid type: integer `1`, expected a string"},
      {"a string", "a.txt", "invalid type: string \"a.txt\", expected struct Attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Attachment::from_value(c.value);
    if (c.error.empty()) {
      // Stops the test before the dereference below if the read failed.
      ASSERT_TRUE(a.ok()) << a.error().to_string();
      EXPECT_EQ(*a, (Attachment{"a.txt", "aGk="}));
    } else {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().to_string(), c.error);
    }
  }
}

TEST(StoredMessage, StepsAreLeftOutOnlyWhenEmpty) {
  StoredMessage m;
  m.id = 3;
  m.role = Role::Assistant;
  m.content = "done";
  m.model = "p/m";
  m.created_at = 10;
  // A failed write turns into empty text here, which cannot match. No steps means no "steps" key,
  // whereas images stays as [] and route as null.
  EXPECT_EQ(m.serialize().value_or(""),
            R"({"id":3,"role":"assistant","content":"done","images":[],"model":"p/m","route":null,"created_at":10})");
  m.steps() = {RunStep::text("t")};
  EXPECT_EQ(m.serialize().value_or(""),
            R"({"id":3,"role":"assistant","content":"done","images":[],"model":"p/m","route":null,)"
            R"("steps":[{"kind":"text","text":"t"}],"created_at":10})");
}

TEST(ChatSummary, NamesOrNullsForRoleAndMode) {
  ChatSummary s{"c", "T", 5, "default", "hi", Role::Tool, ApprovalMode::AskCritical};
  EXPECT_EQ(s.serialize(),
            R"({"id":"c","title":"T","updated_at":5,"agent_id":"default","preview":"hi","preview_role":"tool","approval_mode":"ask_critical"})");
}

}  // namespace
}  // namespace plexa::store
