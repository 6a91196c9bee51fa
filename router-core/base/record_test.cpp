#include "base/record.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

enum class Role { System, User, Assistant };

struct Agent {
  std::string id;
  std::string name;
  std::vector<std::string> tools;
  std::optional<std::string> model;
  Role role = Role::User;
  bool operator==(const Agent&) const = default;
};

}  // namespace

template <>
struct plexa::base::record::Schema<Role> {
  static constexpr EnumName<Role> names[] = {
      {Role::System, "system"}, {Role::User, "user"}, {Role::Assistant, "assistant"}};
};

template <>
struct plexa::base::record::Schema<Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = std::tuple{
      field("id", &Agent::id),
      field("name", &Agent::name, default_value("")),
      field("tools", &Agent::tools, with_default, omit_empty),
      field("model", &Agent::model),
      field("role", &Agent::role, default_fn([] { return Role::User; })),
  };
};

namespace {

using namespace plexa::base;

TEST(Record, ExampleRoundTrip) {
  Agent a{"a1", "Helper", {"web"}, std::nullopt, Role::Assistant};
  std::string text = record::to_text(a);
  EXPECT_EQ(text, R"({"id":"a1","name":"Helper","tools":["web"],"model":null,"role":"assistant"})");
  auto back = record::from_text<Agent>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, a);
  auto v = record::from_value<Agent>(record::to_json_value(a));
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, a);
}

TEST(Record, ExampleErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"a","role":"boss"})",
       "unknown variant `boss`, expected one of `system`, `user`, `assistant` at line 1 column 23"},
      {R"([])", "invalid length 0, expected struct Agent with 5 elements at line 1 column 2"},
      {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
      {R"("x")", "invalid type: string \"x\", expected struct Agent at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = record::from_text<Agent>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
