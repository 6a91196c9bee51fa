/*
 * Drives CloudAccount against a fake HTTP server in the role of the account service, an in-memory
 * secret store and an engine opened in a temporary directory. The sign-in tests play the browser:
 * they pull port and state out of the address start_sign_in gives, post to the loopback callback
 * over real sockets, then poll until the background task ends. The rest put a token or an account
 * record straight into the stores and check what listing, linking, selecting and signing out leave
 * behind. The fixture is rebuilt for each test, so nothing carries over between them.
 */
#include "tenvo_account/cloud_account.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/trace.hpp"
#include "providers/factory.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::tenvo_account {
namespace {

using namespace std::chrono_literals;
using plexa::testing::FakeHttpServer;
using plexa::testing::RecordedRequest;
using plexa::testing::Reply;
using store::AccountInfo;
using store::ProviderConfig;
using store::Workspace;

// Three parts joined by dots, with just the middle one real: base64url of {"exp":N}. "h" and "s"
// are fillers, enough for the expiry to be read.
std::string jwt_with_exp(std::int64_t exp) {
  return "h." + base::base64url_encode(R"({"exp":)" + std::to_string(exp) + "}") + ".s";
}

struct SignInAddress {
  std::string port, state, client;
};

// The pattern also pins the state to 43 base64url characters: 32 bytes are 256 bits, at 6 bits a
// character. A mismatch is a non-fatal failure, so empty parts are returned rather than reading
// groups that are not there.
SignInAddress parse_address(const std::string& address, const std::string& console) {
  std::smatch m;
  static const std::regex re(R"(^(.*)/desktop-login\?port=([0-9]+)&state=([A-Za-z0-9_-]{43})&client=(.*)$)");
  EXPECT_TRUE(std::regex_match(address, m, re)) << address;
  if (m.empty()) return {};
  EXPECT_EQ(m[1].str(), console);
  return {m[2], m[3], m[4]};
}

class CloudAccountTest : public ::testing::Test {
 protected:
  // The engine gets no detected agents and no classifiers, so the connections it holds are those a
  // test puts in. Providers are built by the real factory, which link_deployment also uses for its
  // probe.
  void SetUp() override {
    engine::EngineOptions opts;
    opts.build_provider = [](const ProviderConfig& c) { return providers::build_provider(c); };
    opts.detect_agents = [] { return std::vector<ProviderConfig>{}; };
    opts.local_ollama_url = "http://127.0.0.1:9";
    opts.agents_dir = dir_.path() / "Agents";
    opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
    auto engine = engine::Engine::open(dir_.path() / "data", std::nullopt, secrets_, opts);
    ASSERT_TRUE(engine.ok()) << engine.error().to_string();
    engine_ = std::move(engine).take_value();
    make_account();
  }

  void make_account(std::chrono::milliseconds window = 300s, std::chrono::milliseconds per_connection = 10s) {
    // The old account goes first, which ends any sign-in it still runs, before a second one is
    // built on the same engine.
    account_.reset();
    CloudOptions options;
    options.api_url = [this] { return api_.url(); };
    options.console_url = [] { return std::string("https://console.test"); };
    options.sign_in_window = window;
    options.connection_limit = per_connection;
    account_ = std::make_unique<CloudAccount>(engine_, options);
  }

  void me_answers(const std::string& body, int status = 200) { api_.on("GET", "/api/auth/me", Reply::json(body, status)); }

  void store_account(const AccountInfo& info) {
    ASSERT_TRUE(engine_->with_store([&](store::Store& s) { return s.put_json(kAccountKey, info); }).ok());
  }
  AccountInfo stored() {
    auto r = engine_->with_store(stored_account);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : AccountInfo{};
  }

  // Posts the form as the browser would. The result is an error when the port is closed, and an
  // HTTP answer, even a 400, when the sign-in is listening.
  base::Result<base::HttpResponse> callback(const std::string& port, const std::string& body) {
    static const base::HttpClient http;
    auto req = base::HttpRequest::post("http://127.0.0.1:" + port + "/callback", body,
                                       "application/x-www-form-urlencoded");
    req.timeout = 5s;
    return http.send(req);
  }

