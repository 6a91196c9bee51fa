/*
 * Plays the page's part through a whole update: check, install with progress, relaunch. A local
 * HTTPS server offers a signed package, and the program to replace is a file in a temporary
 * directory. The steps build on each other, since the install needs the id that the check answered
 * with.
 */
#include "shell/shell_operations.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "shell/update_signing_test_support.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::shell {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

// Messages come from the install's thread, hence the lock. Text that is not JSON makes the parse
// throw.
struct RecordingChannel : commands::Channel {
  std::mutex mu;
  std::vector<nlohmann::json> messages;
  bool send(const std::string& text) override {
    std::lock_guard lock(mu);
    messages.push_back(nlohmann::json::parse(text));
    return true;
  }
};

// Turns the callback into a return value by blocking until the answer comes, from whichever
// thread. A second answer would make `set_value` throw, and a missing one would hang the test. The
// default payload is JSON null and is sent as an empty object.
base::Result<std::string> call(ShellOperations& ops, const std::string& name, nlohmann::json payload = {},
                               commands::ChannelOpener opener = {}) {
  std::promise<base::Result<std::string>> answer;
  ops.call(name, payload.is_null() ? nlohmann::json::object() : payload, opener,
           [&](base::Result<std::string> r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

TEST(ShellOperationsTest, VersionUpdateInstallAndRestart) {
  SigningKey signer;
  auto server = FakeHttpServer::https();
  // The signature is made over the same bytes that /pkg serves.
  server->on("GET", "/plexa/latest.json",
             Reply::json(R"({"version":"0.3.0","notes":"Faster","pub_date":"2026-12-10T00:00:00Z","url":")" +
                         server->url("/pkg") + R"(","signature":")" + signer.sign("new program") + R"("})"));
  server->on("GET", "/pkg", Reply::text("new program"));
  testing::TempDir dir;
  auto program = dir.write("plexa", "old program");
  bool restarted = false;
  ShellOperations ops(test_updater(*server, signer.public_text(), program),
                      [&] { restarted = true; });

  EXPECT_EQ(*call(ops, "core:app|version"), "\"0.1.1\"");
  EXPECT_EQ(*call(ops, "core:app|bundle_type"), "\"nsis\"");

  auto found = call(ops, "plugin:updater|check");
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  auto update = nlohmann::json::parse(*found);
  EXPECT_EQ(update["version"], "0.3.0");
  EXPECT_EQ(update["currentVersion"], "0.1.1");
  EXPECT_EQ(update["body"], "Faster");

  // Ids count up from 1 and only one check has run, so 999 was never given out.
  auto unknown = call(ops, "plugin:updater|download_and_install", {{"rid", 999}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "no pending update with this id");

  auto channel = std::make_shared<RecordingChannel>();
  std::uint32_t opened = 0;
  auto installed = call(ops, "plugin:updater|download_and_install",
                        {{"rid", update["rid"]}, {"onEvent", "__CHANNEL__:7"}}, [&](std::uint32_t id) {
                          opened = id;
                          return channel;
                        });
  ASSERT_TRUE(installed.ok()) << installed.error().to_string();
  EXPECT_EQ(opened, 7u);
  // Read without the lock, because the answer is sent only after the download has returned and its
  // events are in. The package "new program" is 11 bytes long and arrives as one chunk.
  ASSERT_GE(channel->messages.size(), 3u);
  EXPECT_EQ(channel->messages.front(), nlohmann::json::parse(R"({"event":"Started","data":{"contentLength":11}})"));
  EXPECT_EQ(channel->messages[1], nlohmann::json::parse(R"({"event":"Progress","data":{"chunkLength":11}})"));
  EXPECT_EQ(channel->messages.back(), nlohmann::json::parse(R"({"event":"Finished"})"));

  // The restart callback runs on this thread before the answer, so a plain bool is enough.
  EXPECT_EQ(*call(ops, "plugin:process|restart"), "null");
  EXPECT_TRUE(restarted);
  // The prefix marks it as a shell operation, yet `call` has no such entry and answers with an
  // error.
  auto other = call(ops, "plugin:opener|open_url");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().to_string(), "operation not available: plugin:opener|open_url");
}

}  // namespace
}  // namespace plexa::shell
