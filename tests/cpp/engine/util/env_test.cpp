#include "engine/util/env.h"

#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), old_(env_string(name)) {
    set(value);
  }
  ~ScopedEnv() { set(old_); }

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

TEST(Env, Readers) {
  ScopedEnv empty("TOVLEX_TEST_EMPTY", "");
  ScopedEnv unset("TOVLEX_TEST_UNSET", std::nullopt);
  ScopedEnv num("TOVLEX_TEST_NUM", " +12 ");
  EXPECT_TRUE(env_flag("TOVLEX_TEST_EMPTY"));  // switches count when present at all
  EXPECT_FALSE(env_flag("TOVLEX_TEST_UNSET"));
  EXPECT_EQ(env_string("TOVLEX_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env_nonempty("TOVLEX_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(env_unsigned("TOVLEX_TEST_NUM"), std::optional<std::uint64_t>(12));
  EXPECT_EQ(env_unsigned("TOVLEX_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(env_unsigned("TOVLEX_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(parse_env_unsigned("18446744073709551615"),
            std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_EQ(parse_env_unsigned("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace tovlex
