// The frame around every command: names, argument errors and answers.

#include "commands/command_table.hpp"
#include "commands/commands_test_support.hpp"

namespace plexa::commands::test {
namespace {

// Sends commands by name through the fixture's `call` and compares the answer as one text: "ok:"
// followed by the JSON result, or "err:" followed by the error text. The first test walks a table
// of single calls; the others cover the list of names, links, settings with the meta facts, and
// the route preview. Where an answer alone proves too little, a test also looks at the stream
// list, the recorded opener, the secrets or the store. The calls within one test share one
// fixture, so what an earlier call saves is still there for a later one.
TEST_F(CommandsTest, AnswersAndArgumentErrors) {
  const std::string ws = (dir_.path() / "Agents").string();
  struct Case {
    const char* name;
    const char* command;
    // An args of `{}` is JSON null, not an empty object. "missing key" and "routines without
    // agentId" therefore also show that null arguments are read as having no keys; the array row
    // shows the same for a payload of another type.
    nlohmann::json args;
    // Compared in full, so the wording of an error is part of what is tested. "send " keeps its
    // blank and gives two spaces before "not found". 4294967296 is one more than the largest u32,
    // 4294967295, so it is refused by value, while the text "7" is refused by type.
    std::string expected;
  } cases[] = {
      {"unknown name", "nope", {}, "err:Command nope not found"},
      {"case differs", "Send", {}, "err:Command Send not found"},
      {"trailing blank", "send ", {}, "err:Command send  not found"},
      {"missing key", "messages", {}, "err:invalid args `chatId` for command `messages`: command messages missing required key chatId"},
      {"payload not an object", "messages", nlohmann::json::array(), "err:invalid args `chatId` for command `messages`: command messages missing required key chatId"},
      {"stream id as text", "cancel_stream", {{"streamId", "7"}}, "err:invalid args `streamId` for command `cancel_stream`: invalid type: string \"7\", expected u32"},
      {"negative stream id", "cancel_stream", {{"streamId", -1}}, "err:invalid args `streamId` for command `cancel_stream`: invalid value: integer `-1`, expected u32"},
      {"stream id too big", "cancel_stream", {{"streamId", 4294967296LL}}, "err:invalid args `streamId` for command `cancel_stream`: invalid value: integer `4294967296`, expected u32"},
      {"cancel of an unknown stream", "cancel_stream", {{"streamId", 7}}, "ok:null"},
      {"null for a required text", "delete_chat", {{"chatId", nullptr}}, "err:invalid args `chatId` for command `delete_chat`: invalid type: null, expected a string"},
      {"no result", "delete_chat", {{"chatId", "nope"}}, "ok:null"},
      {"rename of an unknown chat", "rename_chat", {{"chatId", "nope"}, {"title", ""}}, "ok:null"},
      {"first bad argument wins", "rename_chat", {{"title", 5}}, "err:invalid args `chatId` for command `rename_chat`: command rename_chat missing required key chatId"},
      {"routines without agentId", "routines", {}, "ok:[]"},
      {"routines with agentId null", "routines", {{"agentId", nullptr}}, "ok:[]"},
      {"messages of an unknown chat", "messages", {{"chatId", "nope"}}, "ok:[]"},
      {"chunks of an unknown chat", "chunks", {{"chatId", "nope"}}, "ok:[]"},
      {"channel reference malformed", "send", {{"streamId", 1}, {"chatId", "c1"}, {"content", "hi"}, {"images", nlohmann::json::array()}, {"files", nlohmann::json::array()}, {"onEvent", "channel:1"}}, "err:invalid channel value `channel:1`, expected a string in the `__CHANNEL__:ID` format"},
      {"channel not a text", "send", {{"streamId", 1}, {"chatId", "c1"}, {"content", "hi"}, {"images", nlohmann::json::array()}, {"files", nlohmann::json::array()}, {"onEvent", 5}}, "err:invalid args `onEvent` for command `send`: invalid type: integer `5`, expected a string"},
      {"send without images", "send", {{"streamId", 1}, {"chatId", "c1"}, {"content", "hi"}, {"onEvent", "__CHANNEL__:1"}}, "err:invalid args `images` for command `send`: command send missing required key images"},
      {"attachment without data", "send", {{"streamId", 1}, {"chatId", "c1"}, {"content", "hi"}, {"images", nlohmann::json::array()}, {"files", {{{"name", "a.txt"}}}}, {"onEvent", "__CHANNEL__:1"}}, "err:invalid args `files` for command `send`: missing field `data`"},
      {"rerun with a model that is no model", "rerun", {{"streamId", 1}, {"chatId", "c1"}, {"model", 5}, {"onEvent", "__CHANNEL__:1"}}, "err:invalid args `model` for command `rerun`: invalid type: integer `5`, expected struct ModelRef"},
      {"approval not pending", "approve", {{"callId", "x"}, {"decision", "allow"}}, "err:this approval is no longer pending"},
      {"approval word unknown", "approve", {{"callId", "x"}, {"decision", "maybe"}}, "err:invalid args `decision` for command `approve`: unknown variant `maybe`, expected one of `allow`, `always`, `deny`"},
      {"approval mode unknown", "set_chat_approval", {{"chatId", "c1"}, {"mode", "never"}}, "err:invalid args `mode` for command `set_chat_approval`: unknown variant `never`, expected one of `ask_all`, `ask_changes`, `ask_critical`, `auto`"},
      {"approval mode cleared", "set_chat_approval", {{"chatId", "c1"}, {"mode", nullptr}}, "ok:null"},
      {"unknown agent for a chat", "new_chat", {{"agentId", "ghost"}}, "err:unknown agent ghost"},
      {"empty agent id", "new_chat", {{"agentId", ""}}, "err:unknown agent "},
      {"blank agent name", "save_agent", {{"agent", {{"name", "   "}}}}, "err:an agent needs a name"},
      {"agent without a name", "save_agent", {{"agent", nlohmann::json::object()}}, "err:invalid args `agent` for command `save_agent`: missing field `name`"},
      {"default agent stays", "delete_agent", {{"id", "default"}}, "err:the default agent can't be deleted"},
      {"unknown agent deleted", "delete_agent", {{"id", "ghost"}}, "ok:null"},
      {"unknown routine", "run_routine", {{"id", "r1"}}, "err:unknown routine"},
      {"unknown routine deleted", "delete_routine", {{"id", "r1"}}, "ok:null"},
      {"routine without a prompt", "save_routine", {{"routine", {{"agent_id", "a1"}, {"name", "n"}, {"prompt", " "}, {"schedule", {{"kind", "interval"}, {"minutes", 5}}}}}}, "err:a routine needs a name and a prompt"},
      {"workspace file of an unknown agent", "workspace_file", {{"agentId", "ghost"}, {"path", "a.txt"}}, "err:unknown agent"},
      {"open file of an unknown agent", "open_workspace_file", {{"agentId", "ghost"}, {"path", "a.txt"}}, "err:unknown agent"},
      {"search provider unknown", "set_search_key", {{"provider", "bing"}}, "err:invalid args `provider` for command `set_search_key`: unknown variant `bing`, expected one of `auto`, `duck_duck_go`, `ollama`, `tavily`, `brave`, `searxng`"},
      {"search key cleared when none is stored", "set_search_key", {{"provider", "tavily"}}, "ok:null"},
      {"unknown connection removed", "remove_provider", {{"id", "ghost"}}, "ok:null"},
      {"nothing to find", "rescan", {}, "ok:0"},
      {"connection kind unknown", "add_provider", {{"cfg", {{"kind", "fax"}, {"id", "x"}}}}, "err:invalid args `cfg` for command `add_provider`: unknown variant `fax`, expected one of `ollama`, `open_ai_compat`, `anthropic`, `cli_agent`, `tenvo`"},
      {"settings default", "get_settings", {}, "ok:" + store::Settings{}.to_json()},
      {"agents listed oldest first", "agents", {}, "ok:[" + store::default_agent().serialize() + "," + tester_.serialize() + "]"},
      {"no plugins stored", "plugins", {}, "ok:[]"},
      {"plugin argument read first", "save_plugin", {{"plugin", {{"name", "x"}}}}, "err:invalid args `plugin` for command `save_plugin`: missing field `command`"},
      {"cloud argument missing", "tenvo_link_deployment", {{"deploymentId", "d"}}, "err:invalid args `apiKey` for command `tenvo_link_deployment`: command tenvo_link_deployment missing required key apiKey"},
  };
  // The rows run in table order on the same state. The rows for default settings, the two agents
  // and the empty plugin list hold only because no row above them saves anything of that kind, so
  // a new row that does must go below them.
  for (const auto& c : cases) {
    // Every row fails at the same source line; the trace tells which one it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
  // The refused send and rerun rows all use stream id 1 and fail on different arguments, some of
  // them after the stream id was already given correctly. None of them may leave an entry behind,
  // and neither may the cancel of stream 7, which was never started.
  EXPECT_EQ(state_->streams->size(), 0u) << "no refused send started a stream";
}

// The sizes and the lookups work together: the names here are distinct, so a command added to the
// table but not to this list fails the size check, and one that was renamed or dropped fails its
// lookup.
TEST_F(CommandsTest, EveryNameIsKnown) {
  const char* names[] = {"meta", "connections", "add_provider", "remove_provider", "rescan", "get_settings",
                         "update_settings", "set_search_key", "preview_route", "agents", "save_agent",
                         "delete_agent", "chats", "new_chat", "rename_chat", "delete_chat", "messages", "chunks",
                         "set_chat_approval", "send", "rerun", "cancel_stream", "approve", "routines",
                         "save_routine", "delete_routine", "run_routine", "plugins", "save_plugin",
                         "delete_plugin", "test_plugin", "workspace_file", "open_workspace_file", "tenvo_account",
                         "tenvo_login", "tenvo_login_cancel", "tenvo_logout", "tenvo_select_workspace",
                         "tenvo_deployments", "tenvo_link_deployment", "tenvo_open_console", "open_link"};
  // Guards the list itself: a name removed here by mistake would otherwise just go unchecked.
  EXPECT_EQ(std::size(names), 42u);
  EXPECT_EQ(command_table().size(), 42u);
  for (const char* n : names) EXPECT_TRUE(is_command(n)) << n;
}

// A link of a message opens in the browser only for the web and mail
// schemes, checked here whatever the page decided; anything else, or an
// address that is not well formed, opens nothing and says why.
TEST_F(CommandsTest, OpenLinkOpensOnlyWebAndMailAddresses) {
  const std::string invalid = "err:not a valid address";
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://example.com/a?b=1#c", "ok:null"},
      {"http://127.0.0.1:8080/", "ok:null"},
      {"HTTPS://Example.com", "ok:null"},
      {"MailTo:someone@example.com?subject=hi", "ok:null"},
      {"http://user@[::1]:80/x", "ok:null"},
      {"javascript:alert(1)", "err:only http, https and mailto links open outside the app, not javascript:"},
      {"file:///etc/passwd", "err:only http, https and mailto links open outside the app, not file:"},
      {"data:text/html,x", "err:only http, https and mailto links open outside the app, not data:"},
      {"tel:+123", "err:only http, https and mailto links open outside the app, not tel:"},
      {"plexa://localhost/", "err:only http, https and mailto links open outside the app, not plexa:"},
      {" https://example.com", invalid},
      {"https://example.com ", invalid},
      {"https://exa mple.com", invalid},
      {"https://example.com/\n", invalid},
      {std::string("https://example.com/\0x", 22), invalid},
      {"https://ex\xc3\xa4mple.com", invalid},
      {"https://example.com\\@evil", invalid},
      {"/relative/link", invalid},
      {"./page.html", invalid},
      {"#anchor", invalid},
      {"", invalid},
      {":", invalid},
      {"1http://x", invalid},
      {"ht tp://x", invalid},
      {"https:", invalid},
      {"https:example.com", invalid},
      {"https:///path", invalid},
      {"https://:80/", invalid},
      {"https://user@/", invalid},
      {"https://host:8x/", invalid},
      {"https://[/", invalid},
      {"mailto:", invalid},
  };
  // Collects the accepted addresses in call order, to be compared with the opener's record once
  // the loop is done.
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call("open_link", {{"url", c.url}}), c.expected);
    if (c.expected == "ok:null") opened.push_back(c.url);
  }
  // One comparison covers the order, a link opened twice, a changed address and a refused one that
  // got through; the five accepted rows are all that may be there.
  EXPECT_EQ(opener_->opened(), opened) << "opened as given, and nothing that was refused";

  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". Only
  // the start is compared here: a wrong type and, in the next call, a missing key must both be
  // blamed on `url`.
  EXPECT_EQ(call("open_link", {{"url", 5}}).rfind("err:invalid args `url` for command `open_link`", 0), 0u);
  EXPECT_EQ(call("open_link").rfind("err:invalid args `url` for command `open_link`", 0), 0u);
  // Set after the record was compared, because from here on the opener fails. The command puts its
  // own words in front of the opener's reason.
  opener_->fail_with = "xdg-open exited with code 3";
  EXPECT_EQ(call("open_link", {{"url", "https://example.com"}}), "err:couldn't open the link: xdg-open exited with code 3");
}

