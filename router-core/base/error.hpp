/*
 * Carries a failure from where it arises up to whoever handles it. A function returns either a
 * value or an Error; PLEXA_TRY unwraps the value or returns the error early, and context() puts
 * each caller's message in front on the way up. Check ok() before reading a value or an error,
 * since the accessors assert that the matching one is held. The void form stores only an optional
 * error, so its default state is success.
 */
#pragma once
// Errors are values: a chain of context messages, outermost first, shown
// joined by ": ". Fallible functions return Result<T>; exceptions never cross
// a module boundary.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plexa::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  explicit Error(const char* message) : Error(std::string(message)) {}
  explicit Error(std::string_view message) : Error(std::string(message)) {}

  // Adds an outer message: "outer: inner".
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    // Works on a copy, so an error that is still in use elsewhere keeps its own chain.
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost message, where the failure itself was described.
  const std::string& root() const;
  // The whole chain joined by ": ".
  std::string to_string() const;
  std::string message() const { return to_string(); }

  // Compares message by message, so one message "a: b" differs from the chain "a", "b" although
  // both print alike.
  bool operator==(const Error& other) const = default;

 private:
  // Error("no file").context("load") holds "load", "no file". Empty for a default-constructed
  // Error, which prints as an empty string.
  std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  // Implicit, so a function can simply return its value. Error and Result are excluded so that
  // they reach the failure constructor and the copy or move constructors, even when T could itself
  // be built from them.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Error> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(data_); }
  const T& value() const& { assert(ok()); return std::get<0>(data_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  // Returns a new object, where value() on an rvalue returns a reference into the Result.
  // PLEXA_TRY needs this form, since its Result is gone once the macro's block ends.
  T take_value() && { assert(ok()); return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(data_); }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

  // Copies the held value, so T must be copyable; the fallback is converted to T only on failure.
  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

  // Wraps a failure in one more outer message; a success passes through.
  Result context(std::string outer) && {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(data_)).context(std::move(outer));
  }

 private:
  // Index 0 is success and 1 is failure. Moving the content out leaves the index as it was, so
  // ok() answers the same after take_value() or take_error().
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  void take_value() && { assert(ok()); }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error take_error() && { assert(!ok()); return std::move(*error_); }
  Result context(std::string outer) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(outer));
  }

 private:
  // Empty means success. take_error() moves the Error out but leaves the optional engaged, so ok()
  // stays false.
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace plexa::base

// PLEXA_TRY(expr): evaluates a Result; on failure returns its error from the
// enclosing function, otherwise yields the value (nothing for Result<void>).
#define PLEXA_TRY(...)                                              \
  ({                                                                \
    auto&& plexa_try_result_ = (__VA_ARGS__);                       \
    if (!plexa_try_result_.ok())                                    \
      return std::move(plexa_try_result_).take_error();             \
    std::move(plexa_try_result_).take_value();                      \
  })

// PLEXA_TRY_CTX(expr, "outer"): as PLEXA_TRY, adding one context message.
#define PLEXA_TRY_CTX(expr, outer)                                  \
  ({                                                                \
    auto&& plexa_try_result_ = (expr);                              \
    if (!plexa_try_result_.ok())                                    \
      return std::move(plexa_try_result_).take_error().context(outer); \
    std::move(plexa_try_result_).take_value();                      \
  })
