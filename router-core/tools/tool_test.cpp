/*
 * Table-driven checks of the tool helpers: cutting long text, reading a string argument, routing
 * calls by name, and the risk and approval rules. Routing is tested with a fake provider whose
 * answers echo what reached it, so no real tool runs. Each row runs under a trace that names it in
 * a failure message.
 */
#include "tools/risk.hpp"
#include "tools/tool.hpp"
#include "tools/tool_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plexa::tools {
namespace {

// Must match the marker built by truncate_middle_of byte for byte, since the tables compare whole
// strings.
std::string marker(std::size_t omitted) {
  return "\n\u2026 [" + std::to_string(omitted) + " bytes omitted] \u2026\n";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

TEST(TruncateMiddle, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string e = "\xC3\xA9";  // é
  // With limit 10 the head gets 2*10/3 = 6 bytes and the tail 10/3 = 3, so 30 ASCII bytes lose 21.
  // With fifteen two-byte characters the tail would start at byte 27, inside a character, and
  // moves up to 28: one character is kept and 22 bytes go. With limit 8 on four three-byte
  // characters the head drops from 5 to 3 and the two tail bytes are both continuation bytes, so 9
  // of 12 bytes are omitted.
  const Case cases[] = {
      {"ascii", "abcdefghijklmnopqrstuvwxyz0123", 10, "abcdef" + marker(21) + "123"},
      {"exactly the limit", repeat("x", 10), 10, repeat("x", 10)},
      {"one byte over", repeat("x", 11), 10, "xxxxxx" + marker(2) + "xxx"},
      {"two-byte characters", repeat(e, 15), 10, repeat(e, 3) + marker(22) + e},
      {"limit zero", "abc", 0, marker(3)},
      {"empty text", "", 0, ""},
      {"three-byte characters, both ends move", "\u2026\u2026\u2026\u2026", 8,
       "\u2026" + marker(9)},
      {"three-byte characters on boundaries", "\u2026\u2026\u2026\u2026", 9,
       "\u2026\u2026" + marker(3) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_middle(c.text, c.limit), c.expected);
  }
}

TEST(TruncateMiddle, KeptBytesNeverExceedTheLimit) {
  // The piece has characters of one, two, three and four bytes, 10 bytes in all, so the text is
  // 500 bytes long.
  const std::string text = repeat("a\u00e9\u2026\U0001F600", 50);
  // Steps of 7 against a 10-byte pattern bring the cuts to different offsets inside the
  // characters. The limit stays below the text size, so a marker is expected on each pass.
  for (std::size_t limit = 0; limit < text.size(); limit += 7) {
    SCOPED_TRACE(limit);
    const std::string cut = truncate_middle(text, limit);
    const std::size_t open = cut.find("\n\u2026 [");
    // Stops here if there is no marker, because the offsets below would be computed from npos.
    ASSERT_NE(open, std::string::npos);
    const std::size_t close = cut.find(" bytes omitted] \u2026\n", open);
    // The 6 skips the opening of the marker in bytes: a newline, three for the ellipsis, a space
    // and the bracket.
    const std::size_t omitted = std::stoul(cut.substr(open + 6, close - open - 6));
    // The marker's length depends on the digits of its number, so it is rebuilt from the parsed
    // count before being subtracted.
    const std::size_t kept = cut.size() - (marker(omitted).size());
    EXPECT_LE(kept, limit);
    EXPECT_EQ(kept + omitted, text.size());
  }
}

TEST(StrArg, Table) {
  struct Case {
    const char* name;
    nlohmann::json input;
    std::optional<std::string> expected;
  };
  // An expected nullopt means the call must fail. The empty string must succeed, and the array
  // shows that a non-object input gives the same error as a missing key.
  const Case cases[] = {
      {"string", {{"path", "a.txt"}}, "a.txt"},
      {"empty string", {{"path", ""}}, ""},
      {"number", {{"path", 5}}, std::nullopt},
      {"null", {{"path", nullptr}}, std::nullopt},
      {"missing", {{"other", "x"}}, std::nullopt},
      {"array input", nlohmann::json::array({"path"}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = str_arg(c.input, "path");
    if (c.expected) {
      // ASSERT leaves the test on failure, so the value is not read from a failed result.
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), "missing string argument `path`");
    }
  }
}

// Answers with tag, tool name and input joined by colons, which shows both the provider that was
// reached and the arguments it received. The tag doubles as the description of each tool, so
// listings reveal their origin too.
class FakeProvider : public ToolProvider {
 public:
  FakeProvider(std::string tag, std::vector<std::string> names)
      : names_(std::move(names)), tag_(std::move(tag)) {}
  std::vector<ToolDef> definitions() const override {
    std::vector<ToolDef> defs;
    for (const auto& n : names_) defs.push_back({n, tag_, {{"type", "object"}}});
    return defs;
  }
  ToolOutput call(const std::string& name, const nlohmann::json& input,
                  std::stop_token) override {
    return ToolOutput::ok(tag_ + ":" + name + ":" + input.dump());
  }
  // Public so that a test can change the names after the provider was added to a set.
  std::vector<std::string> names_;

 private:
  std::string tag_;
};

TEST(ToolSet, DispatchesToTheFirstProviderByExactName) {
  auto first = std::make_shared<FakeProvider>("A", std::vector<std::string>{"search", "read_file"});
  auto second = std::make_shared<FakeProvider>("B", std::vector<std::string>{"search", "web_fetch"});
  ToolSet set;
  set.add(first);
  set.add(second);
  // Definitions are taken when a provider is added; later changes are unseen.
  first->names_.push_back("late");

  std::vector<std::string> listed;
  for (const ToolDef& d : set.definitions()) listed.push_back(d.description + "/" + d.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"A/search", "A/read_file", "B/search",
                                              "B/web_fetch"}));

