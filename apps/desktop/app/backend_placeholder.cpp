#include "app/setup.hpp"

namespace plexa::app {
namespace {

// Answers every command as unknown until the command layer is linked in.
class UnavailableDispatcher final : public commands::Dispatcher {
 public:
  void dispatch(const std::string& name, const nlohmann::json&, const commands::CallContext&,
                commands::Reply reply) override {
    reply(base::Error("unknown command `" + name + "`"));
  }
};

}  // namespace

BackendOpener default_backend() {
  return [](const SetupInputs&) -> base::Result<std::shared_ptr<commands::Dispatcher>> {
    return std::shared_ptr<commands::Dispatcher>(std::make_shared<UnavailableDispatcher>());
  };
}

}  // namespace plexa::app
