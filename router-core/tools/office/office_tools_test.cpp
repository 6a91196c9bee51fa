/*
 * Calls the three office writers as an agent would, by tool name with JSON input, and checks both
 * the reply and what ends up on disk. The fixture builds a new OfficeTools for each test over the
 * workspace folder `ws`, which lies inside a larger test folder, so a test can also look beside
 * the workspace for a file that got out. Archives are not unpacked here: a file counts as a
 * package when it starts with the zip signature.
 */
#include "tools/office/office_tools.hpp"

#include "base/json_write.hpp"
#include "tools/office/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plexa::tools::office {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// OfficeTools has no default constructor, so it sits in an optional that stays empty until SetUp
// can hand it a workspace.
class OfficeToolsTest : public test::WorkspaceTest {
 protected:
  void SetUp() override {
    // Has to come first, since the next line dereferences local_.
    test::WorkspaceTest::SetUp();
    tools_.emplace(*local_);
  }
  ToolOutput call(const std::string& name, const json& input) { return tools_->call(name, input); }
  std::optional<OfficeTools> tools_;
};

TEST_F(OfficeToolsTest, DefinesThreeToolsWithSortedSchemas) {
  const std::vector<ToolDef> defs = tools_->definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0].name, "create_spreadsheet");
  EXPECT_EQ(defs[1].name, "create_document");
  EXPECT_EQ(defs[2].name, "create_presentation");
  // This piece of text and the one below hold an ellipsis and an en dash, so they also pin that
  // non-ASCII characters reach the description unchanged.
  EXPECT_NE(defs[0].description.find("\"https://…\"}. Formulas are calculated"), std::string::npos);
  EXPECT_NE(defs[2].description.find("about 3–6 bullets"), std::string::npos);
  // Comparing the whole text works because nlohmann::json keeps object keys sorted. Arrays keep
  // their own order, which is why `required` has path before markdown.
  EXPECT_EQ(base::json::to_text(defs[1].input_schema),
            "{\"properties\":{\"markdown\":{\"type\":\"string\"},\"page_numbers\":{\"description\":"
            "\"Page numbers in the footer (default true)\",\"type\":\"boolean\"},\"path\":{"
            "\"description\":\"e.g. \\\"proposal.docx\\\"\",\"type\":\"string\"},\"subtitle\":{"
            "\"type\":\"string\"},\"title\":{\"description\":\"Document title, shown at the top\","
            "\"type\":\"string\"}},\"required\":[\"path\",\"markdown\"],\"type\":\"object\"}");
  const json& sheet = defs[0].input_schema["properties"]["sheets"]["items"];
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["required"], json::array({"range"}));
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["properties"].size(), 10u);
  EXPECT_EQ(sheet["properties"]["formats"]["items"]["properties"]["fill"]["description"],
            "Background colour, \"#RRGGBB\"");
  EXPECT_EQ(sheet["properties"]["charts"]["items"]["properties"]["type"]["enum"].size(), 9u);
  EXPECT_EQ(sheet["properties"]["dropdowns"]["items"]["required"], json::array({"range", "options"}));
  EXPECT_FALSE(sheet.contains("required"));
  const json& slide = defs[2].input_schema["properties"]["slides"]["items"];
  EXPECT_EQ(slide["properties"].size(), 12u);
  // An empty `items` schema accepts any value, so the schema itself puts no limit on what a bullet
  // may be.
  EXPECT_EQ(slide["properties"]["bullets"], json({{"type", "array"}, {"items", json::object()}}));
  EXPECT_EQ(defs[2].input_schema["properties"]["theme"]["properties"]["accent"]["description"],
            "\"#RRGGBB\", default #305AFF");
}

TEST_F(OfficeToolsTest, CreatesThenOverwritesADocument) {
  // The path has no extension, so .docx is added. The word count leaves out the `#` mark: "Hi" and
  // "there" make 2.
  const json input = {{"path", "notes"}, {"markdown", "# Hi\n\nthere"}};
  EXPECT_EQ(call("create_document", input),
            ToolOutput::ok("Created notes.docx: about 2 words, 1 headings"));
  const std::string first = dir_.read("ws/notes.docx");
  EXPECT_EQ(first.substr(0, 2), "PK");
  // A foreign extension is replaced, not kept: notes.txt becomes notes.docx and so meets the file
  // made above. With no headings, the reply drops that part.
  EXPECT_EQ(call("create_document", {{"path", "notes.txt"}, {"markdown", "other text here"}}),
            ToolOutput::ok("Overwrote notes.docx: about 3 words"));
  EXPECT_NE(dir_.read("ws/notes.docx"), first);
  // The extension is matched without regard to case and kept as typed, so this is a second file
  // beside notes.docx and the reply says Created.
  EXPECT_EQ(call("create_document", {{"path", "Notes.DOCX"}, {"markdown", ""}}).text,
            "Created Notes.DOCX: about 0 words");
  // The folders a and b do not exist yet; the call makes them.
  EXPECT_EQ(call("create_document", {{"path", "a/b/notes.docx"}, {"markdown", "x"}}).text,
            "Created a/b/notes.docx: about 1 words");
  EXPECT_TRUE(fs::is_regular_file(ws_ / "a" / "b" / "notes.docx"));
}