  AccountStatus settle() {
    // 500 polls 10 ms apart allow about five seconds. The task sets its finished flag last, so the
    // status returned here already shows the outcome.
    for (int i = 0; i < 500; ++i) {
      auto s = account_->account_status();
      if (s.ok() && !s->login_pending) return *s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the sign-in is still pending";
    return {};
  }

  void sign_in_with_token(const std::string& token) { ASSERT_TRUE(secrets_->set(kTokenSecret, token).ok()); }

  std::vector<ProviderConfig::Tenvo> tenvo_configs() {
    std::vector<ProviderConfig::Tenvo> out;
    for (const auto& c : engine_->configs())
      if (auto* t = c.get<ProviderConfig::Tenvo>()) out.push_back(*t);
    return out;
  }

  plexa::testing::TempDir dir_;
  FakeHttpServer api_;
  std::shared_ptr<base::MemorySecretStore> secrets_ = std::make_shared<base::MemorySecretStore>();
  std::shared_ptr<engine::Engine> engine_;
  // Declared last and so destroyed first: the sign-in task is gone before the engine, the secrets
  // and the fake server it uses.
  std::unique_ptr<CloudAccount> account_;
};

TEST_F(CloudAccountTest, BrowserSignInStoresTokenAndKeepsTheChosenWorkspace) {
  // The chosen "b" comes back second in the fresh list, under a new name. Falling back to the
  // first entry would give "c" and be noticed below.
  store_account({"old@x", {{"a", "A", ""}, {"b", "B", ""}}, "b"});
  me_answers(R"({"user":{"email":"me@x"},"teams":[{"id":"c","name":"C"},{"id":"b","name":"B2"}]})");
  auto address = account_->start_sign_in();
  ASSERT_TRUE(address.ok()) << address.error().to_string();
  auto parts = parse_address(*address, "https://console.test");
  EXPECT_EQ(parts.client, "Plexa");
  EXPECT_TRUE(account_->account_status()->login_pending);

  // A sender without the state is turned away and the sign-in waits on.
  auto stray = callback(parts.port, "state=guess&token=evil");
  ASSERT_TRUE(stray.ok());
  EXPECT_EQ(stray->status(), 400);
  EXPECT_NE(stray->body.find("Sign-in link expired"), std::string::npos);
  EXPECT_TRUE(account_->account_status()->login_pending);

  const std::string token = jwt_with_exp(4'000'000'000);
  auto done = callback(parts.port, "state=" + parts.state + "&token=" + token);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status(), 200);
  auto status = settle();
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.login_error, std::nullopt);
  EXPECT_EQ(status.expires_at, std::optional<std::int64_t>(4'000'000'000));
  EXPECT_EQ(secrets_->get(kTokenSecret), token);
  EXPECT_EQ(stored(), (AccountInfo{"me@x", {{"c", "C", ""}, {"b", "B2", ""}}, "b"}));
  EXPECT_EQ(api_.requests().at(0).header("authorization"), "Bearer " + token);
  // The token never reaches the status the page sees.
  EXPECT_EQ(base::record::to_text(status).find(token), std::string::npos);
}

// Runs choose_workspace through whole sign-ins. The stored choice is "b", "z", none and "a" in
// turn, against the teams the service reports.
TEST_F(CloudAccountTest, WorkspaceChoiceOnSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string teams;
    std::optional<std::string> after;
  } cases[] = {
      {"kept at any position", "b", R"([{"id":"a"},{"id":"b"}])", "b"},
      {"gone: first", "z", R"([{"id":"a"},{"id":"b"}])", "a"},
      {"none before: first", std::nullopt, R"([{"id":"a"}])", "a"},
      {"empty list: none", "a", R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three ids are stored beforehand, so "z" is a choice that was valid and has since
    // vanished from the account.
    store_account({std::nullopt, {{"a", "A", ""}, {"b", "B", ""}, {"z", "Z", ""}}, c.before});
    api_.clear_routes();
    me_answers(R"({"teams":)" + c.teams + "}");
    auto address = account_->start_sign_in();
    ASSERT_TRUE(address.ok());
    auto parts = parse_address(*address, "https://console.test");
    ASSERT_TRUE(callback(parts.port, "state=" + parts.state + "&token=t").ok());
    // The post may return before the account is stored, which happens later on the background
    // task; settle waits for that.
    settle();
    EXPECT_EQ(stored().workspace_id, c.after);
  }
}

// The blocks share one account and run in order: the error left by the refused token is what the
// last block starts from.
TEST_F(CloudAccountTest, SignInFailuresAreRecordedForThePage) {
  {
    SCOPED_TRACE("cancelled in the browser");
    auto parts = parse_address(*account_->start_sign_in(), "https://console.test");
    auto r = callback(parts.port, "state=" + parts.state + "&error=access_denied");
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->body.find("Sign-in cancelled"), std::string::npos);
    EXPECT_EQ(settle().login_error, std::optional<std::string>("Sign-in was cancelled in the browser."));
  }
  {
    SCOPED_TRACE("the account read refuses the token");
    me_answers(R"({"message":"nope"})", 401);
    auto parts = parse_address(*account_->start_sign_in(), "https://console.test");
    EXPECT_EQ(account_->account_status()->login_error, std::nullopt) << "a start clears the last error";
    ASSERT_TRUE(callback(parts.port, "state=" + parts.state + "&token=t").ok());
    auto status = settle();
    EXPECT_EQ(status.login_error, std::optional<std::string>(kSessionExpired));
    EXPECT_FALSE(status.signed_in);
    // The token is written after a successful account read, so a refused one never reaches the
    // secret store.
    EXPECT_EQ(secrets_->get(kTokenSecret), std::nullopt);
  }
  {
    SCOPED_TRACE("cancel leaves the error, logout clears it");
    account_->cancel_sign_in();
    EXPECT_EQ(account_->account_status()->login_error, std::optional<std::string>(kSessionExpired));
    ASSERT_TRUE(account_->sign_out().ok());
    EXPECT_EQ(account_->account_status()->login_error, std::nullopt);
  }
}

TEST_F(CloudAccountTest, TimesOutAndSurvivesStalledConnections) {
  // The silent peer runs out its 50 ms well inside the 400 ms window, so the trace shows the stall
  // while the sign-in itself ends by timeout.
  make_account(400ms, 50ms);
  base::trace::Capture trace;
  auto parts = parse_address(*account_->start_sign_in(), "https://console.test");
  // A peer that connects and says nothing is dropped after its own bound.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(parts.port)));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto status = settle();
  ::close(fd);
  EXPECT_TRUE(trace.saw("a sign-in callback connection stalled"));
  EXPECT_EQ(status.login_error, std::optional<std::string>("Sign-in timed out. Start it again from Plexa."));
  EXPECT_FALSE(status.login_pending);
}

// Peers that connect and say nothing, each within its own 10 s bound, do not
// hold back the browser's callback: more of them than are served at once
// only drop the oldest. The callback's own 5 s limit is the deadline.
TEST_F(CloudAccountTest, StalledConnectionsDoNotHoldTheCallbackBack) {
  me_answers(R"({"user":{"email":"me@x"},"teams":[{"id":"a","name":"A"}]})");
  auto parts = parse_address(*account_->start_sign_in(), "https://console.test");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(parts.port)));
  std::vector<int> stalled;
  // Sixteen run at once. Peers 17 to 20 each push out the oldest, and the callback, arriving 21st,
  // pushes out a fifth, so five are dropped to let it in.
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    stalled.push_back(fd);
  }
  // The request gives up after 5 s while the peers may stall for 10 s, so waiting for one of them
  // to expire would fail here.
  auto done = callback(parts.port, "state=" + parts.state + "&token=" + jwt_with_exp(4'000'000'000));
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(done->status(), 200);
  EXPECT_TRUE(settle().signed_in);
  for (int fd : stalled) ::close(fd);
}

TEST_F(CloudAccountTest, ANewStartOrACancelStopsTheWaitingSignIn) {
  auto first = parse_address(*account_->start_sign_in(), "https://console.test");
  // The second start binds its port while the first listener is still open, so the two ports must
  // differ; the first is closed before the call returns.
  auto second = parse_address(*account_->start_sign_in(), "https://console.test");
  EXPECT_NE(first.state, second.state);
  EXPECT_NE(first.port, second.port);
  EXPECT_FALSE(callback(first.port, "state=" + first.state + "&token=t").ok()) << "the first port is closed";
  // Right port, but the state of the sign-in that was replaced: turned away, and the current one
  // goes on waiting.
  auto stale = callback(second.port, "state=" + first.state + "&token=t");
  ASSERT_TRUE(stale.ok());
  EXPECT_NE(stale->body.find("Sign-in link expired"), std::string::npos);
  EXPECT_TRUE(account_->account_status()->login_pending);

  account_->cancel_sign_in();
  // The cancel has taken the pending entry away and waited for the task, so no polling is needed.
  // A stopped wait records no error.
  auto status = account_->account_status();
  EXPECT_FALSE(status->login_pending);
  EXPECT_EQ(status->login_error, std::nullopt);
  EXPECT_FALSE(callback(second.port, "state=" + second.state + "&token=t").ok());
  account_->cancel_sign_in();  // nothing waits: nothing happens
  EXPECT_EQ(secrets_->get(kTokenSecret), std::nullopt);
}

TEST_F(CloudAccountTest, StatusSelectionAndSignOut) {
  auto status = account_->account_status();
  ASSERT_TRUE(status.ok());
  // Pins the whole record as the page gets it: unset values appear as null, not left out.
  EXPECT_EQ(base::record::to_text(*status),
            R"({"signed_in":false,"email":null,"workspaces":[],"workspace_id":null,"expires_at":null,)"
            R"("login_pending":false,"login_error":null,"console_url":"https://console.test"})");

  // signed_in depends on a token being present, not on its form; one that cannot be read as a JWT
  // just has no expiry.
  sign_in_with_token("not-a-jwt");
  store_account({"me@x", {{"w1", "One", "owner"}, {"w2", "Two", ""}}, "w1"});
  status = account_->account_status();
  EXPECT_TRUE(status->signed_in);
  EXPECT_EQ(status->expires_at, std::nullopt);
  EXPECT_EQ(status->workspace_id, std::optional<std::string>("w1"));

  // Ids are compared exactly: another case, a leading space, an empty string and an unknown id are
  // all refused.
  for (const char* bad : {"W2", " w2", "", "w3"}) {
    SCOPED_TRACE(bad);
    auto r = account_->select_workspace(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "not one of this account's workspaces");
  }
  ASSERT_TRUE(account_->select_workspace("w2").ok());
  EXPECT_EQ(stored().workspace_id, std::optional<std::string>("w2"));
  EXPECT_TRUE(api_.requests().empty());

  ASSERT_TRUE(account_->sign_out().ok());
  EXPECT_EQ(secrets_->get(kTokenSecret), std::nullopt);
  EXPECT_EQ(stored(), store::empty_account());
  ASSERT_TRUE(account_->sign_out().ok()) << "signing out twice is fine";

  store_account({"me@x", {{"w1", "One", ""}}, "w1"});
  // This setting fails the removal too. sign_out removes the token before it empties the account,
  // so the account is still there afterwards.
  secrets_->fail_writes_with("keyring locked");
  auto failed = account_->sign_out();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "keyring locked");
  EXPECT_EQ(stored().workspace_id, std::optional<std::string>("w1")) << "the account stays when the token does";
}

TEST_F(CloudAccountTest, ListingNeedsATokenAndAWorkspace) {
  auto none = account_->cloud_deployments();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "Sign in to Tenvo first.");

  sign_in_with_token("t");
  me_answers(R"({"user":{"email":"me@x"},"teams":[]})");
  auto empty = account_->cloud_deployments();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(api_.request_count(), 1u) << "no deployments request without a workspace";
  // The account was refreshed before the listing stopped for lack of a workspace, so the email is
  // stored even so.
  EXPECT_EQ(stored(), (AccountInfo{"me@x", {}, std::nullopt}));

  api_.clear_routes();
  me_answers("{}", 401);
  auto expired = account_->cloud_deployments();
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().to_string(), kSessionExpired);
}

