/*
 * Runs save_attachments against a real engine whose agents live in a temporary folder, and checks
 * both results: the text returned for the message and the files under the agent's uploads folder.
 * Cases are written as plain bytes and encoded on the way in, except where the base64 itself is
 * under test. The last test goes through Engine::send instead.
 */
#include "engine/attachments.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

// The agent is called "Tester", so its workspace is Agents/tester under the temporary folder; the
// paths written out in the tests depend on that name.
class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions opts;
    opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    engine_ = *Engine::open(dir_.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
    agent_ = store::default_agent();
    agent_.id = "a1";
    agent_.name = "Tester";
  }
  store::Attachment file(std::string name, std::string_view bytes) {
    return {std::move(name), base::base64_encode(bytes)};
  }
  base::Result<std::string> save(std::vector<store::Attachment> files) {
    return save_attachments(*engine_, agent_, files);
  }
  std::string uploads(const std::string& name) { return dir_.read("Agents/tester/uploads/" + name); }

  plexa::testing::TempDir dir_;
  std::shared_ptr<Engine> engine_;
  store::Agent agent_;
};

// The cases share one uploads folder, so their order matters: the nameless file takes "file", and
// "a/..", which falls back to the same name, becomes "file (1)". The size limit is inclusive:
// 100000 bytes are copied in, 100001 are only named. The byte 0x89 can't start a UTF-8 character,
// so img.png is only named too.
TEST_F(AttachmentsTest, InlinesSmallTextAndNamesEverythingElse) {
  const std::string at_limit(kInlineAttachmentBytes, 'a');
  const std::string over_limit(kInlineAttachmentBytes + 1, 'a');
  struct Case {
    const char* name;
    std::string file_name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"text", "a.txt", "hello", "\n\n<file path=\"uploads/a.txt\">\nhello\n</file>"},
      {"empty file", "e.txt", "", "\n\n<file path=\"uploads/e.txt\">\n\n</file>"},
      {"at the limit", "big.txt", at_limit, "\n\n<file path=\"uploads/big.txt\">\n" + at_limit + "\n</file>"},
      {"over the limit", "bigger.txt", over_limit, "\n\n[file: uploads/bigger.txt \u00b7 100001 bytes]"},
      {"zero byte", "z.txt", std::string("a\0b", 3), "\n\n[file: uploads/z.txt \u00b7 3 bytes]"},
      {"not UTF-8", "img.png", "\x89PNG", "\n\n[file: uploads/img.png \u00b7 4 bytes]"},
      {"folders dropped", "../../etc/passwd", "x", "\n\n<file path=\"uploads/passwd\">\nx\n</file>"},
      {"no name", "", "x", "\n\n<file path=\"uploads/file\">\nx\n</file>"},
      {"name ends in ..", "a/..", "x", "\n\n<file path=\"uploads/file (1)\">\nx\n</file>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = save({file(c.file_name, c.bytes)});
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, c.expected);
  }
  EXPECT_EQ(uploads("passwd"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "etc"));
}

// Each save tries the plain name first and then counts up: the third report.txt finds both the
// plain name and (1) taken and gets (2).
TEST_F(AttachmentsTest, TakenNamesGetTheNextFreeNumber) {
  auto text = save({file("report.txt", "1"), file("report.txt", "2"), file("report.txt", "3"), file("notes", "a"),
                    file("notes", "b")});
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(uploads("report.txt"), "1");
  EXPECT_EQ(uploads("report (1).txt"), "2");
  EXPECT_EQ(uploads("report (2).txt"), "3");
  EXPECT_EQ(uploads("notes (1)"), "b");
  EXPECT_EQ(text->find("\n\n<file path=\"uploads/report.txt\">"), 0u) << "blocks in the order sent";
}

// Exclusive creation treats a link as a taken name even when its target is missing, so the save
// moves on to "a (1).txt".
TEST_F(AttachmentsTest, AFileIsNeverWrittenThroughALink) {
  dir_.mkdir("Agents/tester/uploads");
  std::filesystem::create_symlink(dir_.path() / "outside.txt", dir_.path() / "Agents/tester/uploads/a.txt");
  auto text = save({file("a.txt", "new")});
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, "\n\n<file path=\"uploads/a (1).txt\">\nnew\n</file>");
  // exists follows links, so false here means the link's target was never created.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside.txt"));
}

TEST_F(AttachmentsTest, ALinkedUploadsFolderIsRefused) {
  dir_.mkdir("outside");
  dir_.mkdir("Agents/tester/docs");
  struct Case {
    const char* name;
    std::filesystem::path target;
  } cases[] = {{"a link out of the workspace", dir_.path() / "outside"},
               {"a link to a folder inside", dir_.path() / "Agents/tester/docs"},
               {"a dangling link", dir_.path() / "gone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = dir_.path() / "Agents/tester/uploads";
    // Removes the link of the previous round and not its target; in the first round there is
    // nothing to remove, which isn't an error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.target, link);
    auto text = save({file("a.txt", "new")});
    ASSERT_FALSE(text.ok());
    // The message holds the canonical workspace path, which differs from dir_.path() when the
    // temporary folder is itself reached through a link.
    EXPECT_EQ(text.error().to_string(),
              "the uploads folder " + std::filesystem::canonical(dir_.path() / "Agents/tester").string() +
                  "/uploads is a link; attachments are saved only into a real folder inside the workspace");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "outside"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "Agents/tester/docs"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "gone"));
  }
}

TEST_F(AttachmentsTest, BadBase64StopsTheWholeCall) {
  // Missing padding, two characters of the URL-safe alphabet and a trailing line break: the
  // decoder must accept none of them.
  for (const char* data : {"aGk", "aGk-", "a_k=", "aGk=\n"}) {
    SCOPED_TRACE(data);
    auto text = save({file("ok.txt", "kept"), store::Attachment{"bad.txt", data}});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().to_string().rfind("attachment isn't valid base64: ", 0), 0u) << text.error().to_string();
  }
  // Every round saves its ok.txt before the bad file fails, so later rounds make numbered copies
  // and this reads the first one.
  EXPECT_EQ(uploads("ok.txt"), "kept") << "files written before the failure stay";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Agents/tester/uploads/bad.txt"));
}

// The chat names agent "gone", which isn't stored, so send has to fall back to the default agent's
// workspace.
TEST_F(AttachmentsTest, AChatWithoutAStoredAgentSavesIntoTheDefaultWorkspace) {
  ASSERT_TRUE(engine_->with_store([](store::Store& s) { return s.create_chat("c9", "New task", "gone").ok(); }));
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>(512);
  rx.reset();  // nobody listens; the files are saved before the turn
  (void)engine_->send("c9", "see file", {}, {file("a.txt", "x")}, std::nullopt, std::move(tx));
  const auto folder = engine_->agent_workspace(store::default_agent());
  EXPECT_TRUE(std::filesystem::exists(folder / "uploads" / "a.txt"));
}

}  // namespace
}  // namespace plexa::engine
