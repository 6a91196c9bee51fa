#pragma once
// Channels between threads. A bounded channel carries a stream's events from
// the task that produces them to the one that forwards them; a one-shot
// channel carries a single answer (an approval, a sign-in token).
//
// Both ends are shared handles. A send fails once every receiver is gone; a
// receive ends once every sender is gone and the queue is drained. Every wait
// honours a std::stop_token so an aborted task never stays blocked.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace plexa::base {

// The capacity of a stream's event queue.
inline constexpr std::size_t kStreamQueueCapacity = 512;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;  // the receiving side closed: no more sends
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while the queue is full. False when the receiver is gone (or
  // closed) or the stop token fired before there was room.
  bool send(T value, std::stop_token stop = {}) {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    bool room = state_->writable.wait(lock, stop, [&] {
      return state_->closed || state_->receivers == 0 || state_->queue.size() < state_->capacity;
    });
    if (!room || state_->closed || state_->receivers == 0) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

  // Sends every value in order, as send() one by one would, but waits for
  // room and wakes the receiver once per run of values that fits, not once per
  // value. `values` is left empty when all were sent; false as for send(),
  // with the values not yet sent dropped.
  template <class Container>
  bool send_all(Container& values, std::stop_token stop = {}) {
    if (!state_) return false;
    auto it = values.begin();
    const auto end = values.end();
    bool sent = true;
    {
      std::unique_lock lock(state_->mu);
      while (it != end) {
        bool room = state_->writable.wait(lock, stop, [&] {
          return state_->closed || state_->receivers == 0 || state_->queue.size() < state_->capacity;
        });
        if (!room || state_->closed || state_->receivers == 0) {
          sent = false;
          break;
        }
        while (it != end && state_->queue.size() < state_->capacity) state_->queue.push_back(std::move(*it++));
        state_->readable.notify_one();
      }
    }
    values.clear();
    return sent;
  }

  // Never blocks: false when full or the receiver is gone.
  bool try_send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->closed || state_->receivers == 0 || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(value));
    state_->readable.notify_one();
    return true;
  }

  // True once nobody will ever receive again.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed || state_->receivers == 0;
  }

  // Drops this handle early (as the destructor would).
  void reset() {
    detach();
    state_.reset();
  }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->readable.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Receiver(const Receiver& o) : state_(o.state_) { attach(); }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { detach(); }

  // The next value; none once every sender is gone and the queue is empty, or
  // when the stop token fires first.
  std::optional<T> recv(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->readable.wait(lock, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->readable.wait_for(lock, stop, timeout,
                              [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return pop_locked();
  }

  // No more sends are accepted; what is queued can still be drained.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->writable.notify_all();
  }

  // True when every sender is gone (the queue may still hold values).
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->senders == 0;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

  void reset() {
    detach();
    state_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    state_->writable.notify_one();
    return value;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->receivers == 0) state_->writable.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
ChannelPair<T> bounded_channel(std::size_t capacity = kStreamQueueCapacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// One value, once. The receiver learns when the sender was dropped unsent.
template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    drop();
    state_ = std::move(o.state_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // False when the receiver is gone; the value is then discarded.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone || state_->value) return false;
    state_->value = std::move(value);
    state_->cv.notify_all();
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    // The state may die with this handle, so the lock is released first.
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->sender_gone = true;
    s->cv.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    drop();
    state_ = std::move(o.state_);
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // The value; none when the sender was dropped unsent or the token fired.
  std::optional<T> wait(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, stop, [&] { return state_->value.has_value() || state_->sender_gone; });
    return take_locked();
  }

  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, stop, timeout,
                        [&] { return state_->value.has_value() || state_->sender_gone; });
    return take_locked();
  }

 private:
  std::optional<T> take_locked() {
    if (!state_->value) return std::nullopt;
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  void drop() {
    auto s = std::move(state_);
    if (!s) return;
    std::lock_guard lock(s->mu);
    s->receiver_gone = true;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShotPair {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T>
OneShotPair<T> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace plexa::base
