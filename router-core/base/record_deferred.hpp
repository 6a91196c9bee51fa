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
// optional field whose stored text is never "null") and which the writer
// writes as it writes T. Reading through the record codecs goes by the value;
// writing writes the stored text itself when that text is exactly what the
// writer would write for the value (written_compact), and the value
// otherwise, so a deferred field always writes exactly what the value would.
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
#include <vector>

namespace plexa::base::record {

template <class T, class Stored = T>
class Deferred {
 public:
  Deferred() = default;
  Deferred(T value) : value_(new T(std::move(value))) {}
  Deferred(const Deferred& other) : text_(other.text_), as_written_(other.as_written_) {
    if (const T* v = other.value_.load(std::memory_order_acquire)) value_.store(new T(*v), std::memory_order_relaxed);
  }
  Deferred(Deferred&& other) noexcept
      : text_(std::move(other.text_)),
        value_(other.value_.exchange(nullptr, std::memory_order_acq_rel)),
        as_written_(other.as_written_) {
    other.text_.clear();
  }
  Deferred& operator=(Deferred other) noexcept {
    swap(other);
    return *this;
  }
  ~Deferred() { delete value_.load(std::memory_order_relaxed); }

  void swap(Deferred& other) noexcept {
    text_.swap(other.text_);
    std::swap(as_written_, other.as_written_);
    T* mine = value_.load(std::memory_order_relaxed);
    value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.value_.store(mine, std::memory_order_relaxed);
  }

  // Keeps `text` for later when the compact reader takes it as a Stored;
  // false (and nothing changed) otherwise, for the caller to read it now and
  // report what is wrong with it. A caller adopting many texts of one form
  // passes one shape for them all.
  bool adopt(std::string_view text) { return adopt_checked(text, check_compact<Stored>(text), AsWritten::Unknown); }
  bool adopt(std::string_view text, CompactShape<Stored>& shape) {
    const bool readable = shape.check(text);
    return adopt_checked(text, readable, shape.as_written());
  }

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
    // A list's compact text is "[]" exactly when the list is empty: no need
    // to read it to know.
    if constexpr (detail::is_instance<std::vector, T>::value) {
      if (!value_.load(std::memory_order_acquire) && !text_.empty()) return text_ == "[]";
    }
    return get().empty();
  }

  // Appends the stored text when it stands for the value exactly as the
  // writer writes it; false, with nothing appended, otherwise.
  bool append_stored(std::string& out) const {
    if (text_.empty() || as_written_ == AsWritten::No) return false;
    if (as_written_ == AsWritten::Unknown && !written_compact<Stored>(text_)) return false;
    out += text_;
    return true;
  }

  friend bool operator==(const Deferred& a, const Deferred& b) { return a.get() == b.get(); }

 private:
  // In place: a message read over and over keeps the room of its text.
  bool adopt_checked(std::string_view text, bool readable, AsWritten as_written) {
    if (text.empty() || !readable) return false;
    delete value_.exchange(nullptr, std::memory_order_acq_rel);
    text_.assign(text);
    as_written_ = as_written;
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
  AsWritten as_written_ = AsWritten::Unknown;  // of text_, set once when it is adopted
};

template <class T, class Stored>
struct Codec<Deferred<T, Stored>> {
  static bool read(const Src& s, Deferred<T, Stored>& out, Ctx& c) {
    T value{};
    if (!Codec<T>::read(s, value, c)) return false;
    out = Deferred<T, Stored>(std::move(value));
    return true;
  }
  static void write(std::string& o, const Deferred<T, Stored>& v) {
    if (!v.append_stored(o)) Codec<T>::write(o, v.get());
  }
  static nlohmann::json to_value(const Deferred<T, Stored>& v) { return Codec<T>::to_value(v.get()); }
};

}  // namespace plexa::base::record
