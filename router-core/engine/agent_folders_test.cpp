/*
 * Checks the three rules that place agents on disk: the folder name made from a name, the root
 * taken from the environment, and the workspace of one agent. The environment cases change
 * variables step by step through a guard, so each expectation depends on the settings made above
 * it.
 */
#include "engine/agent_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace plexa::engine {
namespace {

// Sets or unsets environment variables for one test and restores them.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv runs, since the pointer from getenv may not outlive
    // the change.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    // Newest first, so a variable set several times ends at its oldest saved value: HOME goes back
    // through "" and "/home/u" to what it was before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AgentFolders, FolderNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"  Research Bot 2 ", "research-bot-2"},
      {"Élodie Ørsted", "Élodie-Ørsted"},  // only ASCII capitals are lowered
      {"a--b", "a-b"},
      {"!!! ...", "a1"},                   // nothing left: the fallback
      {"data/../etc", "data-etc"},
      {"日本語 ٣", "日本語-٣"},
      {"x\ty\u00A0z", "x-y-z"},
      {"", "a1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_folder_name(c.name, "a1"), c.want);
  }
  EXPECT_EQ(agent_folder_name("???", "plugin"), "plugin");
}

TEST(AgentFolders, RootFromEnvironment) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  EXPECT_EQ(agents_root(), std::filesystem::path("/home/u/Agents"));
  // Empty still counts as set: the root becomes the relative path "Agents" and the later choices
  // aren't consulted.
  env.set("HOME", "");
  EXPECT_EQ(agents_root(), std::filesystem::path("Agents"));
  env.set("HOME", std::nullopt);
  env.set("USERPROFILE", "/profile");
  EXPECT_EQ(agents_root(), std::filesystem::path("/profile/Agents"));
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(agents_root(), std::filesystem::temp_directory_path() / "agents");
  // temp_directory_path fails when TMPDIR names no folder, and the root then falls back to /tmp.
  env.set("TMPDIR", "/no/such/folder");
  EXPECT_EQ(agents_root(), std::filesystem::path("/tmp/agents"));
}

TEST(AgentFolders, AgentWorkspace) {
  EnvGuard env;
  env.set("HOME", "/home/u");
  store::Agent a;
  a.id = "a17";
  a.name = "Research Bot";
  EXPECT_EQ(agent_workspace("/root/Agents", a), std::filesystem::path("/root/Agents/research-bot"));
  a.workspace = "   ";
  EXPECT_EQ(agent_workspace("/root/Agents", a), std::filesystem::path("/root/Agents/research-bot"));
  // No letter or digit is left in the name, so the id a17 names the folder.
  a.name = "***";
  EXPECT_EQ(agent_workspace("/root/Agents", a), std::filesystem::path("/root/Agents/a17"));
  a.workspace = " ~/notes ";
  EXPECT_EQ(agent_workspace("/root/Agents", a), std::filesystem::path("/home/u/notes"));
  a.workspace = "/srv/work";
  EXPECT_EQ(agent_workspace("/root/Agents", a), std::filesystem::path("/srv/work"));
  env.set("HOME", std::nullopt);
  a.workspace = "~/notes";
  EXPECT_EQ(agent_workspace("/root/Agents", a), std::filesystem::path("~/notes"));
}

}  // namespace
}  // namespace plexa::engine