  struct Case {
    const char* name;
    ToolOutput expected;
  };
  // Both providers offer search, and the A answer proves that the first one added wins. Read_File
  // differs from a listed name only in case, and late was added after the definitions were taken,
  // so both are unknown.
  const Case cases[] = {
      {"search", ToolOutput::ok("A:search:{\"q\":1}")},
      {"web_fetch", ToolOutput::ok("B:web_fetch:{\"q\":1}")},
      {"Read_File", ToolOutput::error("unknown tool Read_File")},
      {"late", ToolOutput::error("unknown tool late")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.call(c.name, {{"q", 1}}), c.expected);
  }
}

TEST(Risk, ClassesAndApproval) {
  struct Case {
    const char* tool;
    ToolRisk risk;
    // held under ask_all, ask_changes, ask_critical, auto
    std::array<bool, 4> held;
  };
  // The last rows pin the fallback: an unlisted name, a different case and an empty name are all
  // Critical.
  const Case cases[] = {
      {"read_file", ToolRisk::Read, {true, false, false, false}},
      {"list_files", ToolRisk::Read, {true, false, false, false}},
      {"search_files", ToolRisk::Read, {true, false, false, false}},
      {"web_search", ToolRisk::Read, {true, false, false, false}},
      {"web_fetch", ToolRisk::Read, {true, false, false, false}},
      {"list_routines", ToolRisk::Read, {true, false, false, false}},
      {"open_chunk", ToolRisk::Read, {false, false, false, false}},
      {"write_file", ToolRisk::Change, {true, true, false, false}},
      {"edit_file", ToolRisk::Change, {true, true, false, false}},
      {"create_document", ToolRisk::Change, {true, true, false, false}},
      {"create_spreadsheet", ToolRisk::Change, {true, true, false, false}},
      {"create_presentation", ToolRisk::Change, {true, true, false, false}},
      {"create_routine", ToolRisk::Change, {true, true, false, false}},
      {"run_command", ToolRisk::Critical, {true, true, true, false}},
      {"mytool__search", ToolRisk::Critical, {true, true, true, false}},
      {"Read_File", ToolRisk::Critical, {true, true, true, false}},
      {"", ToolRisk::Critical, {true, true, true, false}},
  };
  // The order must match the columns of held, since one index reads both.
  const ApprovalMode modes[] = {ApprovalMode::AskAll, ApprovalMode::AskChanges,
                                ApprovalMode::AskCritical, ApprovalMode::Auto};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(risk(c.tool), c.risk);
    for (int m = 0; m < 4; ++m) {
      SCOPED_TRACE(store::name(modes[m]));
      EXPECT_EQ(needs_approval(modes[m], c.tool), c.held[m]);
    }
  }
}

}  // namespace
}  // namespace plexa::tools