TEST_F(OfficeToolsTest, FailuresAreOutputsAndWriteNothing) {
  // Each row breaks one rule and gives the full error text. Tool names are case-sensitive, a path
  // of the wrong JSON type is reported like a missing one, and an empty path gets the same message
  // as one that leaves the workspace.
  struct Case {
    const char* name;
    const char* tool;
    json input;
    std::string text;
  } cases[] = {
      {"unknown name", "Create_Document", json{{"path", "x.docx"}, {"markdown", "x"}},
       "unknown tool Create_Document"},
      {"path as number", "create_document", json{{"path", 3}, {"markdown", "x"}},
       "missing string argument `path`"},
      {"leaves the workspace", "create_document", json{{"path", "../x"}, {"markdown", "x"}},
       outside("../x")},
      {"empty path", "create_presentation", json{{"path", ""}, {"slides", json::array()}}, outside("")},
      {"no markdown", "create_document", json{{"path", "m.docx"}}, "missing string argument `markdown`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.tool, c.input), ToolOutput::error(c.text));
  }
  // An empty workspace also rules out a leftover temporary file, so these errors must come before
  // the writer creates one.
  EXPECT_TRUE(fs::is_empty(ws_));
  // Where "../x" would have landed once given its extension, one level above the workspace.
  EXPECT_FALSE(fs::exists(dir_ / "x.docx"));
}

TEST_F(OfficeToolsTest, PresentationPicturesResolveInsideTheWorkspace) {
  const ToolOutput made = call("create_presentation",
                               {{"path", "deck"}, {"slides", json::array({json{{"title", "Hello"}}})}});
  EXPECT_FALSE(made.is_error) << made.text;
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(made.text.rfind("Created deck.pptx: ", 0), 0u) << made.text;

  // The deck's own path is fine here; only the picture inside a slide points out of the workspace,
  // so pictures need the same check as the target.
  const ToolOutput escaped = call(
      "create_presentation",
      {{"path", "pic.pptx"},
       {"slides", json::array({json{{"layout", "image"}, {"title", "x"}, {"image", "../secret.png"}}})}});
  EXPECT_TRUE(escaped.is_error);
  EXPECT_NE(escaped.text.find(outside("../secret.png")), std::string::npos) << escaped.text;
  EXPECT_FALSE(fs::exists(ws_ / "pic.pptx"));
}

TEST_F(OfficeToolsTest, SpreadsheetWithoutSheetsIsAnError) {
  const ToolOutput out = call("create_spreadsheet", {{"path", "budget.xlsx"}});
  EXPECT_TRUE(out.is_error);
  // The wording of the error is left open; it must only not read like a success.
  EXPECT_NE(out.text.rfind("Created", 0), 0u);
  EXPECT_FALSE(fs::exists(ws_ / "budget.xlsx"));
}

// One input for each writer, each making a file of the given stem.
std::vector<std::pair<std::string, json>> one_of_each(const std::string& stem) {
  // nlohmann turns a brace list of pairs that start with a string into an object, so lists that
  // must stay arrays are spelled json::array. The sheet has one row of two cells, the second a
  // formula on the first.
  return {
      {"create_spreadsheet",
       {{"path", stem + ".xlsx"}, {"sheets", json::array({{{"rows", json::array({json::array({1, "=A1*2"})})}}})}}},
      {"create_document", {{"path", stem + ".docx"}, {"markdown", "# Hi"}}},
      {"create_presentation", {{"path", stem + ".pptx"}, {"slides", json::array({json{{"title", "Hi"}}})}}},
  };
}

using plexa::testing::ScopedTmpdir;

// The writers must not depend on TMPDIR, because their temporary file goes beside the target. The
// two cases are a path that does not exist and a path that is a plain file.
TEST_F(OfficeToolsTest, WritersWorkWhenTmpdirNamesNoFolder) {
  const std::pair<const char*, fs::path> cases[] = {
      {"missing", dir_ / "no-such-folder"},
      {"file", dir_.write("a-file", "")},
  };
  for (const auto& [name, tmpdir] : cases) {
    SCOPED_TRACE(name);
    ScopedTmpdir scoped(tmpdir);
    // The case name doubles as the file stem, so the second case creates new files instead of
    // overwriting those of the first.
    for (const auto& [tool, input] : one_of_each(name)) {
      SCOPED_TRACE(tool);
      const ToolOutput out = call(tool, input);
      EXPECT_FALSE(out.is_error) << out.text;
      EXPECT_EQ(dir_.read("ws/" + input["path"].get<std::string>()).substr(0, 2), "PK");
    }
  }
}

TEST_F(OfficeToolsTest, WrittenFilesHaveTheModeTheUmaskLeaves) {
  // The expected mode is 0666 with the umask's bits cleared, for example 0666 & ~022 = 0644.
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    // The umask belongs to the whole process, and the call that sets it returns the old one, kept
    // here to be put back after the case.
    const mode_t old = ::umask(c.umask);
    // to_string prints decimal, so umask 022 gives the stem "m18".
    for (const auto& [tool, input] : one_of_each("m" + std::to_string(c.umask))) {
      SCOPED_TRACE(tool);
      // Created, then overwritten.
      for (int i = 0; i < 2; ++i) {
        // The second pass replaces the file by renaming a new one over it, so its mode comes from
        // the umask again and not from the old file.
        const ToolOutput out = call(tool, input);
        EXPECT_FALSE(out.is_error) << out.text;
        struct stat st {};
        ASSERT_EQ(::stat((ws_ / input["path"].get<std::string>()).c_str(), &st), 0);
        // 07777 drops the file type bits and keeps the permissions with setuid, setgid and sticky.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
      }
    }
    ::umask(old);
  }
}

}  // namespace
}  // namespace plexa::tools::office