TEST_F(CloudAccountTest, ListingRefreshesAddressesAndMarksLinks) {
  sign_in_with_token("t");
  // The stored choice no longer exists, so the listing falls to the first team. Its id holds a
  // space and a slash, which must reach the query as %20 and %2F.
  store_account({std::nullopt, {{"gone", "G", ""}}, "gone"});
  me_answers(R"({"user":{"email":"me@x"},"teams":[{"id":"team 1/a","name":"T"}]})");
  // Four items, three deployments: the one with an empty id is skipped. d1 gives its address as
  // httpsEndpointUrl, d3 as endpointUrl, and d2 gives none.
  api_.on("GET", "/api/deployments",
          Reply::json(R"({"deployments":[{"id":"d1","name":"One","httpsEndpointUrl":"http://new/v1"},)"
                      R"({"id":"d2","name":"Two"},{"id":""},{"id":"d3","endpointUrl":"http://same/v1"}]})"));
  using T = ProviderConfig::Tenvo;
  // One connection per case: c1 has an outdated address, c2 a deployment without an endpoint, c3
  // no address yet, c4 a deployment not in the list, c5 an address that already matches.
  ASSERT_TRUE(engine_->replace_configs({ProviderConfig{T{"c1", "L1", "d1", "http://old/v1", std::nullopt}},
                                        ProviderConfig{T{"c2", "L2", "d2", "http://kept/v1", std::nullopt}},
                                        ProviderConfig{T{"c3", "L3", "d1", std::nullopt, std::nullopt}},
                                        ProviderConfig{T{"c4", "L4", "dx", "http://x/v1", std::nullopt}},
                                        ProviderConfig{T{"c5", "L5", "d3", "http://same/v1", std::nullopt}}})
                  .ok());

  auto list = account_->cloud_deployments();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  ASSERT_EQ(list->size(), 3u);
  // c1 and c3 both link d1; the first one in the list is reported.
  EXPECT_EQ((*list)[0].connection_id, std::optional<std::string>("c1"));
  EXPECT_EQ((*list)[1].connection_id, std::optional<std::string>("c2"));
  EXPECT_EQ((*list)[2].connection_id, std::optional<std::string>("c5"));
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].query, "teamId=team%201%2Fa");
  EXPECT_EQ(stored().workspace_id, std::optional<std::string>("team 1/a"));

  auto configs = tenvo_configs();
  EXPECT_EQ(configs[0].base_url, std::optional<std::string>("http://new/v1"));
  EXPECT_EQ(configs[1].base_url, std::optional<std::string>("http://kept/v1")) << "no endpoint clears nothing";
  EXPECT_EQ(configs[2].base_url, std::optional<std::string>("http://new/v1"));
  EXPECT_EQ(configs[3].base_url, std::optional<std::string>("http://x/v1"));
  // The saved list carries the new addresses too.
  auto saved = engine_->with_store([](store::Store& s) { return s.get_json<std::vector<ProviderConfig>>("providers"); });
  ASSERT_TRUE(saved.ok() && *saved);
  EXPECT_EQ((**saved)[0].get<T>()->base_url, std::optional<std::string>("http://new/v1"));
}

