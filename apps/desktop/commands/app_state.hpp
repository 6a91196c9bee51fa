#pragma once
// What every command works against: the engine, the running streams and the
// desktop services the commands call.

#include <memory>

#include "base/task.hpp"
#include "commands/opener.hpp"
#include "commands/streams.hpp"
#include "engine/connection_services.hpp"
#include "engine/engine.hpp"
#include "tenvo_account/cloud_account.hpp"

namespace plexa::commands {

struct AppState {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<StreamRegistry> streams = std::make_shared<StreamRegistry>();
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
  std::shared_ptr<Opener> opener;
  // The Tenvo account and its sign-in state; dropping it stops a waiting sign-in.
  std::shared_ptr<tenvo_account::CloudAccount> cloud;
  engine::LocalSources local;  // where rescan looks
  // The routine scheduler, stopped when the state goes.
  base::Task scheduler;

  StreamContext stream_context() const { return {engine, streams, threads}; }
};

}  // namespace plexa::commands
