/*
 * Name lookup and JSON reading of the small enumerations are checked here, down to the error
 * texts. Approval carries the full set of JSON cases, and the other enumerations get a few checks
 * each.
 */
#include "store/roles.hpp"
#include "store/test_support.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

TEST(Roles, NamesAreExact) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::string roles = "expected one of `system`, `user`, `assistant`, `tool`";
  // An empty error marks a name that must be accepted. The others show that case is not folded,
  // blanks are not trimmed and an empty name is an error rather than a default.
  const Case cases[] = {
      {"assistant", ""},
      {"Assistant", "unknown variant `Assistant`, " + roles},
      {" user", "unknown variant ` user`, " + roles},
      {"", "unknown variant ``, " + roles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = role_from_name(c.name);
    if (c.error.empty()) {
      // Asserting first stops the test before a failed result is dereferenced.
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(name(*r), c.name);
    } else {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  EXPECT_EQ(approval_mode_from_name("ASK_ALL").error().to_string(),
            "unknown variant `ASK_ALL`, expected one of `ask_all`, `ask_changes`, `ask_critical`, `auto`");
  EXPECT_EQ(approval_from_name("maybe").error().to_string(),
            "unknown variant `maybe`, expected one of `allow`, `always`, `deny`");
  EXPECT_EQ(search_provider_from_name("Auto").error().to_string(),
            "unknown variant `Auto`, expected one of `auto`, `duck_duck_go`, `ollama`, `tavily`, `brave`, `searxng`");
  // Brave is the fallback because the expected Auto is the enumeration's zero value; a failed
  // lookup then shows up.
  EXPECT_EQ(search_provider_from_name("duck_duck_go").value_or(SearchProvider::Brave), SearchProvider::Auto);
  EXPECT_EQ(name(SearchProvider::Auto), "auto");
  EXPECT_EQ(name(ApprovalMode::AskCritical), "ask_critical");
}

TEST(Roles, JsonFormsOfAnEnumeration) {
  // For null, a number, {} and a two-member object the text reader and the value reader fail with
  // different messages, so those cases give both. In {"deny":true} column 12 is the last letter of
  // true.
  const std::vector<test::ReadCase<Approval>> cases = {
      {"string", R"("deny")", "", Approval::Deny},
      {"unit map", R"({"deny":null})", "", Approval::Deny},
      {"map with a value", R"({"deny":true})", "invalid type: boolean `true`, expected unit at line 1 column 12"},
      {"unknown", R"("Allow")", "unknown variant `Allow`, expected one of `allow`, `always`, `deny` at line 1 column 7"},
      {"null", "null", "expected value at line 1 column 1", {}, "invalid type: null, expected string or map"},
      {"number", "1", "expected value at line 1 column 1", {}, "invalid type: integer `1`, expected string or map"},
      {"empty map", "{}", "expected value at line 1 column 2", {}, "invalid value: map, expected map with a single key"},
      {"two members", R"({"deny":null,"allow":null})", "expected value at line 1 column 12", {},
       "invalid value: map, expected map with a single key"},
  };
  // The writer adds the quotes itself, since name() returns the bare word.
  test::check_reads(cases, [](std::string_view t) { return approval_from_json(t); },
                    [](const nlohmann::json& v) { return approval_from_value(v); },
                    [](Approval a) { return "\"" + std::string(name(a)) + "\""; });
  // The retired name is accepted in JSON as well as in the plain lookup.
  EXPECT_EQ(search_provider_from_json(R"("duck_duck_go")").value_or(SearchProvider::Brave), SearchProvider::Auto);
  EXPECT_EQ(role_from_value(nlohmann::json("tool")).value_or(Role::User), Role::Tool);
  EXPECT_EQ(approval_mode_from_json(R"({"auto":null})").value_or(ApprovalMode::AskAll), ApprovalMode::Auto);
}

}  // namespace
}  // namespace plexa::store
