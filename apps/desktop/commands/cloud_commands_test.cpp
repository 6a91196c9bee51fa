/*
 * Runs the cloud account commands by name against a fake HTTP server and compares their answers as
 * text, where "ok:" precedes the JSON of a success and "err:" the message of a failure. The
 * fixture swaps in an account whose API address is that server and whose console address is fixed.
 * Tests sign in by writing a token straight into the secret store, then check what reached the
 * store and the opener as well as the answer. Steps within a test build on each other, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/trace.hpp"
#include "commands/commands_test_support.hpp"
#include "tenvo_account/cloud_account.hpp"
#include "testing/fake_http_server.hpp"

namespace plexa::commands::test {
namespace {

using plexa::testing::FakeHttpServer;
using plexa::testing::Reply;
namespace cloud = plexa::tenvo_account;

class CloudCommandsTest : public CommandsTest {
 protected:
  // The base SetUp comes first because the account is built on the engine held by state_.
  void SetUp() override {
    CommandsTest::SetUp();
    cloud::CloudOptions options;
    options.api_url = [this] { return api_.url(); };
    options.console_url = [] { return std::string("https://console.test"); };
    state_->cloud = std::make_shared<cloud::CloudAccount>(state_->engine, options);
  }

  FakeHttpServer api_;
};

TEST_F(CloudCommandsTest, AccountStatusBeforeAndAfterATokenIsStored) {
  EXPECT_EQ(call("tenvo_account"),
            R"(ok:{"signed_in":false,"email":null,"workspaces":[],"workspace_id":null,"expires_at":null,)"
            R"("login_pending":false,"login_error":null,"console_url":"https://console.test"})");
  // Three parts joined by dots, the middle one base64url JSON. Its exp of 1700000000 must come
  // back as expires_at below, though this test sets up no server route.
  const std::string token = "h." + base::base64url_encode(R"({"exp":1700000000})") + ".s";
  ASSERT_TRUE(secrets_->set("tenvo-account", token).ok());
  auto answer = call("tenvo_account");
  EXPECT_NE(answer.find(R"("signed_in":true)"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("expires_at":1700000000)"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(token), std::string::npos) << "the token stays in the host";
  EXPECT_EQ(call("tenvo_logout"), "ok:null");
  EXPECT_EQ(secrets_->get("tenvo-account"), std::nullopt);
}

TEST_F(CloudCommandsTest, LoginOpensTheBrowserAndAnswersTheAddressEvenWhenThatFails) {
  auto first = call("tenvo_login");
  ASSERT_EQ(first.rfind("ok:\"https://console.test/desktop-login?port=", 0), 0u) << first;
  ASSERT_EQ(opener_->opened().size(), 1u);
  // The page gets the very address the opener got, only quoted as JSON.
  EXPECT_EQ("ok:" + nlohmann::json(opener_->opened()[0]).dump(), first);

  base::trace::Capture trace;
  opener_->fail_with = "no browser";
  auto second = call("tenvo_login");
  ASSERT_EQ(second.rfind("ok:\"https://console.test/desktop-login?port=", 0), 0u) << second;
  // The first sign-in was never cancelled, yet a second login succeeds and gives a new address.
  EXPECT_NE(first, second);
  EXPECT_TRUE(trace.saw("couldn't open the browser: no browser"));
  // A browser that fails to open leaves the sign-in waiting, since the page can still offer the
  // address.
  EXPECT_NE(call("tenvo_account").find(R"("login_pending":true)"), std::string::npos);

  EXPECT_EQ(call("tenvo_login_cancel"), "ok:null");
  // Cancelling with nothing pending succeeds too.
  EXPECT_EQ(call("tenvo_login_cancel"), "ok:null");
  EXPECT_NE(call("tenvo_account").find(R"("login_pending":false)"), std::string::npos);
}

TEST_F(CloudCommandsTest, ConsolePagesOpenOnlyUnderTheConsole) {
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/", "ok:null"},
      {"/deployments/new", "ok:null"},
      {"/deployments/a%2Fb?x=1", "ok:null"},
      {"", "err:not a console path"},
      {"deployments", "err:not a console path"},
      {"//evil.example/x", "err:not a console path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call("tenvo_open_console", {{"path", c.path}}), c.expected);
  }
  // Only the three accepted paths reach the opener, in order, with "%2F" and the query unchanged.
  std::vector<std::string> opened{"https://console.test/", "https://console.test/deployments/new",
                                  "https://console.test/deployments/a%2Fb?x=1"};
  EXPECT_EQ(opener_->opened(), opened);
  opener_->fail_with = "xdg-open failed";
  // The opener's reason comes through without a prefix, whereas login only logs it.
  EXPECT_EQ(call("tenvo_open_console", {{"path", "/"}}), "err:xdg-open failed");
  EXPECT_EQ(call("tenvo_open_console", {{"path", 5}}).rfind("err:invalid args `path` for command", 0), 0u);
}

TEST_F(CloudCommandsTest, WorkspacesAndDeploymentsThroughTheCommands) {
  EXPECT_EQ(call("tenvo_deployments"), "err:Sign in to Tenvo first.");
  ASSERT_TRUE(secrets_->set("tenvo-account", "tok").ok());
  api_.on("GET", "/api/auth/me", Reply::json(R"({"user":{"email":"me@x"},"teams":[{"id":"w1"},{"id":"w2"}]})"));
  // The reply builds the deployment id from the teamId it was asked for, so "d-w1" or "d-w2" in an
  // answer shows which workspace the request named.
  api_.on("GET", "/api/deployments", [](const plexa::testing::RecordedRequest& r) {
    return Reply::json(R"({"deployments":[{"id":"d-)" + r.param("teamId") + R"(","name":"N","status":"stopped"}]})");
  });
  // Nothing has been selected yet, so the first workspace, w1, is used.
  auto listed = call("tenvo_deployments");
  EXPECT_EQ(listed,
            R"(ok:[{"id":"d-w1","name":"N","model":"","served_model":null,"status":"stopped","endpoint_url":null,)"
            R"("region":null,"allowlist":[],"api_key_prefix":null,"created_at":null,"connection_id":null}])");

  // Workspace ids are matched by exact case.
  EXPECT_EQ(call("tenvo_select_workspace", {{"workspaceId", "W2"}}), "err:not one of this account's workspaces");
  EXPECT_EQ(call("tenvo_select_workspace", {{"workspaceId", "w2"}}), "ok:null");
  EXPECT_NE(call("tenvo_deployments").find(R"("id":"d-w2")"), std::string::npos);

  EXPECT_EQ(call("tenvo_link_deployment", {{"deploymentId", "d-w2"}, {"apiKey", "  "}}),
            "err:Paste the deployment's API key.");
  // d-w1 was listed earlier, but the selection has since moved to w2, so linking it is refused.
  EXPECT_EQ(call("tenvo_link_deployment", {{"deploymentId", "d-w1"}, {"apiKey", "k"}}),
            "err:That deployment is not in the selected workspace.");
  // The key is stored trimmed, under "tenvo-" plus the deployment id, and the next listing reports
  // that same name as connection_id.
  EXPECT_EQ(call("tenvo_link_deployment", {{"deploymentId", "d-w2"}, {"apiKey", " k "}}), "ok:null");
  EXPECT_EQ(secrets_->get("tenvo-d-w2"), std::optional<std::string>("k"));
  EXPECT_NE(call("tenvo_deployments").find(R"("connection_id":"tenvo-d-w2")"), std::string::npos);

  // The earlier routes go first, so the account request now meets a 401, which must read as an
  // expired session although the token is still stored.
  api_.clear_routes();
  api_.on("GET", "/api/auth/me", Reply::json("{}", 401));
  EXPECT_EQ(call("tenvo_deployments"), "err:Your Tenvo session has expired. Sign in again.");
}

}  // namespace
}  // namespace plexa::commands::test
