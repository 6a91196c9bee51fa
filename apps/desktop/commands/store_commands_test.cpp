// Chats, agents, routines, connections and workspace files through the
// dispatcher.

#include <sys/stat.h>

#include "base/base64.hpp"
#include "commands/commands_test_support.hpp"

namespace plexa::commands::test {
namespace {

// Drives the store-backed commands the way the page does, by name and JSON arguments, and checks
// both the answer text and what it left behind in the engine, the secret store, the opener or the
// folder on disk. An answer is "ok:" followed by JSON or "err:" followed by a message; this helper
// cuts off the three-character prefix and parses the rest. After an error it records a failure and
// gives back a null value, so the test goes on to its next check. The tests build on the fixture's
// chat c1, its agents default and a1, and its provider p.
nlohmann::json answer(const std::string& result) {
  EXPECT_EQ(result.rfind("ok:", 0), 0u) << result;
  return result.rfind("ok:", 0) == 0 ? nlohmann::json::parse(result.substr(3)) : nlohmann::json();
}

TEST_F(CommandsTest, ChatsAreCreatedListedRenamedAndDeleted) {
  // The first 47 characters end just before the timestamp, which differs from run to run. The
  // comparison also pins the order of the keys.
  EXPECT_EQ(call("chats").substr(0, 47), "ok:[{\"id\":\"c1\",\"title\":\"New task\",\"updated_at\":");
  auto first = answer(call("new_chat")).get<std::string>();
  // A null agent is accepted just as a missing one is, and the chat goes to the default agent.
  auto second = answer(call("new_chat", {{"agentId", nullptr}})).get<std::string>();
  for (const auto& id : {first, second}) {
    ASSERT_GT(id.size(), 1u);
    EXPECT_EQ(id[0], 'c');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  }
  // The ids are compared as numbers after the leading letter, because a text comparison would go
  // wrong once the number of hex digits differs.
  EXPECT_LT(std::stoull(first.substr(1), nullptr, 16), std::stoull(second.substr(1), nullptr, 16));

  auto chats = answer(call("chats"));
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0]["id"], second) << "newest first";
  EXPECT_EQ(chats[0]["title"], "New task");
  EXPECT_EQ(chats[0]["agent_id"], "default");
  EXPECT_EQ(chats[0]["preview"], nullptr);

  // An empty title is stored as given; it doesn't fall back to the title of a new chat.
  EXPECT_EQ(call("rename_chat", {{"chatId", first}, {"title", ""}}), "ok:null");
  EXPECT_EQ(call("set_chat_approval", {{"chatId", first}, {"mode", "auto"}}), "ok:null");
  chats = answer(call("chats"));
  EXPECT_EQ(chats[1]["id"], first) << "a rename keeps the chat's place";
  EXPECT_EQ(chats[1]["title"], "");
  EXPECT_EQ(chats[1]["approval_mode"], "auto");
  // Leaving out the mode clears the chat's own setting, so it reads as null again.
  EXPECT_EQ(call("set_chat_approval", {{"chatId", first}}), "ok:null");
  EXPECT_EQ(answer(call("chats"))[1]["approval_mode"], nullptr);

  EXPECT_EQ(call("delete_chat", {{"chatId", first}}), "ok:null");
  // Deleting a chat that is already gone still succeeds. The second new chat and c1 remain, which
  // gives the two below.
  EXPECT_EQ(call("delete_chat", {{"chatId", first}}), "ok:null");
  EXPECT_EQ(answer(call("chats")).size(), 2u);
}

TEST_F(CommandsTest, MessagesAndChunksAnswerTheStoredRecords) {
  ASSERT_TRUE(engine_().with_store([](store::Store& s) {
    return s.add_message("c1", store::Role::User, "hi", {"aW1n"}, std::nullopt, std::nullopt, {}).ok() &&
           s.add_message("c1", store::Role::Assistant, "hello", {}, std::string("p/big"), std::nullopt, {}).ok() &&
           s.add_chunk("c1", 1, 2, 2, "Greeting", "They said hello.").ok();
  }));
  auto msgs = answer(call("messages", {{"chatId", "c1"}}));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["images"], nlohmann::json::array({"aW1n"}));
  EXPECT_EQ(msgs[1]["model"], "p/big");
  // Skips the "ok:" prefix and checks that the id is the first key of a record.
  EXPECT_EQ(call("messages", {{"chatId", "c1"}}).substr(3, 7), "[{\"id\":");
  auto chunks = answer(call("chunks", {{"chatId", "c1"}}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]["title"], "Greeting");

  // One unreadable row fails the whole list.
  ASSERT_TRUE(engine_().with_store([](store::Store& s) {
    // Goes straight to the table to put in a route that can't be parsed. The condition touches
    // just the assistant's row, so the user's row stays readable and the call must fail all the
    // same.
    auto st = s.connection().prepare("UPDATE messages SET route = 'not json' WHERE role = 'assistant'");
    return st.ok() && st->step().ok();
  }));
  EXPECT_EQ(call("messages", {{"chatId", "c1"}}).rfind("err:", 0), 0u);
}

