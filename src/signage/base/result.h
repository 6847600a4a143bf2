// Error values and the Result<T> type that every module returns instead of
// throwing across its boundary.
//
// An Error carries a short code, for callers that must tell outcomes apart,
// and the text that reaches the user. Layers add context with Wrap, which
// keeps the code. Error and Result are plain values: safe to copy and to move
// between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>

namespace signage {

enum class ErrorCode {
  kInvalidArgument,  // the input is malformed or out of range
  kNotFound,         // a file, record or route does not exist
  kConflict,         // the request collides with the current state
  kPermission,       // refused by an access check or by the operating system
  kUnavailable,      // a peer or resource cannot be reached now
  kCancelled,        // the stop signal fired
  kInternal,         // anything else
};

class Error {
 public:
  Error() = default;
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error InvalidArgument(std::string m) { return {ErrorCode::kInvalidArgument, std::move(m)}; }
  static Error NotFound(std::string m) { return {ErrorCode::kNotFound, std::move(m)}; }
  static Error Conflict(std::string m) { return {ErrorCode::kConflict, std::move(m)}; }
  static Error Permission(std::string m) { return {ErrorCode::kPermission, std::move(m)}; }
  static Error Unavailable(std::string m) { return {ErrorCode::kUnavailable, std::move(m)}; }
  static Error Cancelled(std::string m) { return {ErrorCode::kCancelled, std::move(m)}; }
  static Error Internal(std::string m) { return {ErrorCode::kInternal, std::move(m)}; }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // Returns "<prefix><message>" with the same code. The prefix carries its own
  // separator, so "read state (preserved on disk): " reads as it will print.
  Error Wrap(std::string_view prefix) const {
    return {code_, std::string(prefix) + message_};
  }

 private:
  ErrorCode code_ = ErrorCode::kInternal;
  std::string message_;
};

template <class T>
using Result = boost::system::result<T, Error>;
using Status = Result<void>;

// Called by Result<T>::value() on an error; throws std::runtime_error with the
// message. Code that checks its results never reaches it.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace signage
