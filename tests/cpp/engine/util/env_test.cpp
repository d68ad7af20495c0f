/*
 * Checks how environment variables are read as switches, strings and unsigned numbers, where
 * unset, empty and malformed values must stay distinguishable from real ones. The number used has
 * blanks and a plus sign around it, which the reader accepts.
 */
#include "engine/util/env.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scoped_env.h"

namespace tovlex {
namespace {

using testing_support::ScopedEnv;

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
  // The largest 64-bit value parses; one more yields no value instead of wrapping to 0.
  EXPECT_EQ(parse_env_unsigned("18446744073709551615"),
            std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_EQ(parse_env_unsigned("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace tovlex