TEST_F(CommandsTest, SaveAgentFillsWhatANewAgentLacks) {
  // The name becomes the folder name in lower case, with the space and the " #" each turned into
  // one hyphen. In the tool list a repeat is dropped just when it directly follows its twin:
  // files, files, web, files becomes files, web, files.
  auto saved = answer(call("save_agent", {{"agent", {{"name", "Research Team #2"}, {"tools", {"files", "files", "web", "files"}}}}}));
  const std::string id = saved["id"];
  EXPECT_EQ(id[0], 'a');
  // The bound tells milliseconds from seconds: a clock in seconds stands near 1.7 billion and
  // would fail here.
  EXPECT_GT(saved["created_at"].get<std::int64_t>(), 1'600'000'000'000);
  EXPECT_EQ(saved["workspace"], (dir_.path() / "Agents" / "research-team-2").string());
  EXPECT_EQ(saved["tools"], nlohmann::json::array({"files", "web", "files"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Agents" / "research-team-2")) << "the folder is made later";

  auto again = saved;
  // A zero is sent on purpose, to show that the stored time wins over the one in the request.
  again["created_at"] = 0;
  again["name"] = "  Renamed  ";
  auto resaved = answer(call("save_agent", {{"agent", again}}));
  EXPECT_EQ(resaved["created_at"], saved["created_at"]) << "a stored agent keeps its creation time";
  EXPECT_EQ(resaved["name"], "  Renamed  ");
  EXPECT_EQ(resaved["workspace"], saved["workspace"]) << "the folder stays put on rename";

  // This name has no letter or digit to build a folder name from, so the id is used for the folder
  // instead.
  auto fresh = answer(call("save_agent", {{"agent", {{"id", "mine"}, {"name", "!!!"}}}}));
  EXPECT_EQ(fresh["created_at"], 0) << "a new id keeps what it was sent with";
  EXPECT_EQ(fresh["workspace"], (dir_.path() / "Agents" / "mine").string());

  auto list = answer(call("agents"));
  // The fixture's two agents and the two saved here; saving the first one again added no entry.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], "default");
  EXPECT_EQ(list[1]["id"], "mine") << "ordered by creation time, then id";
}

TEST_F(CommandsTest, DeleteAgentMovesChatsAndDropsRoutines) {
  nlohmann::json routine = {{"agent_id", "a1"}, {"name", "Daily"}, {"prompt", "report"},
                            {"schedule", {{"kind", "interval"}, {"minutes", 60}}}};
  auto saved = answer(call("save_routine", {{"routine", routine}}));
  EXPECT_EQ(saved["id"].get<std::string>()[0], 'r');
  EXPECT_EQ(answer(call("routines", {{"agentId", "a1"}})).size(), 1u);
  // Chat c1 belongs to a1. The checks below expect it to survive under the default agent, while
  // the routine goes with its agent.
  EXPECT_EQ(call("delete_agent", {{"id", "a1"}}), "ok:null");
  EXPECT_EQ(answer(call("routines")).size(), 0u);
  auto chats = answer(call("chats"));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["agent_id"], "default");
  EXPECT_EQ(answer(call("agents")).size(), 1u);
}

TEST_F(CommandsTest, RunRoutineAnswersItsChatAndRunsUnattended) {
  model_->script("big", Scripted{{StreamEvent::delta("report done")}});
  // The routine names no model, so this preference steers its run to the model that has a scripted
  // reply.
  ASSERT_TRUE(engine_().update_settings([] {
    store::Settings s;
    s.category_preferences[store::Category::General] = {"p/big"};
    return s;
  }()).ok());
  // A disabled routine has no next run, yet it can still be started by hand below.
  nlohmann::json routine = {{"agent_id", "a1"}, {"name", "Morning"}, {"prompt", "report"},
                            {"schedule", {{"kind", "daily"}, {"time", "08:00"}}}, {"enabled", false}};
  auto saved = answer(call("save_routine", {{"routine", routine}}));
  EXPECT_EQ(saved["next_run"], nullptr);
  // The answer is the chat's id and arrives without waiting for the run's outcome, which is why
  // the loop below has to poll.
  auto chat = answer(call("run_routine", {{"id", saved["id"]}})).get<std::string>();
  EXPECT_EQ(chat[0], 'c');
  // Waits up to about four seconds, 400 rounds of 10 ms, for a status. If none comes, the loop
  // just ends and the status check after it fails.
  for (int i = 0; i < 400; ++i) {
    auto list = answer(call("routines"));
    if (!list.empty() && !list[0]["last_status"].is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto list = answer(call("routines"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["chat_id"], chat);
  EXPECT_FALSE(list[0]["last_status"].is_null());
  auto chats = answer(call("chats"));
  // Finds the chat by its id, so the test doesn't depend on the order of the list.
  bool titled = false;
  for (const auto& c : chats) titled |= c["id"] == chat && c["title"] == "Morning";
  EXPECT_TRUE(titled);
}

TEST_F(CommandsTest, ConnectionsAnswerStatusModelsAndNoKeys) {
  store::Settings st;
  // Models are named as provider id, slash, model. The entry is in place before the provider is
  // saved, and it still has to show up as a disabled model below.
  st.disabled_models = {"p/mid"};
  ASSERT_TRUE(engine_().update_settings(st).ok());
  // The fixture already has a provider with this id, so this save replaces it. That is why the
  // list below has two entries and not three.
  nlohmann::json cfg = {{"kind", "open_ai_compat"}, {"id", "p"}, {"label", "P"},
                        {"base_url", "http://127.0.0.1:9"}, {"api_key", "sk-secret"}};
  EXPECT_EQ(call("add_provider", {{"cfg", cfg}}), "ok:null");
  // The key is filed in the secret store under the provider's id.
  EXPECT_EQ(secrets_->get("p"), "sk-secret");
  // The binary doesn't exist, and the save is accepted all the same.
  nlohmann::json cli = {{"kind", "cli_agent"}, {"id", "cli-codex"}, {"label", "Codex"}, {"agent", "codex"},
                        {"binary", "/nonexistent/codex"}};
  EXPECT_EQ(call("add_provider", {{"cfg", cli}}), "ok:null");

  // The raw text is kept and searched before parsing, so the key would be found in whatever field
  // it turned up.
  const std::string text = call("connections");
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << "no key ever reaches the page";
  auto list = answer(text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(text.substr(3, 11), "[{\"config\":");
  EXPECT_EQ(list[0]["config"]["id"], "p");
  // The page learns that a key exists from has_secret, while the key's own field stays null.
  EXPECT_EQ(list[0]["config"]["api_key"], nullptr);
  EXPECT_EQ(list[0]["has_secret"], true);
  EXPECT_EQ(list[0]["status"]["online"], true);
  ASSERT_EQ(list[0]["models"].size(), 2u);
  EXPECT_EQ(list[0]["models"][0]["enabled"], true);
  EXPECT_EQ(list[0]["models"][1]["enabled"], false);
  EXPECT_EQ(list[0]["note"], nullptr);
  EXPECT_EQ(list[1]["note"], "Runs in an empty sandbox folder. This CLI can't fully disable its own tools.");
  EXPECT_EQ(list[1]["has_secret"], false);

  // Removing the provider also removes its stored key.
  EXPECT_EQ(call("remove_provider", {{"id", "p"}}), "ok:null");
  EXPECT_EQ(secrets_->get("p"), std::nullopt);
  EXPECT_EQ(answer(call("connections")).size(), 1u);
  EXPECT_EQ(engine_().settings().disabled_models.count("p/mid"), 1u) << "settings keep their mentions";
}

TEST_F(CommandsTest, RescanAddsOnlyWhatIsNew) {
  // Detection is replaced by a function that reports the same agent each time. The first scan adds
  // it and answers 1; the second finds its id known and answers 0.
  store::ProviderConfig agent;
  agent.config = store::ProviderConfig::CliAgent{"cli-claude", "Claude Code", store::CliAgentKind::ClaudeCode, "/x/claude"};
  state_->local.detect_agents = [agent] { return std::vector<store::ProviderConfig>{agent}; };
  EXPECT_EQ(call("rescan"), "ok:1");
  EXPECT_EQ(call("rescan"), "ok:0");
  auto ids = engine_().configs();
  // The fixture's provider and the new agent, which was appended last.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.back().id(), "cli-claude");
}

TEST_F(CommandsTest, WorkspaceFilesAreReadAndOpenedSafely) {
  const auto ws = dir_.path() / "Agents" / "tester";
  dir_.write("Agents/tester/notes/plan.md", "the plan");
  dir_.write("Agents/tester/empty.txt", "");
  dir_.write("Agents/tester/report.docx", "PK");
  // Written as an ordinary text file, so its first line has to give it away as a script, not its
  // extension.
  dir_.write("Agents/tester/run.txt", "#!/bin/sh\necho hi\n");
  dir_.write("Agents/tester/app.desktop", "[Desktop Entry]\n");
  auto exe = dir_.write_executable("Agents/tester/tool", "binary");

  // The content travels as base64, and the name is the last part of the path without its folder.
  EXPECT_EQ(call("workspace_file", {{"agentId", "a1"}, {"path", "notes/plan.md"}}),
            "ok:{\"data\":\"" + base::base64_encode("the plan") + "\",\"name\":\"plan.md\"}");
  // An empty file is a valid result with empty data, not an error.
  EXPECT_EQ(call("workspace_file", {{"agentId", "a1"}, {"path", "empty.txt"}}), "ok:{\"data\":\"\",\"name\":\"empty.txt\"}");
  EXPECT_EQ(call("workspace_file", {{"agentId", "a1"}, {"path", "notes/gone.md"}}),
            "err:reading notes/gone.md: No such file or directory (os error 2)");
  // Two steps up from the agent's folder leads out of it, so the path is refused. The message
  // names the resolved folder, hence the canonical path in the expected text.
  const std::string outside = call("workspace_file", {{"agentId", "a1"}, {"path", "../../x"}});
  EXPECT_EQ(outside, "err:../../x is outside this agent's workspace (" + std::filesystem::canonical(ws).string() +
                         "). Ask the user to change the agent's workspace folder if you need it.");

  const std::string canon = std::filesystem::canonical(ws).string();
  struct Case {
    const char* path;
    std::string answer;
    // Holds the path the opener should receive; empty when it must not be called at all.
    std::optional<std::string> opened;
  } cases[] = {
      {"report.docx", "ok:null", canon + "/report.docx"},
      {"notes", "ok:null", canon + "/notes"},
      {"tool", "ok:null", canon},          // executable: shown in its folder
      {"run.txt", "ok:null", canon},       // a script by its first line
      {"app.desktop", "ok:null", canon},   // a launcher
      {"missing.pdf", "err:" + canon + "/missing.pdf doesn't exist", std::nullopt},
      {"../x", "err:../x is outside this agent's workspace (" + canon +
                   "). Ask the user to change the agent's workspace folder if you need it.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The opener's list grows from case to case, so each case compares with the length before its
    // own call.
    const auto before = opener_->opened().size();
    EXPECT_EQ(call("open_workspace_file", {{"agentId", "a1"}, {"path", c.path}}), c.answer);
    auto opened = opener_->opened();
    if (c.opened) {
      // Must be fatal: with no entry in the list, the call to back() below would be undefined.
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), *c.opened);
    } else {
      EXPECT_EQ(opened.size(), before) << "nothing is opened";
    }
  }
  // A failure of the opener itself reaches the page, with the opener's text at the end of the
  // message.
  opener_->fail_with = "no handler";
  EXPECT_EQ(call("open_workspace_file", {{"agentId", "a1"}, {"path", "report.docx"}}),
            "err:couldn't open " + canon + "/report.docx: no handler");
  (void)exe;

  // An agent whose folder does not exist yet gets it, then the read fails.
  const auto fresh = dir_.path() / "elsewhere" / "ws";
  // Neither the folder nor its parent exists, so the parent has to be created along with it.
  ASSERT_EQ(call("save_agent", {{"agent", {{"id", "b1"}, {"name", "B"}, {"workspace", fresh.string()}}}}).rfind("ok:", 0), 0u);
  EXPECT_EQ(call("workspace_file", {{"agentId", "b1"}, {"path", "x.md"}}),
            "err:reading x.md: No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
}

}  // namespace
}  // namespace plexa::commands::test
