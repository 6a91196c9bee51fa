#pragma once
// The one interface behind which every connection kind is reached.
//
// A provider object is built once per connection, never changes afterwards
// and is shared between the engine, its tasks and the command handlers; every
// operation may run at the same time as any other. Operations block the
// calling thread and honour the stop token (the engine aborts a provider task
// through it).

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "providers/chat.hpp"
#include "providers/model_info.hpp"
#include "store/provider_config.hpp"
#include "store/stream_event.hpp"

namespace plexa::providers {

using EventSender = base::Sender<store::StreamEvent>;

class Provider {
 public:
  Provider(std::string id, std::string label) : id_(std::move(id)), label_(std::move(label)) {}
  virtual ~Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  const std::string& id() const { return id_; }
  const std::string& label() const { return label_; }
  virtual store::ProviderKind kind() const = 0;

  // Never fails: a failure is an offline status with the reason.
  virtual ProviderStatus status(std::stop_token stop = {}) const = 0;
  virtual base::Result<std::vector<ModelInfo>> list_models(std::stop_token stop = {}) const = 0;
  // Streams delta, thinking and tool_call events, then at most one done
  // event. Ends with success as soon as the receiver of `events` is gone.
  virtual base::Status chat(const std::string& model, ChatRequest request, EventSender events,
                            std::stop_token stop = {}) const = 0;

 private:
  std::string id_;
  std::string label_;
};

using SharedProvider = std::shared_ptr<const Provider>;

// {"type":"function","function":{"description","name","parameters"}}
nlohmann::json tool_spec_json(const store::ToolDef& tool);

// Every provider's models, all listings at once, in provider order. A failed
// listing contributes nothing and is reported as a warning.
std::vector<ModelInfo> list_all_models(const std::vector<SharedProvider>& providers, std::stop_token stop = {});

}  // namespace plexa::providers
