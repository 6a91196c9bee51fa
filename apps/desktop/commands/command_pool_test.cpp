// Slow commands never hold back short ones: sixteen `connections` calls stuck
// on a server that accepts and never answers, then `approve` and
// `cancel_stream` through the same dispatcher.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "commands/commands_test_support.hpp"

namespace plexa::commands::test {
namespace {

// Listens on 127.0.0.1 and never accepts: connections complete in the
// kernel's backlog and every request waits for its own time-out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0)
      return;
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An OpenAI-compatible connection "stuck" to the silent server.
store::ProviderConfig connection_to(const SilentServer& silent) {
  store::ProviderConfig stuck;
  stuck.config = store::ProviderConfig::OpenAiCompat{
      "stuck", "Stuck", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1", std::nullopt};
  return stuck;
}

TEST_F(HeldCommandsTest, SixteenHeldSlowCommandsHoldBackNeitherApproveNorCancel) {
  // A turn waiting for its approval, and one streaming until it is stopped.
  store::Settings st;
  st.approval_mode = store::ApprovalMode::AskAll;
  ASSERT_TRUE(engine_().update_settings(st).ok());
  model_->script("big", Scripted{{StreamEvent::tool_call(store::ToolCall{"call_w", "write_file",
                                                                          {{"path", "n.txt"}, {"content", "x"}}})}});
  model_->script("big", Scripted{{StreamEvent::delta("written")}});
  model_->script("mid", Scripted{{StreamEvent::delta("going on")}, true});
  const nlohmann::json big = {{"provider_id", "p"}, {"model", "big"}}, mid = {{"provider_id", "p"}, {"model", "mid"}};
  auto send = [&](std::uint32_t stream, const nlohmann::json& model) {
    return call("send", {{"streamId", stream}, {"chatId", "c1"}, {"content", "go"}, {"images", nlohmann::json::array()},
                         {"files", nlohmann::json::array()}, {"pinned", model},
                         {"onEvent", "__CHANNEL__:" + std::to_string(stream + 300)}});
  };
  ASSERT_EQ(send(1, big), "ok:null");
  auto approving = channel(1, 301);
  ASSERT_TRUE(approving->wait_for(3));  // routed, tool_call, tool_approval
  const std::string call_id = nlohmann::json::parse(approving->messages()[2]).at("call_id");
  ASSERT_EQ(send(2, mid), "ok:null");
  ASSERT_TRUE(channel(1, 302)->wait_for(2));

  // Sixteen listings that each wait on the silent server (added only now, so
  // that the two turns above routed without it).
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  ASSERT_TRUE(engine_().add_provider(connection_to(silent)).ok());
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  CallContext ctx{[this](std::uint32_t id) -> std::shared_ptr<Channel> { return channel(1, id); }, 1};
  const auto held_from = std::chrono::steady_clock::now();
  for (int i = 0; i < 16; ++i)
    dispatcher_->dispatch("connections", nlohmann::json::object(), ctx, [&](base::Result<std::string>) {
      std::lock_guard lock(mu);
      ++answered;
      cv.notify_all();
    });
  // Long enough for all sixteen to be waiting on the server, far short of
  // their 5 s time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto timed = [&](const std::string& name, const nlohmann::json& args) {
    const auto started = std::chrono::steady_clock::now();
    std::string answer = call(name, args);
    return std::make_pair(answer, std::chrono::steady_clock::now() - started);
  };
  auto [approved, approve_took] = timed("approve", {{"callId", call_id}, {"decision", "allow"}});
  auto [cancelled, cancel_took] = timed("cancel_stream", {{"streamId", 2}});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answered, 0) << "the listings were still held while the short commands ran";
  }
  EXPECT_EQ(approved, "ok:null");
  EXPECT_EQ(cancelled, "ok:null");
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0; };
  std::printf("with 16 held listings: approve %.2f ms, cancel_stream %.2f ms\n", ms(approve_took), ms(cancel_took));
  EXPECT_LT(approve_took, std::chrono::milliseconds(100));
  EXPECT_LT(cancel_took, std::chrono::milliseconds(100));

  ASSERT_TRUE(approving->wait_for(6)) << "the approved turn ran to its end";
  EXPECT_EQ(approving->types().back(), "done");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == 16; }));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - held_from, std::chrono::seconds(1))
      << "the listings really were slow";
  EXPECT_TRUE(idle());
}

// The end of the program cancels a `connections` call held on a silent
// server and a streaming turn together, within its bound, and the held call
// is answered as cancelled.
TEST_F(HeldCommandsTest, ShutdownCancelsAHeldConnectionsCallWithTheStreams) {
  model_->script("mid", Scripted{{StreamEvent::delta("going on")}, true});
  ASSERT_EQ(call("send", {{"streamId", 1}, {"chatId", "c1"}, {"content", "go"}, {"images", nlohmann::json::array()},
                          {"files", nlohmann::json::array()}, {"pinned", {{"provider_id", "p"}, {"model", "mid"}}},
                          {"onEvent", "__CHANNEL__:301"}}),
            "ok:null");
  ASSERT_TRUE(channel(1, 301)->wait_for(2));  // routed, the first delta

  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  ASSERT_TRUE(engine_().add_provider(connection_to(silent)).ok());
  std::promise<base::Result<std::string>> held;
  CallContext ctx{[this](std::uint32_t id) -> std::shared_ptr<Channel> { return channel(1, id); }, 1};
  dispatcher_->dispatch("connections", nlohmann::json::object(), ctx,
                        [&held](base::Result<std::string> r) { held.set_value(std::move(r)); });
  auto answer = held.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the call is held";

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(dispatcher_->shutdown(std::chrono::seconds(3))) << "everything stopped within the limit";
  const auto took = std::chrono::steady_clock::now() - asked;
  std::printf("shutdown with a held connections call and a streaming turn: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the held call was answered";
  auto result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "cancelled");
  EXPECT_TRUE(state_->threads->wait_idle(std::chrono::milliseconds(0))) << "the streaming turn ended";
}

}  // namespace
}  // namespace plexa::commands::test
