// The error value of the tool framework's boot-time operations: an outermost message and an
// optional cause below it (a lower-level error, or the operating system's). A "{}" that shows an
// error shows the outermost message only; the chain is for logs and the host's own reports.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace tovlex::quillet {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // `message` with the system's text for `err` as its cause.
  static Error with_os_error(std::string message, int err);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when it has no cause).
  const Error& root_cause() const noexcept;
  // Every message of the chain, outermost first, joined by ": ".
  std::string chain_text() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace tovlex::quillet