// The order of the steps matters: the meta answer is read while the brave key is stored, and only
// afterwards is that key cleared.
TEST_F(CommandsTest, SettingsReplaceWholeAndMetaFacts) {
  EXPECT_EQ(call("update_settings", {{"settings", {{"prefer_local", false}, {"approval_mode", "auto"}}}}), "ok:null");
  // Built from the defaults with the same two changes, so the comparison also shows that the keys
  // not sent kept their default values.
  store::Settings expected;
  expected.prefer_local = false;
  expected.approval_mode = store::ApprovalMode::Auto;
  EXPECT_EQ(call("get_settings"), "ok:" + expected.to_json());
  // An empty object replaces everything: the two values saved above go back to their defaults
  // instead of being merged.
  EXPECT_EQ(call("update_settings", {{"settings", nlohmann::json::object()}}), "ok:null");
  EXPECT_EQ(call("get_settings"), "ok:" + store::Settings{}.to_json()) << "keys left out take the defaults";
  // Reads the stored entry itself, so the check doesn't rest on what `get_settings` answers.
  auto stored = engine_().with_store([](store::Store& s) { return *s.get_json<store::Settings>("settings"); });
  EXPECT_EQ(stored, store::Settings{});

  // The blanks around the key are cut off before it is stored: "  k1  " becomes "k1".
  EXPECT_EQ(call("set_search_key", {{"provider", "brave"}, {"key", "  k1  "}}), "ok:null");
  EXPECT_EQ(secrets_->get("search:brave"), "k1");
  // A key given for duck_duck_go is stored under the name of `auto`, not under its own.
  EXPECT_EQ(call("set_search_key", {{"provider", "duck_duck_go"}, {"key", "a"}}), "ok:null");
  EXPECT_EQ(secrets_->get("search:auto"), "a");

  auto meta = call("meta");
  // Stops here on an error, since the rest parses the text after the three characters of "ok:".
  ASSERT_EQ(meta.rfind("ok:", 0), 0u) << meta;
  auto j = nlohmann::json::parse(meta.substr(3));
  // Checked on the raw text, because the parsed object sorts its keys and can't show which member
  // was written first. The 15 characters are the brace, the quoted name and the colon.
  EXPECT_EQ(meta.substr(3, 15), "{\"classifiers\":");
  EXPECT_EQ(j["openai_presets"].size(), 7u);
  // The position is checked along with the name, so a preset inserted before it or a new order of
  // the list shows up here.
  EXPECT_EQ(j["openai_presets"][4]["name"], "LM Studio");
  EXPECT_NE(j["openai_presets"][4]["base_url"].get<std::string>().find(":1234"), std::string::npos);
  // Names the provider whose key was saved above, never the key. The entry under "search:auto" is
  // stored as well but isn't listed.
  EXPECT_EQ(j["search_keys"], nlohmann::json::array({"brave"}));
  EXPECT_EQ(j["search_chain"], nlohmann::json::array({"Brave Search", "DuckDuckGo", "Wikipedia"}));
  EXPECT_EQ(j["workspaces_root"], (dir_.path() / "Agents").string());
  EXPECT_EQ(j["classifiers"], nlohmann::json::array());

  // A key of blanks only is empty once trimmed, and that removes the stored entry instead of
  // storing an empty text.
  EXPECT_EQ(call("set_search_key", {{"provider", "brave"}, {"key", "   "}}), "ok:null");
  EXPECT_EQ(secrets_->get("search:brave"), std::nullopt);
}

