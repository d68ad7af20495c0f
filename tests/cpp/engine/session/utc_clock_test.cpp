// The stamps of auto-timestamped writes and the temporal functions called without an argument
// read one UTC clock, whatever zone the machine's local time is in.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/formats/records/schema_records.h"
#include "engine/session/execute.h"
#include "engine/util/clock.h"
#include "test_support/scoped_env.h"

namespace tovlex::session {
namespace {

using testing_support::ScopedEnv;

// Puts TZ in force for the scope (the C library reads it only at tzset) and back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { ::tzset(); }
  ~ScopedZone() {
    env_.reset();
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// Seconds east of UTC of the local zone now in force.
long local_offset_seconds() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return local.tm_gmtoff;
}

std::int64_t unix_nanos(const Timestamp& t) {
  return (static_cast<std::int64_t>(t.date.days) * 86400 + t.seconds) * 1'000'000'000 + t.nanos;
}

std::int64_t unix_nanos(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t seconds_of_text(const std::string& hh_mm_ss) {
  return std::stoi(hh_mm_ss.substr(0, 2)) * 3600 + std::stoi(hh_mm_ss.substr(3, 2)) * 60 +
         std::stoi(hh_mm_ss.substr(6, 2));
}

std::vector<std::vector<Value>> run(DirGraph& g, const std::string& query) {
  return execute_mut(g, query, ExecuteOptions{}).result.rows;
}

// POSIX zone strings need no zone database: "-05:30" is east of UTC, "+09" west of it.
class UtcClockTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UtcClockTest, StampsAndArgumentlessTemporalFunctionsAgreeOnUtc) {
  ScopedZone zone(GetParam());
  ASSERT_NE(local_offset_seconds(), 0) << "the zone does not move local time off UTC";

  DirGraph g;
  g.schema_definition.emplace().node_schemas["Doc"].auto_timestamp = true;
  const std::int64_t before = unix_nanos(utc_now());
  std::vector<std::vector<Value>> created =
      run(g, "CREATE (d:Doc {id: 1}) RETURN d.updated_at AS stamp, datetime() AS now, "
             "localdatetime() AS local, time() AS t, localtime() AS lt");
  std::vector<std::vector<Value>> set =
      run(g, "MATCH (d:Doc {id: 1}) SET d.n = 1 RETURN d.updated_at AS stamp, datetime() AS now, "
             "localdatetime() AS local, time() AS t, localtime() AS lt");
  const std::int64_t after = unix_nanos(utc_now());

  for (const auto* rows : {&created, &set}) {
    ASSERT_EQ(rows->size(), 1u);
    const std::vector<Value>& row = rows->front();
    ASSERT_TRUE(row[0].is_timestamp() && row[1].is_timestamp() && row[2].is_timestamp());
    const std::int64_t stamp = unix_nanos(row[0].as_timestamp());
    const std::int64_t now = unix_nanos(row[1].as_timestamp());
    const std::int64_t local = unix_nanos(row[2].as_timestamp());
    // The stamp is written before the RETURN reads the clock, and all lie within the run.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, now);
    EXPECT_LE(now, after);
    EXPECT_LE(before, local);
    EXPECT_LE(local, after);
    // time() and localtime() give the UTC time of day, to the second.
    const std::int64_t day_second = now / 1'000'000'000 % 86400;
    const std::int64_t slack = (after - before) / 1'000'000'000 + 1;
    for (const Value& text : {row[3], row[4]}) {
      ASSERT_TRUE(text.is_string());
      const std::int64_t second = seconds_of_text(std::string(text.as_str()));
      const std::int64_t apart = (second - day_second + 86400) % 86400;
      EXPECT_LE(std::min(apart, 86400 - apart), slack) << text.as_str();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, UtcClockTest, ::testing::Values("XYZ-05:30", "ABC+09"));

}  // namespace
}  // namespace tovlex::session
