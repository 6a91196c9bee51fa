/*
 * Checks the JSON text of the provider records and the merging of model lists. The record cases
 * compare the output with literal text, so a renamed or moved key shows up as a failure. The
 * listing case runs list_all_models over three ListingOnly providers that share one atomic
 * counter. Each waits for the others to start, so listings run one by one give errors instead of a
 * slow success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/trace.hpp"
#include "providers/model_info.hpp"
#include "providers/provider.hpp"

namespace plexa::providers {
namespace {

namespace record = base::record;

TEST(Records, ModelEntryWritesItsKeysInOrder) {
  // The size is above 4294967295, so a 32-bit step on the way to the text would change it.
  ModelInfo m{"ollama-local", "llama3.1:8b", "llama3.1:8b", Caps{true, true, false, 131072}, Locality::Local,
              8.0f, 4920753328u, true};
  // The whole number 8.0f keeps its fraction in the text, and an absent error is written as null
  // rather than left out.
  EXPECT_EQ(record::to_text(ModelEntry::from(m, true, std::nullopt)),
            R"({"provider_id":"ollama-local","model":"llama3.1:8b","display_name":"llama3.1:8b",)"
            R"("caps":{"vision":true,"tools":true,"thinking":false,"context_len":131072},"locality":"local",)"
            R"("params_b":8.0,"size_bytes":4920753328,"loaded":true,"enabled":true,"last_error":null})");

  struct Case {
    std::optional<float> params_b;
    const char* written;
  };
  // 70.6f widened to double is about 70.599998, so the expected 70.6 needs the short form of the
  // float itself. JSON has no NaN or infinity; both must come out as null, just like a missing
  // value.
  const Case cases[] = {{std::nullopt, "null"}, {1.5f, "1.5"}, {70.6f, "70.6"}, {NAN, "null"}, {INFINITY, "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    ModelInfo cloud{"a", "b", "c", Caps{}, Locality::Cloud, c.params_b, std::nullopt, false};
    auto text = record::to_text(ModelEntry::from(cloud, false, "HTTP 500 Internal Server Error"));
    // The neighbouring keys are part of the search so that the number has to match whole: 1.5
    // alone would also be found in 1.55.
    EXPECT_NE(text.find(std::string("\"locality\":\"cloud\",\"params_b\":") + c.written + ",\"size_bytes\":null"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("enabled":false,"last_error":"HTTP 500 Internal Server Error"})"), std::string::npos);
  }
}

TEST(Records, ConnectionEntryAlwaysWritesItsStatus) {
  ConnectionEntry e;
  e.config = store::ProviderConfig{store::ProviderConfig::Anthropic{"anthropic", "Anthropic", ""}};
  e.kind = store::ProviderKind::Anthropic;
  e.label = "Anthropic";
  e.has_secret = true;
  // enabled is not set above, so the expected true is the default of the record. has_secret is
  // true beside an empty api_key, so the flag is not worked out from the config when writing.
  EXPECT_EQ(record::to_text(e),
            R"({"config":{"kind":"anthropic","id":"anthropic","label":"Anthropic","api_key":""},"kind":"anthropic",)"
            R"("label":"Anthropic","enabled":true,"has_secret":true,)"
            R"("status":null,"models":[],"note":null,"pending":false})")
      << "a status not yet checked is null, never a made-up offline";
  // An empty reason stays an empty string. A null error belongs to the online status checked next.
  e.status = ProviderStatus::down("");
  EXPECT_NE(record::to_text(e).find(R"("status":{"online":false,"latency_ms":null,"error":""})"), std::string::npos);
  e.status = ProviderStatus::up(12);
  e.note = "Uses your Claude subscription";
  auto text = record::to_text(e);
  EXPECT_NE(text.find(R"("status":{"online":true,"latency_ms":12,"error":null},"models":[],"note":"Uses your Claude subscription","pending":false})"),
            std::string::npos)
      << text;
}

TEST(Records, ToolSpecKeysAreSorted) {
  store::ToolDef t{"read_file", "Reads a file.", nlohmann::json{{"type", "object"}}};
  // nlohmann::json keeps object keys sorted, so description comes before name although
  // tool_spec_json gives name first.
  EXPECT_EQ(tool_spec_json(t).dump(),
            R"({"function":{"description":"Reads a file.","name":"read_file","parameters":{"type":"object"}},"type":"function"})");
}

// A provider whose listing waits until every listing of the test has
// started (so they must run at once), then answers or fails.
class ListingOnly : public Provider {
 public:
  ListingOnly(std::string id, std::vector<std::string> models, bool fail, std::shared_ptr<std::atomic<int>> started)
      : Provider(id, id), models_(std::move(models)), fail_(fail), started_(std::move(started)) {}
  store::ProviderKind kind() const override { return store::ProviderKind::OpenAiCompat; }
  ProviderStatus status(std::stop_token) const override { return {}; }
  base::Result<std::vector<ModelInfo>> list_models(std::stop_token) const override {
    ++*started_;
    // Gives up after 5000 sleeps of at least a millisecond, so a sequential caller fails instead
    // of hanging. The 3 must equal the number of providers in the test. Called in turn, the first
    // two would time out at counts 1 and 2, and only the third would list its model.
    for (int i = 0; i < 5000 && *started_ < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (*started_ < 3) return base::Error("listings ran one after the other");
    // The context goes in front of the message, which gives the "listing: HTTP 500" part of the
    // expected warning.
    if (fail_) return base::Error("HTTP 500 Internal Server Error: x").context("listing");
    std::vector<ModelInfo> out;
    for (const auto& m : models_) out.push_back(ModelInfo{id(), m, m, {}, Locality::Remote, {}, {}, false});
    return out;
  }
  base::Status chat(const std::string&, ChatRequest, EventSender, std::stop_token) const override { return {}; }

 private:
  std::vector<std::string> models_;
  bool fail_;
  std::shared_ptr<std::atomic<int>> started_;
};

TEST(ListAllModels, ConcatenatesInProviderOrderAndWarnsOnFailure) {
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<SharedProvider> providers = {
      std::make_shared<ListingOnly>("first", std::vector<std::string>{"a", "b"}, false, started),
      std::make_shared<ListingOnly>("second", std::vector<std::string>{"x"}, true, started),
      std::make_shared<ListingOnly>("third", std::vector<std::string>{"c"}, false, started),
  };
  // Created before the call because the warning is raised inside it.
  base::trace::Capture capture;
  auto models = list_all_models(providers);
  std::vector<std::string> keys;
  for (const auto& m : models) keys.push_back(m.provider_id + "/" + m.model);
  // The middle provider fails, so its x is missing while the models on both sides keep their
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"first/a", "first/b", "third/c"}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::trace::Level::Warn);
  EXPECT_EQ(events[0].message, "listing models failed: listing: HTTP 500 Internal Server Error: x");
  EXPECT_EQ(events[0].field("provider"), "second");
}

}  // namespace
}  // namespace plexa::providers
