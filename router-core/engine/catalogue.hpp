#pragma once
// The model catalogue and the listings and status checks that fill it.
//
// Each connection has at most one listing and one status check running at a
// time, each on a thread of its own; everyone who asks meanwhile joins it.
// A finished listing writes its connection's entry into the catalogue
// itself, whoever was waiting, so a caller that went on without it still
// finds it there next time. A command-line agent is listed at most once per
// catalogue period, however many callers ask. Threads are kept here and
// joined; close() stops them all and waits for them within a bound.
//
// Locking: one mutex guards the entries, the jobs and the threads; it is
// never held while a provider is asked or a thread is joined, and no other
// engine lock is taken under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "providers/model_info.hpp"
#include "providers/provider.hpp"

namespace plexa::engine {

class Catalogue {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using ProviderMap = std::map<std::string, providers::SharedProvider>;

  // `max_age`: how long a listing stands; `wait`: how long after its start a
  // caller waits for a connection that has not answered before going on.
  Catalogue(Now now, Clock::duration max_age, Clock::duration wait);
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;
  // Stops what still runs; threads that do not end at once are left to end
  // on their own (they hold only the shared state).
  ~Catalogue();

  // One more for every reset; read it before copying the provider map, so
  // that a listing of objects a save replaced is never kept.
  std::uint64_t generation() const;
  // Empties the catalogue: the connections changed.
  void reset();

  // The models of every connection of `providers` (in id order): fresh
  // entries as they stand, the others listed (joining a listing in flight).
  // A connection that has not answered within the wait gives its earlier
  // list, or nothing, and its listing goes on and fills the catalogue when
  // it ends; only the pinned connection, or a catalogue that would otherwise
  // offer no model at all, is waited for to the end. Empty on `stop`: a
  // listing every caller left by a stop is stopped too.
  std::vector<providers::ModelInfo> models(std::uint64_t generation, const ProviderMap& providers,
                                           const std::optional<std::string>& pinned_provider, std::stop_token stop);

  // One connection as the connections page sees it.
  struct Probe {
    std::optional<providers::ProviderStatus> status;  // none while the check runs
    std::vector<providers::ModelInfo> models;
    bool pending = false;  // its status or its listing has not answered yet
  };
  // Checks every given connection (status, then models when online) and
  // waits for each within the wait; what has not answered comes back
  // pending and goes on. An offline connection's entry becomes empty. Fails
  // only on `stop` ("cancelled").
  base::Result<std::vector<Probe>> probe(std::uint64_t generation,
                                         const std::vector<providers::SharedProvider>& providers,
                                         std::stop_token stop);

  // Stops every listing and check and refuses new ones; waits until `deadline`
  // for their threads. The number still running at the deadline.
  std::size_t close(Clock::time_point deadline);
  // Threads running now (tests).
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plexa::engine
