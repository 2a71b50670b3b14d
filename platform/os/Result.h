// The one error style: a call either gives its value or an Error saying
// which call failed, with errno and what it was doing. Platform-shaped codes
// (OSStatus, CVReturn, NSError) are made from an Error only at the API
// boundary. It lives with the OS layer, header only; the product code kept
// by a port (the relay's frame pipe) uses it from here too.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace os {

struct Error {
  int code = 0;      // errno, or 0 for a refusal of our own
  std::string call;  // the failing call or check, e.g. "open", "mode"
  std::string text;  // what it was about, e.g. a path

  // "call text: strerror(code)", or "call text" when code is 0.
  std::string describe() const {
    std::string line = call;
    if (!text.empty()) line += " " + text;
    if (code != 0) line += std::string(": ") + std::strerror(code);
    return line;
  }
};

// An Error from the current errno.
inline Error lastError(std::string call, std::string text = {}) { return Error{errno, std::move(call), std::move(text)}; }
// A refusal that is not a failed system call.
inline Error refusal(std::string call, std::string text) { return Error{0, std::move(call), std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace os
