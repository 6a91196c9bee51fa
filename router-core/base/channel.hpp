#pragma once
// Channels between threads. A bounded channel carries a stream's events from
// the task that produces them to the one that forwards them; a one-shot
// channel carries a single answer (an approval, a sign-in token).
//
// Both ends are shared handles. A send fails once every receiver is gone; a
// receive ends once every sender is gone and the queue is drained. Every wait
// honours a std::stop_token so an aborted task never stays blocked.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace plexa::base {

// The capacity of a stream's event queue.
inline constexpr std::size_t kStreamQueueCapacity = 512;

namespace detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `mu`, trying for a moment before sleeping on it: a channel's lock is
// held for a few moves at a time, while sleeping and being woken cost a
// thread switch each, on the sender's side as much as the receiver's.
inline std::unique_lock<std::mutex> lock_soon(std::mutex& mu) {
  for (int i = 0; i < 256; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
    cpu_relax();
  }
  return std::unique_lock<std::mutex>(mu);
}

// The queue of a bounded channel: a ring whose slots are reused, so a stream
// of events costs no allocation per event once the ring has grown to the
// stream's usual backlog (it doubles on demand, never past the channel's
// capacity rounded up to a power of two).
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return slots_[head_]; }

  void push_back(T&& value) {
    if (size_ == cap_) grow();
    std::construct_at(slots_ + ((head_ + size_) & (cap_ - 1)), std::move(value));
    ++size_;
  }
  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  void grow() {
    std::size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    T* slots = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slots_ + ((head_ + i) & (cap_ - 1));
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }
  T* slots_ = nullptr;
  std::size_t cap_ = 0;  // zero or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mu;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  // Apart from the lock, which a receiver may be trying for while a sender
  // fills the queue.
  alignas(64) Ring<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  // Threads blocked on readable / writable. A notify with nobody waiting
  // still costs a lock and a futex call on every event, so it is skipped.
  std::size_t readers_waiting = 0;
  std::size_t writers_waiting = 0;
  bool closed = false;  // the receiving side closed: no more sends
  // Counts the changes a waiting receiver looks for (values arrived, the last
  // sender left), so it can watch for them for a moment before it sleeps.
  alignas(64) std::atomic<std::uint64_t> arrivals{0};

  // A sender waits for `room` free slots (or for the channel to close).
  bool can_send(std::size_t room = 1) const { return closed || receivers == 0 || capacity - queue.size() >= room; }
  bool can_recv() const { return !queue.empty() || senders == 0; }
  void wake_reader() {
    arrivals.fetch_add(1, std::memory_order_release);
    if (readers_waiting > 0) readable.notify_one();
  }
  // With the lock held and nothing to receive: lets go of the lock and watches
  // for an arrival for a moment, then takes the lock again. A stream's values
  // come in runs a few microseconds apart; a receiver that slept between
  // them would cost the sender a wake-up call per run, and itself a thread
  // switch.
  template <class Lock>
  void linger(Lock& lock, const std::stop_token& stop) {
    const std::uint64_t seen = arrivals.load(std::memory_order_relaxed);
    lock.unlock();
    for (int i = 0; i < 4096; ++i) {
      if (arrivals.load(std::memory_order_acquire) != seen || stop.stop_requested()) break;
      cpu_relax();
    }
    lock = lock_soon(mu);
  }
  // A run of values that found the queue full waits for this much room, not
  // for each slot: a sender woken per value would trade one thread switch
  // per value with the receiver.
  std::size_t run_room() const { return capacity / 4 > 1 ? capacity / 4 : 1; }
  // Called after one value left the queue. The free room grows one by one,
  // so every waiting sender's need (one slot, or at most run_room()) is met
  // exactly as the room reaches one or run_room(); both wake every sender.
  void wake_writer() {
    if (writers_waiting == 0) return;
    std::size_t room = capacity - queue.size();
    if (room == 1 || room == run_room()) writable.notify_all();
  }
  // Waits on `cv` until `ready`, counted in `waiting`; the lock is held.
  template <class Lock, class Ready>
  bool wait(std::condition_variable_any& cv, std::size_t& waiting, Lock& lock, std::stop_token& stop,
            Ready ready) {
    if (ready()) return true;
    ++waiting;
    bool ok = cv.wait(lock, stop, ready);
    --waiting;
    return ok;
  }
  template <class Lock, class Rep, class Period, class Ready>
  bool wait_for(std::condition_variable_any& cv, std::size_t& waiting, Lock& lock, std::stop_token& stop,
                std::chrono::duration<Rep, Period> timeout, Ready ready) {
    if (ready()) return true;
    ++waiting;
    bool ok = cv.wait_for(lock, stop, timeout, ready);
    --waiting;
    return ok;
  }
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
  // closed) or the stop token fired, before there was room or after.
  bool send(T value, std::stop_token stop = {}) {
    if (!state_) return false;
    auto& st = *state_;
    auto lock = detail::lock_soon(st.mu);
    bool room = st.wait(st.writable, st.writers_waiting, lock, stop, [&] { return st.can_send(); });
    // Checked under the lock, so nothing enters the queue once a stop was
    // requested, even when there is room.
    if (!room || st.closed || st.receivers == 0 || stop.stop_requested()) return false;
    st.queue.push_back(std::move(value));
    st.wake_reader();
    return true;
  }

  // Sends every value in order, as send() one by one would, but waits for
  // room and wakes the receiver once per run of values that fits, not once per
  // value. Once the queue is full it waits until a quarter of it is free
  // (or room for all that is left), so receiver and sender do not take turns
  // value by value. `values` is left empty when all were sent; false as for send(),
  // with the values not yet sent dropped.
  template <class Container>
  bool send_all(Container& values, std::stop_token stop = {}) {
    if (!state_) return false;
    auto it = values.begin();
    const auto end = values.end();
    bool sent = true;
    {
      auto& st = *state_;
      auto lock = detail::lock_soon(st.mu);
      while (it != end) {
        const std::size_t left = static_cast<std::size_t>(std::distance(it, end));
        const std::size_t need = std::min(left, st.run_room());
        bool room = st.wait(st.writable, st.writers_waiting, lock, stop, [&] { return st.can_send(need); });
        if (!room || st.closed || st.receivers == 0 || stop.stop_requested()) {
          sent = false;
          break;
        }
        while (it != end && st.queue.size() < st.capacity) st.queue.push_back(std::move(*it++));
        st.wake_reader();
      }
    }
    values.clear();
    return sent;
  }

  // Never blocks: false when full or the receiver is gone.
  bool try_send(T value) {
    if (!state_) return false;
    auto lock = detail::lock_soon(state_->mu);
    if (state_->closed || state_->receivers == 0 || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(value));
    state_->wake_reader();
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
    if (--state_->senders == 0) {
      state_->arrivals.fetch_add(1, std::memory_order_release);
      state_->readable.notify_all();
    }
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
    auto& st = *state_;
    auto lock = detail::lock_soon(st.mu);
    if (!st.can_recv()) st.linger(lock, stop);
    st.wait(st.readable, st.readers_waiting, lock, stop, [&] { return st.can_recv(); });
    return pop_locked();
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    auto& st = *state_;
    auto lock = detail::lock_soon(st.mu);
    st.wait_for(st.readable, st.readers_waiting, lock, stop, timeout, [&] { return st.can_recv(); });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    auto lock = detail::lock_soon(state_->mu);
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
    state_->wake_writer();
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

  // True once the sender was dropped without sending: no value will come.
  bool abandoned() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->sender_gone && !state_->value.has_value();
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
