// Error values and Result<T>: the way every operation reports failure.
// An Error is an immutable, cheaply copied handle; an empty Error means success. Errors form a
// chain (or tree) of causes: Is() tests identity against a sentinel anywhere in it, As<T>() finds
// the first typed payload. Safe to share between threads.
#pragma once

#include <any>
#include <cassert>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvin::base::errors {

// [[nodiscard]]: an operation's failure is handled or discarded in so many words
// (`(void)f();  // why`), never dropped by accident.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // true when this is a failure, so `if (err) return err;` reads naturally.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's full text; "<nil>" for success.
  const std::string& text() const;

  // Direct causes in operand order (empty for leaf errors).
  const std::vector<Error>& causes() const;

  // The typed payload of this link only (not the chain); empty when none.
  const std::any& payload() const;

  // Same object: what sentinels are compared by.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;

  friend Error New(std::string text);
  friend Error Make(std::string text, std::vector<Error> causes);
  friend Error Join(std::vector<Error> errs);
  friend Error MakeTyped(std::any payload, std::string text, std::vector<Error> causes);
};

// The non-template part of Typed().
Error MakeTyped(std::any payload, std::string text, std::vector<Error> causes);

// A leaf error. Sentinels are plain errors kept in a static and compared by identity.
Error New(std::string text);

// An error with the given full text that wraps `causes` (Go's "%w" operands; absent ones are
// dropped). Use it for formats like "%w (job %s)" or "enroll: %w: %w".
Error Make(std::string text, std::vector<Error> causes);

// "prefix: <cause text>", wrapping cause. Wrapping success gives success.
Error Wrap(const Error& cause, std::string_view prefix);

// Member texts joined by "\n"; absent members dropped; success when none remain.
Error Join(std::vector<Error> errs);

// An error carrying a typed value that As<T>() finds.
template <class T>
Error Typed(T value, std::string text, std::vector<Error> causes = {}) {
  return MakeTyped(std::any(std::move(value)), std::move(text), std::move(causes));
}

// True when target (compared by identity) is err or anywhere in its causes, depth-first.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, depth-first; nullptr when none.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* v = std::any_cast<T>(&err.payload())) return v;
  for (const Error& c : err.causes())
    if (const T* v = As<T>(c)) return v;
  return nullptr;
}

// Go's lower-case errno text ("connection refused", "address already in use").
std::string ErrnoText(int errnum);

// What a Result made from an empty Error holds instead: "internal error: result from an empty
// error". Building one is a bug of the caller; the Result still reports failure, in every build,
// so nobody reads a value that was never there.
const Error& ErrEmptyResult();

// A value or an Error, shaped like std::expected<T, Error>.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, e ? std::move(e) : ErrEmptyResult()) {}
  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure; success (empty Error) when a value is held.
  Error error() const { return has_value() ? Error() : std::get<1>(v_); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quorvin::base::errors

namespace quorvin::base {
using errors::Error;
using errors::Result;
}  // namespace quorvin::base
