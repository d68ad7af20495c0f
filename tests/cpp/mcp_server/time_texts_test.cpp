/*
 * Pins down three text helpers against fixed inputs: how an elapsed time picks its units, how a
 * UTC timestamp drops its fraction, and how a path is made absolute from its components.
 */
#include "mcp_server/time_texts.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tovlex::mcp_server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Milliseconds are dropped, not rounded, and from one hour up two units are shown even when the
// second is zero. So 3'661'000 ms gives "1h 1m", losing its last second.
TEST(AgoText, CountsWholeSecondsInTheLargestUnits) {
  const SystemTime now = SystemTime{} + seconds(1'800'000'000);
  const struct {
    long long elapsed_ms;
    const char* text;
  } cases[] = {
      {0, "0s"},          {999, "0s"},          {59'000, "59s"},       {59'999, "59s"},
      {60'000, "1m"},     {3'599'000, "59m"},   {3'600'000, "1h 0m"},  {3'661'000, "1h 1m"},
      {86'399'000, "23h 59m"}, {86'400'000, "1d 0h"}, {90'000'000, "1d 1h"},
      {-5'000, "0s"},  // a time in the future
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    // The case of -5'000 puts the first argument five seconds after `now`, which must read as no
    // time passed.
    EXPECT_EQ(ago_text(now - milliseconds(c.elapsed_ms), now), c.text);
  }
}

TEST(UtcTimestamp, ShowsTheWholeSecondOnly) {
  const SystemTime at = SystemTime{} + seconds(1'797'356'576) + milliseconds(999);
  EXPECT_EQ(utc_timestamp(at), "2026-12-15T17:42:56Z");
  // Before the epoch the fraction still goes towards the earlier second.
  EXPECT_EQ(utc_timestamp(SystemTime{} - milliseconds(500)), "1969-12-31T23:59:59Z");
}

TEST(AbsolutePath, NormalisesByComponentsAlone) {
  const struct {
    const char* path;
    const char* absolute;
  } cases[] = {
      {"a/./b/../c", "/w/a/c"}, {"/..", "/"},           {"", "/w"},
      {"../../..", "/"},        {"/x//y/", "/x/y"},     {"./g.tvx", "/w/g.tvx"},
      {"/a/b/../../..", "/"},   {"a/../../b", "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(absolute_path(c.path, "/w"), c.absolute);
  }
  // Without a given directory the process's own is used, its links unresolved.
  const std::string cwd = std::filesystem::current_path().string();
  // `x/../y` loses its first two components, so both sides name `y` under the same directory.
  EXPECT_EQ(absolute_path("x/../y"), absolute_path("y", cwd));
}

}  // namespace
}  // namespace tovlex::mcp_server
