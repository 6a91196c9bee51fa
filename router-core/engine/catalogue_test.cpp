// A command-line agent whose "models" run does not end (opencode offline):
// messages go on without it, the page's probe and the messages share one
// listing, and the listing ends with the program.

#include "engine/catalogue.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "engine/connection_services.hpp"
#include "engine/engine.hpp"
#include "providers/factory.hpp"
#include "testing/fake_provider.hpp"
#include "testing/temp_dir.hpp"

namespace plexa::engine {
namespace {

using namespace std::chrono_literals;
using store::StreamEvent;

using plexa::testing::fake_model;

// Answers every request with one word at once.
class QuickModel final : public plexa::testing::FakeModelProvider {
 public:
  QuickModel() : FakeModelProvider("p", "P", {fake_model("p", "big")}) {}
  base::Status chat(const std::string&, providers::ChatRequest, providers::EventSender events,
                    std::stop_token stop) const override {
    (void)events.send(StreamEvent::delta("hi"), stop);
    return base::ok();
  }
};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string first_line(const std::filesystem::path& file) {
  std::string text = read_text(file);
  return text.substr(0, text.find('\n'));
}

std::size_t lines(const std::filesystem::path& file) {
  std::size_t n = 0;
  for (char c : read_text(file)) n += c == '\n';
  return n;
}

// A fake `opencode` whose "models" run counts itself, says where it ran and
// as whom, and then waits for a line on the gate (a FIFO the test holds
// open, so that opening it never blocks and closing it ends every wait).
class FakeAgent {
 public:
  FakeAgent() {
    EXPECT_EQ(::mkfifo(gate_path().c_str(), 0600), 0);
    gate_ = ::open(gate_path().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(gate_, 0);
    bin_.write_executable("bin/opencode", "#!/bin/sh\n"
                                          "echo run >> '" + file("runs").string() + "'\n"
                                          "pwd > '" + file("cwd").string() + "'\n"
                                          "echo $$ > '" + file("pid").string() + "'\n"
                                          "read line < '" + gate_path().string() + "'\n"
                                          "echo agent/model-1\n");
  }
  ~FakeAgent() { close_gate(); }
  std::filesystem::path file(const std::string& name) const { return bin_.path() / name; }
  std::filesystem::path binary() const { return bin_.path() / "bin" / "opencode"; }
  void close_gate() {
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
  }
  // Waits (within a bound) until the run has said who it is.
  std::optional<pid_t> started_pid() const {
    for (int i = 0; i < 1000; ++i) {
      auto text = read_text(file("pid"));
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path gate_path() const { return bin_.path() / "gate"; }
  plexa::testing::TempDir bin_{"plexa-agent-"};
  int gate_ = -1;
};

struct Opened {
  plexa::testing::TempDir dir{"plexa-catalogue-"};
  std::shared_ptr<Engine> engine;
};

void open_engine(Opened& out, const std::optional<std::filesystem::path>& agent_binary) {
  auto quick = std::make_shared<QuickModel>();
  EngineOptions opts;
  opts.build_provider = [quick](const store::ProviderConfig& c) -> providers::SharedProvider {
    if (c.id() == "p") return quick;
    return providers::build_provider(c);
  };
  opts.detect_agents = [] { return std::vector<store::ProviderConfig>{}; };
  opts.local_ollama_url = "http://127.0.0.1:9";
  opts.agents_dir = out.dir.path() / "Agents";
  opts.classifiers = std::vector<std::shared_ptr<const router::Classifier>>{};
  auto e = Engine::open(out.dir.path() / "data", std::nullopt, std::make_shared<base::MemorySecretStore>(), opts);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  out.engine = std::move(e).take_value();
  store::ProviderConfig p;
  p.config = store::ProviderConfig::OpenAiCompat{"p", "P", "http://127.0.0.1:9", std::nullopt};
  ASSERT_TRUE(out.engine->add_provider(p).ok());
  if (agent_binary) {
    store::ProviderConfig agent;
    agent.config = store::ProviderConfig::CliAgent{"cli-opencode", "opencode", store::CliAgentKind::OpenCode,
                                                   agent_binary->string()};
    ASSERT_TRUE(out.engine->add_provider(agent).ok());
  }
  store::Agent a = store::default_agent();
  a.id = "a1";
  a.model.reset();  // unpinned: the router picks among what is listed
  ASSERT_TRUE(out.engine->with_store([&](store::Store& s) {
    return s.save_agent(a).ok() && s.create_chat("c1", "New task", "a1").ok();
  }));
}

// Sends one unpinned message; the time from the send to its first delta, or
// none when no delta came.
std::optional<std::chrono::steady_clock::duration> first_delta(Engine& engine, const std::string& text) {
  auto [tx, rx] = base::bounded_channel<StreamEvent>(512);
  const auto sent = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> took;
  std::jthread page([&took, sent, rx = std::move(rx)]() mutable {
    while (auto ev = rx.recv())
      if (ev->type() == "delta" && !took) took = std::chrono::steady_clock::now() - sent;
  });
  auto result = engine.send("c1", text, {}, {}, std::nullopt, std::move(tx));
  EXPECT_TRUE(result.ok()) << result.error().to_string();
  page.join();
  return took;
}

TEST(Catalogue, AMessageGoesOnWithoutAnAgentStillListingAndTheListingIsSharedAndEndsWithTheProgram) {
  Opened plain;
  ASSERT_NO_FATAL_FAILURE(open_engine(plain, std::nullopt));
  const auto without = first_delta(*plain.engine, "hello");
  ASSERT_TRUE(without);

  FakeAgent agent;
  Opened with;
  ASSERT_NO_FATAL_FAILURE(open_engine(with, agent.binary()));
  // The start-up probe of the page and the first message, together.
  std::jthread startup([&] {
    auto entries = connections(*with.engine);
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_FALSE((*entries)[0].pending) << "the quick connection is shown as soon as it answered";
    EXPECT_TRUE((*entries)[1].pending) << "the agent still being listed is shown as such";
    ASSERT_TRUE((*entries)[1].status);
    EXPECT_TRUE((*entries)[1].status->online);
  });
  const auto with_agent = first_delta(*with.engine, "hello");
  startup.join();
  // The gate has not been opened: the delta came while the agent's run
  // still waited.
  ASSERT_TRUE(with_agent) << "the message waited for the agent";
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("first delta: %lld ms without the agent, %lld ms with its listing hanging\n",
              static_cast<long long>(ms(*without)), static_cast<long long>(ms(*with_agent)));
  // The goal is within 1 s of the time without the agent (the printed figure);
  // the listing's gate never opens, so a message that waited for it would not
  // answer at all, and the bound only has to catch a wait well past the
  // 500 ms listing wait without failing on a starved machine.
  EXPECT_LT(*with_agent, *without + 5s);

  // More messages and probes join the listing in flight.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(first_delta(*with.engine, "again"));
    EXPECT_TRUE(connections(*with.engine).ok());
  }
  const auto pid = agent.started_pid();
  ASSERT_TRUE(pid);
  const std::filesystem::path ran_in = first_line(agent.file("cwd"));
  EXPECT_NE(ran_in, std::filesystem::current_path()) << "not in the program's own folder";
  EXPECT_NE(ran_in.filename().string().find("router-cli-"), std::string::npos) << ran_in;

  // The end of the program ends the run that still waits, within its bound.
  const auto asked = std::chrono::steady_clock::now();
  const auto left = with.engine->shutdown(asked + 3s);
  EXPECT_TRUE(left.clean()) << left.listings << " listings still running";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = ::kill(*pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone) << "the agent's run outlived the program";
  EXPECT_FALSE(std::filesystem::exists(ran_in)) << "its scratch folder is removed";
  EXPECT_EQ(lines(agent.file("runs")), 1u) << "one listing for the probe and every message";
  // After shutdown nothing is listed any more, and routing answers at once.
  EXPECT_TRUE(with.engine->probe_connections().ok() == false);
}

}  // namespace
}  // namespace plexa::engine
