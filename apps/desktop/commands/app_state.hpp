#pragma once
// What every command works against: the engine, the running streams and the
// desktop services the commands call.

#include <memory>

#include "base/task.hpp"
#include "commands/opener.hpp"
#include "commands/streams.hpp"
#include "engine/connection_services.hpp"
#include "engine/engine.hpp"

namespace plexa::commands {

struct AppState {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<StreamRegistry> streams = std::make_shared<StreamRegistry>();
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
  std::shared_ptr<Opener> opener;
  engine::LocalSources local;  // where rescan looks
  // The routine scheduler, stopped when the state goes.
  base::Task scheduler;

  StreamContext stream_context() const { return {engine, streams, threads}; }
};

}  // namespace plexa::commands