TEST_F(CloudAccountTest, LinkingProbesTheKeyThenAddsTheConnection) {
  FakeHttpServer endpoint;
  endpoint.on("GET", "/v1/models", [](const RecordedRequest& r) {
    if (r.header("authorization") != "Bearer good-key") return Reply::json(R"({"error":"bad key"})", 401);
    return Reply::json(R"({"data":[{"id":"m"}]})");
  });
  sign_in_with_token("t");
  me_answers(R"({"teams":[{"id":"w"}]})");
  api_.on("GET", "/api/deployments",
          Reply::json(R"({"deployments":[{"id":"d1","name":"Llama","status":"running","httpsEndpointUrl":")" +
                      endpoint.url("/v1") + R"("},{"id":"d2","name":"Soon","status":"provisioning"}]})"));

  // Whitespace alone trims to nothing and is turned down before the first request, as the count
  // shows.
  auto blank = account_->link_deployment("d1", " \n\t ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().to_string(), "Paste the deployment's API key.");
  EXPECT_EQ(api_.request_count(), 0u);

  auto missing = account_->link_deployment("D1", "good-key");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "That deployment is not in the selected workspace.");

  // The probe comes before add_provider, so a refused key leaves neither a connection nor a
  // secret.
  auto rejected = account_->link_deployment("d1", "wrong");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().to_string(),
            "The deployment rejected that API key. Use the key shown when it was created, or rotate it in the "
            "console.");
  EXPECT_TRUE(tenvo_configs().empty());
  EXPECT_EQ(secrets_->get("tenvo-d1"), std::nullopt);

  ASSERT_TRUE(account_->link_deployment("d1", "  good-key\n").ok());
  ASSERT_TRUE(account_->link_deployment("d2", "other").ok()) << "a deployment without an endpoint links";
  auto configs = tenvo_configs();
  ASSERT_EQ(configs.size(), 2u);
  // The key is absent from the connection and sits in the secret store under the connection's id.
  EXPECT_EQ(configs[0], (ProviderConfig::Tenvo{"tenvo-d1", "Tenvo \xC2\xB7 Llama", "d1", endpoint.url("/v1"),
                                                std::nullopt}));
  EXPECT_EQ(configs[1].base_url, std::nullopt);
  EXPECT_EQ(secrets_->get("tenvo-d1"), std::optional<std::string>("good-key"));

  // Linking again replaces key and connection, which moves to the end.
  endpoint.clear_routes();
  endpoint.on("GET", "/v1/models", Reply::json(R"({"data":[]})"));
  ASSERT_TRUE(account_->link_deployment("d1", "new-key").ok());
  configs = tenvo_configs();
  ASSERT_EQ(configs.size(), 2u);
  // Still two connections: the derived id matched the old entry, so it was replaced and d2 is now
  // first.
  EXPECT_EQ(configs[1].id, "tenvo-d1");
  EXPECT_EQ(secrets_->get("tenvo-d1"), std::optional<std::string>("new-key"));
  auto list = account_->cloud_deployments();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].connection_id, std::optional<std::string>("tenvo-d1"));

  // Signing out leaves linked deployments working.
  ASSERT_TRUE(account_->sign_out().ok());
  // sign_out removes the account token alone; deployment keys are stored under other names.
  EXPECT_EQ(tenvo_configs().size(), 2u);
  EXPECT_EQ(secrets_->get("tenvo-d1"), std::optional<std::string>("new-key"));
}

}  // namespace
}  // namespace plexa::tenvo_account
