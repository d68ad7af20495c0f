// Test helper: sets or unsets an environment variable for one scope and puts the old state
// back afterwards, so that tests reading TOVLEX_* settings do not leak into each other.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "engine/util/env.h"

namespace tovlex::testing_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), old_(env_string(name)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tovlex::testing_support