// The preview must give a real decision and still leave neither a row in the route log nor a
// message in the chat.
TEST_F(CommandsTest, PreviewRouteWritesNothing) {
  const std::string text = call("preview_route", {{"text", "write a haiku"}});
  // The decision is parsed from behind "ok:", so an error text has to stop the test first.
  ASSERT_EQ(text.rfind("ok:{\"chosen\":", 0), 0u) << text;
  auto decision = nlohmann::json::parse(text.substr(3));
  EXPECT_EQ(decision["chosen"]["provider_id"], "p");
  EXPECT_EQ(decision["pinned"], false);
  // Counts the rows directly in the database. A statement that can't be prepared or read gives -1,
  // so a broken query can't pass for an empty log.
  auto logged = engine_().with_store([](store::Store& s) {
    auto st = s.connection().prepare("SELECT COUNT(*) FROM route_log");
    return st.ok() && st->step().value_or(false) ? st->integer(0).value_or(-1) : -1;
  });
  EXPECT_EQ(logged, 0);
  EXPECT_TRUE(messages().empty());

  // With "p" switched off no model is left to choose from, and the preview has to fail with a text
  // for the user instead of naming a disabled connection.
  store::Settings off;
  off.disabled_providers = {"p"};
  ASSERT_TRUE(engine_().update_settings(off).ok());
  EXPECT_EQ(call("preview_route", {{"text", "hi"}}),
            "err:No enabled model can handle this request. Check Connections.");
}

}  // namespace
}  // namespace plexa::commands::test
