// Agents, routines, chunks, the route log and key/value records in the database.

#include "store/store.hpp"
#include "store/test_support.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace plexa::store {
namespace {

class RecordsTest : public test::StoreTest {
 protected:
  static Agent agent(std::string id, std::int64_t created_at) {
    Agent a;
    a.id = std::move(id);
    a.name = "Agent " + a.id;
    a.created_at = created_at;
    return a;
  }
  static Routine routine(std::string id, std::string agent_id, std::int64_t created_at) {
    Routine r;
    r.id = std::move(id);
    r.agent_id = std::move(agent_id);
    r.name = "n";
    r.prompt = "p";
    r.schedule = Schedule::interval(30);
    r.created_at = created_at;
    return r;
  }
  std::vector<std::string> agent_ids() {
    std::vector<std::string> out;
    auto list = store_->list_agents();
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    if (list.ok())
      for (const auto& a : *list) out.push_back(a.id);
    return out;
  }
  std::vector<std::string> routine_ids(std::optional<std::string> agent) {
    std::vector<std::string> out;
    auto list = store_->list_routines(agent);
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    if (list.ok())
      for (const auto& r : *list) out.push_back(r.id);
    return out;
  }
};

TEST_F(RecordsTest, AgentsKeepTheirFirstPlaceInTheList) {
  EXPECT_EQ(agent_ids(), std::vector<std::string>{"default"});
  ASSERT_TRUE(store().save_agent(agent("b", 20)).ok());
  ASSERT_TRUE(store().save_agent(agent("a", 20)).ok());
  ASSERT_TRUE(store().save_agent(agent("c", 10)).ok());
  EXPECT_EQ(agent_ids(), (std::vector<std::string>{"default", "c", "a", "b"}));
  Agent moved = agent("c", 99);
  moved.instructions = "changed";
  ASSERT_TRUE(store().save_agent(moved).ok());
  EXPECT_EQ(agent_ids(), (std::vector<std::string>{"default", "c", "a", "b"}));
  auto got = store().get_agent("c");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, moved);
  EXPECT_EQ(store().get_agent("nobody").value_or(Agent{}), std::nullopt);
}

TEST_F(RecordsTest, DeletingAnAgentMovesItsChatsAndDropsItsRoutines) {
  ASSERT_TRUE(store().save_agent(agent("a1", 5)).ok());
  ASSERT_TRUE(store().create_chat("c1", "t", "a1").ok());
  ASSERT_TRUE(store().create_chat("c2", "t", "other").ok());
  ASSERT_TRUE(store().save_routine(routine("r1", "a1", 1)).ok());
  ASSERT_TRUE(store().save_routine(routine("r2", "other", 2)).ok());

  auto refused = store().delete_agent("default");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "the default agent can't be deleted");
  EXPECT_EQ(agent_ids(), (std::vector<std::string>{"default", "a1"}));

  ASSERT_TRUE(store().delete_agent("a1").ok());
  EXPECT_EQ(agent_ids(), std::vector<std::string>{"default"});
  EXPECT_EQ(store().chat_agent_id("c1").value_or("error"), "default");
  EXPECT_EQ(store().chat_agent_id("c2").value_or("error"), "other");
  EXPECT_EQ(column("SELECT agent_id FROM chats WHERE id = 'c1'"), std::vector<std::string>{"NULL"});
  EXPECT_EQ(routine_ids(std::nullopt), std::vector<std::string>{"r2"});
  EXPECT_TRUE(store().delete_agent("a1").ok());
}

TEST_F(RecordsTest, AnUnreadableAgentFailsItsReadsAndTheList) {
  exec(R"(INSERT INTO agents (id, data, created_at) VALUES ('x', '{"id":"x"}', 3))");
  auto one = store().get_agent("x");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().to_string(), "missing field `name` at line 1 column 10");
  auto list = store().list_agents();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().to_string(), "missing field `name` at line 1 column 10");
  EXPECT_TRUE(store().get_agent("default").ok());
}

TEST_F(RecordsTest, RoutinesListByAgentOldestFirstAndMoveWithTheirAgent) {
  ASSERT_TRUE(store().save_routine(routine("late", "a", 30)).ok());
  ASSERT_TRUE(store().save_routine(routine("tie1", "b", 10)).ok());
  ASSERT_TRUE(store().save_routine(routine("early", "a", 5)).ok());
  ASSERT_TRUE(store().save_routine(routine("tie2", "a", 10)).ok());
  EXPECT_EQ(routine_ids(std::nullopt), (std::vector<std::string>{"early", "tie1", "tie2", "late"}));
  EXPECT_EQ(routine_ids("a"), (std::vector<std::string>{"early", "tie2", "late"}));
  EXPECT_TRUE(routine_ids("nobody").empty());

  Routine failed = routine("late", "b", 30);
  failed.last_status = "run failed: \xFF";
  ASSERT_TRUE(store().save_routine(failed).ok());
  EXPECT_EQ(store().get_routine("late").value_or(std::nullopt)->last_status, "run failed: \xEF\xBF\xBD");
  ASSERT_TRUE(store().save_routine(routine("late", "b", 30)).ok());
  EXPECT_EQ(routine_ids("b"), (std::vector<std::string>{"tie1", "late"}));
  EXPECT_EQ(column("SELECT agent_id FROM routines WHERE id = 'late'"), std::vector<std::string>{"b"});

  auto got = store().get_routine("late");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, routine("late", "b", 30));
  EXPECT_EQ(store().get_routine("none").value_or(Routine{}), std::nullopt);
  ASSERT_TRUE(store().delete_routine("late").ok());
  ASSERT_TRUE(store().delete_routine("late").ok());
  EXPECT_EQ(routine_ids("b"), std::vector<std::string>{"tie1"});

  exec(R"(INSERT INTO routines (id, agent_id, data) VALUES ('bad', 'a', '{"agent_id":"a","name":"n","prompt":"p"}'))");
  auto list = store().list_routines(std::nullopt);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().to_string(), "missing field `schedule` at line 1 column 40");
}

