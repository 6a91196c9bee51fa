#pragma once
// A record field that may still be the text it was stored as. A long listing
// keeps each row's text (checked to read, so no error can wait) and reads it
// only when the field is first looked at, one row at a time, instead of
// building every row's value before the first is used.
//
//   Deferred<std::vector<RunStep>> steps;
//   if (!steps.adopt(column_text)) steps = PLEXA_TRY(record::from_text<std::vector<RunStep>>(column_text));
//   for (const RunStep& s : steps.get()) ...
//
// T is the value; the text reads as Stored, which T is made from (an
// optional field whose stored text is never "null"). Reading and writing
// through the record codecs go by the value, so a deferred field writes
// exactly what the value would.
//
// Const access from several threads at once is safe: each reads the text,
// the first to finish publishes its value and the others drop theirs.

#include "base/record.hpp"
#include "base/record_compact.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace plexa::base::record {

template <class T, class Stored = T>
class Deferred {
 public:
  Deferred() = default;
  Deferred(T value) : value_(new T(std::move(value))) {}
  Deferred(const Deferred& other) : text_(other.text_) {
    if (const T* v = other.value_.load(std::memory_order_acquire)) value_.store(new T(*v), std::memory_order_relaxed);
  }
  Deferred(Deferred&& other) noexcept
      : text_(std::move(other.text_)), value_(other.value_.exchange(nullptr, std::memory_order_acq_rel)) {
    other.text_.clear();
  }
  Deferred& operator=(Deferred other) noexcept {
    swap(other);
    return *this;
  }
  ~Deferred() { delete value_.load(std::memory_order_relaxed); }

  void swap(Deferred& other) noexcept {
    text_.swap(other.text_);
    T* mine = value_.load(std::memory_order_relaxed);
    value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.value_.store(mine, std::memory_order_relaxed);
  }

  // Keeps `text` for later when the compact reader takes it as a Stored;
  // false (and nothing changed) otherwise, for the caller to read it now and
  // report what is wrong with it. A caller adopting many texts of one form
  // passes one shape for them all.
  bool adopt(std::string_view text) { return adopt_checked(text, check_compact<Stored>(text)); }
  bool adopt(std::string_view text, CompactShape<Stored>& shape) { return adopt_checked(text, shape.check(text)); }

  const T& get() const {
    if (const T* v = value_.load(std::memory_order_acquire)) return *v;
    if (text_.empty()) return empty_value();
    T* fresh = new T(read_text());
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
      return *fresh;
    delete fresh;
    return *expected;
  }

  // For changing the value: the stored text no longer stands for it.
  T& get() {
    T* v = value_.load(std::memory_order_relaxed);
    if (!v) {
      v = new T(text_.empty() ? T{} : read_text());
      value_.store(v, std::memory_order_relaxed);
    }
    text_.clear();
    return *v;
  }

  // Whether the value is still its text (for tests).
  bool pending() const { return !text_.empty() && !value_.load(std::memory_order_acquire); }

  bool empty() const
    requires requires(const T& t) { t.empty(); }
  {
    return get().empty();
  }

  friend bool operator==(const Deferred& a, const Deferred& b) { return a.get() == b.get(); }

 private:
  bool adopt_checked(std::string_view text, bool readable) {
    if (text.empty() || !readable) return false;
    Deferred kept;
    kept.text_.assign(text);
    swap(kept);
    return true;
  }
  static const T& empty_value() {
    static const T empty{};
    return empty;
  }
  T read_text() const {
    Stored out{};
    // adopt() checked the text; a reader that disagrees with its checker is
    // a fault of ours, and the strict reader's value is then the one to keep.
    if (!read_compact(text_, out)) out = from_text<Stored>(text_).value_or(Stored{});
    return T(std::move(out));
  }

  std::string text_;
  mutable std::atomic<T*> value_{nullptr};
};

template <class T, class Stored>
struct Codec<Deferred<T, Stored>> {
  static bool read(const Src& s, Deferred<T, Stored>& out, Ctx& c) {
    T value{};
    if (!Codec<T>::read(s, value, c)) return false;
    out = Deferred<T, Stored>(std::move(value));
    return true;
  }
  static void write(std::string& o, const Deferred<T, Stored>& v) { Codec<T>::write(o, v.get()); }
  static nlohmann::json to_value(const Deferred<T, Stored>& v) { return Codec<T>::to_value(v.get()); }
};

}  // namespace plexa::base::record
