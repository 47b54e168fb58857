#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bridge {

// Extra data that a few errors carry beside their text (for instance what went wrong in an HTTP
// request). Their text is still just the code.
struct ErrorData {
  virtual ~ErrorData() = default;
};

// A failure value. The text is the system's error code, optionally followed by ": " and a
// detail. A default-constructed Error means success. Errors are cheap to copy (shared state)
// and may wrap a cause, join several members, remember an errno, or carry typed data.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  // An error whose text is `text` and whose cause is `cause` (searchable through `wraps`).
  static Error wrap(std::string text, Error cause);
  // An error with its own text that carries data (text is still the code).
  static Error withData(std::string text, std::shared_ptr<const ErrorData> data, Error cause = {});
  // An error from a failed system call: the text is `context` + ": " + strerror(errnum).
  static Error fromErrno(std::string_view context, int errnum);
  // Several errors joined: text joined by "\n", members kept. Successes are dropped; joining
  // nothing (or only successes) is success, and joining one error returns that error.
  static Error join(std::vector<Error> errors);

  bool failed() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }
  explicit operator bool() const { return failed(); }

  // The whole text ("" for success).
  const std::string& text() const;
  // The code: the text up to the first ": " (the whole text when there is none).
  std::string_view code() const;
  // True when the text is exactly `text`.
  bool is(std::string_view text) const { return failed() && this->text() == text; }
  // The same error value (identity), for the few fixed sentinel errors.
  bool sameAs(const Error& other) const { return state_ && state_ == other.state_; }

  // The errno of this error or of any error it wraps or joins (0 when none).
  int sysErrno() const;
  const Error& cause() const;
  const std::vector<Error>& members() const;

  // Searches this error, its causes and joined members for the first error satisfying `pred`.
  template <class Pred>
  const Error* find(Pred&& pred) const {
    if (!failed())
      return nullptr;
    if (pred(*this))
      return this;
    if (const Error* hit = cause().find(pred))
      return hit;
    for (const Error& member : members()) {
      if (const Error* hit = member.find(pred))
        return hit;
    }
    return nullptr;
  }
  // True when this error or one it wraps or joins is `sentinel` by identity.
  bool wraps(const Error& sentinel) const {
    return find([&](const Error& e) { return e.sameAs(sentinel); }) != nullptr;
  }
  // The first data of type T found in this error or its causes and members.
  template <class T>
  const T* data() const {
    const T* out = nullptr;
    find([&](const Error& e) {
      out = e.state_ && e.state_->data ? dynamic_cast<const T*>(e.state_->data.get()) : nullptr;
      return out != nullptr;
    });
    return out;
  }

 private:
  struct State {
    std::string text;
    int sysErrno = 0;
    std::shared_ptr<const ErrorData> data;
    std::vector<Error> members;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const State> state_;
};

inline bool operator==(const Error& error, std::string_view text) {
  return error.is(text);
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(value_); }
  bool failed() const { return !ok(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(value_); }
  const T& value() const& { return std::get<T>(value_); }
  T&& value() && { return std::get<T>(std::move(value_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  Error error() const { return ok() ? Error{} : std::get<Error>(value_); }

 private:
  std::variant<T, Error> value_;
};

}  // namespace bridge
