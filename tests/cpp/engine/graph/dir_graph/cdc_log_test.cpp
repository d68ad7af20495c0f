/*
 * Tests the change log's numbering and the text cursors that point into it. Published events get
 * consecutive numbers from 1, and a ring of fixed capacity drops the oldest, so a status tells
 * which numbers are still held. A cursor combines the log's epoch with such a number, and parsing
 * it against a status either gives the number back or explains the refusal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/cdc_log.h"

namespace tovlex::cdc {
namespace cdc_log_test {

// Makes n events for nodes with the ids 0 to n - 1; n must not be negative, as it is cast to an
// unsigned size. The numbering is left to publish.
std::vector<ChangeEvent> creates(int n) {
  std::vector<ChangeEvent> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    NodeChange change;
    change.node_type = "T";
    change.node_id = Value::int64(i);
    out[static_cast<std::size_t>(i)].element = std::move(change);
  }
  return out;
}

TEST(CdcLog, PublishNumbersEventsAndEvictsTheOldest) {
  CdcLog log(3, EnrichmentMode::Off);
  CdcStatus s = log.status();
  EXPECT_EQ(s.buffered, 0u);
  EXPECT_EQ(s.earliest, 1u);
  EXPECT_EQ(s.current, 0u);
  // Five events get the numbers 1 to 5, and a ring of three keeps 3, 4 and 5. Before that, the
  // empty log reports 1 as earliest, one past its current 0.
  log.publish(creates(5));
  s = log.status();
  EXPECT_EQ(s.buffered, 3u);
  EXPECT_EQ(s.earliest, 3u);
  EXPECT_EQ(s.current, 5u);
  // Reconfiguring keeps the epoch and the numbering; a smaller ring keeps the newest events.
  const CdcStatus shrunk = log.reconfigure(1, EnrichmentMode::Full);
  EXPECT_EQ(shrunk.epoch, s.epoch);
  EXPECT_EQ(shrunk.earliest, 5u);
  EXPECT_EQ(shrunk.enrichment, EnrichmentMode::Full);
  log.publish(creates(1));
  EXPECT_EQ(log.status().current, 6u);
  EXPECT_EQ(log.status().buffered, 1u);
  // Every new log takes an epoch of its own; a clone keeps its source's.
  CdcLog other(1, EnrichmentMode::Off);
  EXPECT_GT(other.status().epoch, s.epoch);
  EXPECT_EQ(log.clone()->status().current, 6u);
  EXPECT_EQ(log.clone()->status().epoch, s.epoch);
}

TEST(CdcCursor, FormatsAndParses) {
  EXPECT_EQ(format_cdc_cursor(1, 5), "cdc:0000000000000001:0000000000000005");
  const CdcStatus status{/*epoch=*/0xab, /*capacity=*/10, /*buffered=*/3, /*earliest=*/8,
                         /*current=*/10, EnrichmentMode::Off};
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seq;  // none: refused
    const char* starts;                // the refusal's beginning
  };
  // The status holds the changes 8 to 10 of epoch 171, which is 0xab. Each part must be 16
  // characters long; a leading plus sign and capitals are accepted, while a minus sign, a space or
  // 0x is not.
  const std::vector<Case> cases = {
      {"cdc:00000000000000ab:000000000000000a", 10, ""},
      {"cdc:00000000000000AB:0000000000000009", 9, ""},
      {"cdc:+0000000000000ab:+000000000000008", 8, ""},
      {"cdc:00000000000000ab:0000000000000006", std::nullopt, "db.cdc.query: this cursor is too old"},
      {"cdc:00000000000000ab:000000000000000b", std::nullopt,
       "db.cdc.query: this cursor addresses change 11"},
      {"cdc:00000000000000ac:0000000000000001", std::nullopt,
       "db.cdc.query: this cursor belongs to change-stream epoch 172"},
      {"cdc:00000000000000ab:00000000000000a", std::nullopt, "db.cdc.query: 'cdc:"},
      {"cdc:00000000000000ab:-000000000000001", std::nullopt, "db.cdc.query: 'cdc:"},
      {"cdc:00000000000000ab: 000000000000001", std::nullopt, "db.cdc.query: 'cdc:"},
      {"cdc:00000000000000ab:0x0000000000000a", std::nullopt, "db.cdc.query: 'cdc:"},
      {"cdc:00000000000000ab000000000000000a", std::nullopt, "db.cdc.query: 'cdc:"},
      {"cdc:", std::nullopt, "db.cdc.query: 'cdc:'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CursorParse parsed = parse_cdc_cursor(c.text, status, std::nullopt);
    EXPECT_EQ(parsed.seq, c.seq);
    if (!c.seq) {
      // Only the beginning is compared, because the rest of the message may vary.
      EXPECT_EQ(parsed.error.rfind(c.starts, 0), 0u) << parsed.error;
    }
  }
}

TEST(CdcCursor, TheLargestPositionIsNotTooOld) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding one to this position would wrap around to 0, which would look older than the earliest
  // change.
  const CdcStatus status{1, 10, 0, kMax, kMax, EnrichmentMode::Off};
  EXPECT_EQ(parse_cdc_cursor(format_cdc_cursor(1, kMax), status, std::nullopt).seq, kMax);
}

}  // namespace cdc_log_test
}  // namespace tovlex::cdc
