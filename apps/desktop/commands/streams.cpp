#include "commands/streams.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "base/trace.hpp"

namespace plexa::commands {

std::uint64_t StreamRegistry::insert(StreamKey key, base::AbortHandle handle) {
  std::lock_guard lock(mu_);
  std::uint64_t ticket = next_ticket_++;
  // A stream that a command started as the program ends, or that its page
  // asked for before it went, stops at once.
  if (closed_ || closed_pages_.contains(key.page)) {
    handle.abort();
    return ticket;
  }
  entries_[key].push_back(Entry{ticket, std::move(handle)});
  return ticket;
}

void StreamRegistry::remove(StreamKey key, std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.ticket == ticket; });
  if (it->second.empty()) entries_.erase(it);
}

bool StreamRegistry::cancel(StreamKey key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  // Only marks the tasks; each drops at its next blocking point.
  for (auto& e : it->second) e.handle.abort();
  entries_.erase(it);
  return true;
}

void StreamRegistry::cancel(StreamKey key, std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::erase_if(it->second, [&](Entry& e) {
    if (e.ticket != ticket) return false;
    e.handle.abort();
    return true;
  });
  if (it->second.empty()) entries_.erase(it);
}

void StreamRegistry::cancel_page(std::uint64_t page) {
  std::lock_guard lock(mu_);
  closed_pages_.insert(page);
  for (auto it = entries_.lower_bound(StreamKey{page, 0}); it != entries_.end() && it->first.page == page;) {
    for (auto& e : it->second) e.handle.abort();
    it = entries_.erase(it);
  }
}

void StreamRegistry::cancel_all() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [_, list] : entries_)
    for (auto& e : list) e.handle.abort();
  entries_.clear();
}

std::size_t StreamRegistry::size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, list] : entries_) n += list.size();
  return n;
}

void ThreadCount::add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void ThreadCount::done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

bool ThreadCount::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

void forward_stream_events(base::Receiver<store::StreamEvent> events, Channel& channel, StreamEnd& end,
                           const std::function<void()>& page_gone) {
  bool closed_by_engine = false;
  bool page_saw_end = false;
  std::size_t forwarded = 0;
  // When the answer's last piece was handed on to the page's channel, by the
  // wall clock: with the time the page ran it, the host's own share of the
  // delay after the model's last byte.
  std::chrono::system_clock::time_point last_delta{};
  while (true) {
    auto ev = events.recv();
    if (!ev) {
      closed_by_engine = true;
      break;
    }
    auto text = ev->serialize();
    if (!text.ok()) break;
    const auto* delta = std::get_if<store::StreamEvent::Delta>(&ev->event);
    const auto* thought = std::get_if<store::StreamEvent::Thinking>(&ev->event);
    const bool sent = delta     ? channel.send_piece(*text, delta->text, PieceKind::Answer)
                      : thought ? channel.send_piece(*text, thought->text, PieceKind::Thinking)
                                : channel.send(*text);
    if (!sent) {
      if (page_gone) page_gone();
      break;
    }
    const auto type = ev->type();
    ++forwarded;
    if (type == "delta") last_delta = std::chrono::system_clock::now();
    page_saw_end = type == "done" || type == "error";
  }
  // Every sender is gone, so the engine side has written its outcome.
  if (closed_by_engine && !page_saw_end) {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(end.mu);
      failure = end.failure;
    }
    if (failure) {
      auto text = store::StreamEvent::error(*failure).serialize();
      if (text.ok()) (void)channel.send(*text);
    }
  }
  const auto ended = std::chrono::system_clock::now();
  channel.end();
  if (last_delta != std::chrono::system_clock::time_point{}) {
    const auto us = [](std::chrono::system_clock::time_point t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    base::trace::debug("stream forwarded", {{"events", std::to_string(forwarded)},
                                            {"last_delta_unix_us", us(last_delta)},
                                            {"end_unix_us", us(ended)}});
  }
}

base::Status start_stream(const StreamContext& ctx, StreamKey key, std::shared_ptr<Channel> channel,
                          EngineTask task) {
  auto [tx, rx] = base::bounded_channel<store::StreamEvent>(base::kStreamQueueCapacity);
  auto end = std::make_shared<StreamEnd>();
  std::stop_source stop;
  // Registered before either thread starts, so a turn that ends at once
  // still finds its own entry to remove.
  const std::uint64_t ticket = ctx.registry->insert(key, base::AbortHandle(stop));

  // The forwarder starts first: once it runs, it cleans up after itself
  // whatever becomes of the engine task.
  ctx.threads->add();
  try {
    std::thread([registry = ctx.registry, threads = ctx.threads, rx = std::move(rx), channel = std::move(channel),
                 end, key, ticket]() mutable {
      forward_stream_events(std::move(rx), *channel, *end, [&] { registry->cancel(key, ticket); });
      registry->remove(key, ticket);
      channel.reset();
      threads->done();
    }).detach();
  } catch (const std::system_error& e) {
    ctx.registry->remove(key, ticket);
    ctx.threads->done();
    return base::Error(std::string("the stream could not start: no thread could be started for it: ") + e.what());
  }

  ctx.threads->add();
  try {
    std::thread([engine = ctx.engine, threads = ctx.threads, task = std::move(task), tx = std::move(tx), end,
                 token = stop.get_token(), id = key.id]() mutable {
      base::Status status = base::ok();
      try {
        status = task(*engine, tx, token);
      } catch (const std::exception& e) {
        status = base::Error(std::string("stream task failed: ") + e.what());
      }
      if (!status.ok()) {
        const std::string text = status.error().to_string();
        base::trace::warn("stream " + std::to_string(id) + " failed: " + text,
                          {{"stream", std::to_string(id)}, {"error", text}});
        // A stopped stream ends quietly, as the page asked.
        if (!token.stop_requested()) {
          std::lock_guard lock(end->mu);
          end->failure = text;
        }
      }
      tx.reset();  // closes the queue for the forwarder
      engine.reset();
      threads->done();
    }).detach();
  } catch (const std::system_error& e) {
    // The queue's sender went with the task that never ran, so the
    // forwarder ends and removes the entry.
    ctx.threads->done();
    return base::Error(std::string("the stream could not start: no thread could be started for it: ") + e.what());
  }
  return base::ok();
}

}  // namespace plexa::commands
