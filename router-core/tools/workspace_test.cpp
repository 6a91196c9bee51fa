/*
 * Exercises LocalTools against a real temporary folder tree full of symbolic links, checking which
 * written paths resolve to a place in the workspace and which are refused. The fixture builds the
 * tree afresh for each test, and the tests then call create, resolve and display_path on it.
 * Expected paths are built from the canonical workspace path, because resolve returns canonical
 * paths and the comparison is exact.
 */
#include "tools/local_tools.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace plexa::tools {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: create makes the bot folder and yields the canonical path that the links
    // below are built from.
    auto made = LocalTools::create(dir_ / "bot", true, true);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    tools_.emplace(std::move(made).take_value());
    ws_ = tools_->workspace();
    dir_.write("bot/real.txt", "inside");
    dir_.mkdir("bot/sub");
    // A sibling whose name merely starts with "bot": containment compares whole path components,
    // so "bot2" does not match "bot".
    dir_.write("bot2/x.txt", "sibling");
    dir_.write("outside/secret.txt", "secret");
    fs::create_symlink(ws_ / "real.txt", ws_ / "link_in_file");
    fs::create_symlink(ws_ / "sub", ws_ / "link_in_dir");
    fs::create_symlink(dir_ / "outside/secret.txt", ws_ / "link_out_file");
    fs::create_symlink(dir_ / "outside", ws_ / "link_out_dir");
    fs::create_symlink("../outside", ws_ / "rel_out");
    fs::create_symlink(dir_ / "outside/missing.txt", ws_ / "dangling_out");
    // The target would lie inside, yet resolve refuses it: the link itself exists, so it must
    // canonicalise, and that fails while its target is missing.
    fs::create_symlink(ws_ / "missing.txt", ws_ / "dangling_in");
    fs::create_symlink(ws_ / "loop", ws_ / "loop");
    fs::create_symlink(ws_, dir_ / "alias");
  }

  // The message quotes the path exactly as written, before trimming or normalising.
  std::string outside_message(const std::string& written) const {
    return written + " is outside this agent's workspace (" + ws_.string() +
           "). Ask the user to change the agent's workspace folder if you need it.";
  }

  testing::TempDir dir_;
  // Empty until SetUp has a successful result to move in.
  std::optional<LocalTools> tools_;
  fs::path ws_;
};

TEST_F(WorkspaceTest, WorkspaceIsCanonical) {
  fs::create_symlink(dir_.path(), dir_ / "parent_alias");
  auto via_link = LocalTools::create(dir_ / "parent_alias" / "bot", false, true);
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->workspace(), fs::canonical(dir_ / "bot"));
  EXPECT_FALSE(via_link->files());
  EXPECT_TRUE(via_link->terminal());

  auto fresh = LocalTools::create(dir_ / "new/deeper/agent", true, false);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fs::is_directory(dir_ / "new/deeper/agent"));
}

TEST_F(WorkspaceTest, CreateBelowAFileFails) {
  // real.txt is a regular file, so no folder can be made beneath it.
  const fs::path folder = dir_ / "bot/real.txt/agent";
  auto made = LocalTools::create(folder, true, true);
  ASSERT_FALSE(made.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's error text free.
  EXPECT_EQ(made.error().to_string().rfind("creating workspace " + folder.string() + ": ", 0), 0u)
      << made.error().to_string();
}

TEST_F(WorkspaceTest, ConfinementTable) {
  struct Case {
    const char* name;
    std::string written;
    std::optional<fs::path> inside;  // none: refused
  };
  // For "link_in_dir/new.txt", resolve sets aside the missing new.txt, canonicalises link_in_dir
  // to sub, then appends the name again, giving sub/new.txt. Dots are folded before any link is
  // followed, so "sub/../../bot/real.txt" leaves the workspace and comes back in as real.txt.
  const Case cases[] = {
      {"empty", "", ws_},
      {"blank", " \t ", ws_},
      {"padded name", " notes.txt ", ws_ / "notes.txt"},
      {"no-break space padding", "\u00a0notes.txt\u3000", ws_ / "notes.txt"},
      {"dot dot in the middle", "a/../b.txt", ws_ / "b.txt"},
      {"missing folders", "sub/new/deeper/file.txt", ws_ / "sub/new/deeper/file.txt"},
      {"up and back in", "sub/../../bot/real.txt", ws_ / "real.txt"},
      {"absolute inside", (ws_ / "real.txt").string(), ws_ / "real.txt"},
      {"absolute through an alias", (dir_ / "alias/real.txt").string(), ws_ / "real.txt"},
      {"absolute new file through an alias", (dir_ / "alias/new/f.txt").string(),
       ws_ / "new/f.txt"},
      {"link to a file inside", "link_in_file", ws_ / "real.txt"},
      {"through a folder link inside", "link_in_dir/new.txt", ws_ / "sub/new.txt"},
      {"parent", "..", std::nullopt},
      {"parent file", "../x", std::nullopt},
      {"sibling sharing the prefix", "../bot2/x.txt", std::nullopt},
      {"absolute sibling", (dir_ / "bot2/x.txt").string(), std::nullopt},
      {"root", "/", std::nullopt},
      {"system file", "/etc/passwd", std::nullopt},
      {"link to a file outside", "link_out_file", std::nullopt},
      {"through a folder link outside", "link_out_dir/secret.txt", std::nullopt},
      {"new file through a folder link outside", "link_out_dir/new/x.txt", std::nullopt},
      {"relative link outside", "rel_out/secret.txt", std::nullopt},
      {"dangling link outside", "dangling_out", std::nullopt},
      {"dangling link inside", "dangling_in", std::nullopt},
      {"below a dangling link", "dangling_out/x", std::nullopt},
      {"link loop", "loop", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tools_->resolve(c.written);
    if (c.inside) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, *c.inside);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().to_string(), outside_message(c.written));
    }
  }
  // resolve creates nothing
  EXPECT_FALSE(fs::exists(ws_ / "sub/new"));
  // The refused link_out_dir/new/x.txt case must not have made a folder through the link either.
  EXPECT_FALSE(fs::exists(dir_ / "outside/new"));
}

TEST_F(WorkspaceTest, DisplayPath) {
  struct Case {
    const char* name;
    fs::path path;
    std::string shown;
  };
  // The workspace itself has no components left to show, hence the empty string. A byte that is
  // not valid UTF-8 appears as a visible escape, so 0xff becomes the four characters \xff.
  const Case cases[] = {
      {"workspace", ws_, ""},
      {"below", ws_ / "docs" / "a.md", "docs/a.md"},
      {"outside", "/etc/hosts", "/etc/hosts"},
      {"sibling sharing the prefix", dir_ / "bot2/x.txt", (dir_ / "bot2/x.txt").string()},
      {"relative", fs::path("a") / "b.txt", "a/b.txt"},
      {"invalid UTF-8 name", ws_ / "\xff.txt", "\\xff.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools_->display_path(c.path), c.shown);
  }
}

}  // namespace
}  // namespace plexa::tools
