#include "quillet/error.h"

#include <cstring>

namespace tovlex::quillet {

Error Error::with_os_error(std::string message, int err) {
  // strerror_r in its GNU form may return a static text instead of filling the buffer.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string cause = text;
  cause += " (os error ";
  cause += std::to_string(err);
  cause += ')';
  return Error(std::move(message), Error(std::move(cause)));
}

const Error& Error::root_cause() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string Error::chain_text() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace tovlex::quillet