TEST_F(RecordsTest, ChunksAreNumberedPerChatFromOne) {
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  ASSERT_TRUE(store().create_chat("d", "t", "default").ok());
  auto first = store().add_chunk("c", 1, 4, 4, "T1", "S1");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->seq, 1u);
  auto second = store().add_chunk("c", 5, 9, 5, "T2", "S2");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->seq, 2u);
  EXPECT_EQ(store().add_chunk("d", 1, 1, 1, "x", "y").value_or(Chunk{}).seq, 1u);
  auto list = store().list_chunks("c");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<Chunk>{*first, *second}));
  EXPECT_EQ(first->serialize(), R"({"seq":1,"first_msg":1,"last_msg":4,"messages":4,"title":"T1","summary":"S1","created_at":)" +
                                    std::to_string(first->created_at) + "}");

  ASSERT_TRUE(store().delete_chat("c").ok());
  ASSERT_TRUE(store().create_chat("c", "t", "default").ok());
  EXPECT_EQ(store().add_chunk("c", 10, 11, 2, "x", "y").value_or(Chunk{}).seq, 1u);

  auto orphan = store().add_chunk("nope", 1, 1, 1, "x", "y");
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().to_string(), "FOREIGN KEY constraint failed");

  exec("UPDATE chunks SET messages = -1 WHERE chat_id = 'd'");
  EXPECT_FALSE(store().list_chunks("d").ok());
}

TEST_F(RecordsTest, OverrideMarksOnlyTheNewestRowWithThatPrompt) {
  RouteDecision d;
  d.chosen = {"p", "m"};
  d.reason = "r";
  auto first = store().log_route("same", d);
  auto second = store().log_route("same", d);
  auto other = store().log_route("other", d);
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_LT(*first, *second);
  ASSERT_TRUE(store().record_override("same", "p/better").ok());
  ASSERT_TRUE(store().record_override("never logged", "p/x").ok());
  EXPECT_EQ(column("SELECT ifnull(override_model, '-') FROM route_log ORDER BY id"),
            (std::vector<std::string>{"-", "p/better", "-"}));
  ASSERT_TRUE(store().record_override("same", "p/best").ok());
  EXPECT_EQ(column("SELECT ifnull(override_model, '-') FROM route_log ORDER BY id"),
            (std::vector<std::string>{"-", "p/best", "-"}));
  EXPECT_EQ(column("SELECT decision FROM route_log WHERE id = 1"),
            std::vector<std::string>{
                R"({"chosen":{"provider_id":"p","model":"m"},"chosen_name":"","fallbacks":[],"classification":null,"reason":"r","pinned":false})"});
}

TEST_F(RecordsTest, KeyValueRecordsReadBackWhatWasWritten) {
  auto none = store().get_json<Settings>("settings");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);

  Settings s;
  s.prefer_local = false;
  ASSERT_TRUE(store().put_json("settings", Settings{}).ok());
  ASSERT_TRUE(store().put_json("settings", s).ok());
  EXPECT_EQ(column("SELECT COUNT(*) FROM kv"), std::vector<std::string>{"1"});
  EXPECT_EQ(store().get_json<Settings>("settings").value_or(std::nullopt), s);

  ASSERT_TRUE(store().put_json("plugins", std::vector<PluginConfig>{}).ok());
  auto plugins = store().get_json<std::vector<PluginConfig>>("plugins");
  ASSERT_TRUE(plugins.ok());
  ASSERT_TRUE(plugins->has_value());
  EXPECT_TRUE((*plugins)->empty());
  EXPECT_EQ(store().get_json<std::vector<ProviderConfig>>("providers").value_or(std::nullopt), std::nullopt);

  ASSERT_TRUE(store().put_json("tenvo_account", empty_account()).ok());
  EXPECT_EQ(column("SELECT value FROM kv WHERE key = 'tenvo_account'"),
            std::vector<std::string>{R"({"email":null,"workspaces":[],"workspace_id":null})"});

  ASSERT_TRUE(store().kv_put("settings", "{\"prefer_local\":false} \n\t").ok());
  EXPECT_EQ(store().get_json<Settings>("settings").value_or(std::nullopt), s);
  ASSERT_TRUE(store().kv_put("settings", "{} {}").ok());
  auto trailing = store().get_json<Settings>("settings");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ(column("SELECT value FROM kv WHERE key = 'settings'"), std::vector<std::string>{"{} {}"});
}

}  // namespace
}  // namespace plexa::store
