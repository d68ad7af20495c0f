// The messages of the compute steps' reading, evaluating and writing stages, and the small
// lookups the steps share (a column by name, the positions of group-by columns, the
// accumulators of a new aggregate group, the shape of a date text).
//
// A step's message names the step and the stage before the cause ("chain: write row: {}");
// the driver wraps it as "compute[{index}] ({op}): {message}" and stops the build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/expr_value.h"

namespace tovlex::compute {

// The file system's description of an error number: "{text} (os error {n})".
std::string os_error_text(int err);

namespace msg {
// Each holds one placeholder: the CSV layer's or the evaluator's text, or a path (chain open
// and create have two: the path, then the cause).
inline constexpr std::string_view kDeriveCsvRow = "derive: csv row: {}";
inline constexpr std::string_view kDeriveEval = "derive '{}': eval: {}";
inline constexpr std::string_view kDeriveWriteHeader = "derive: write header: {}";
inline constexpr std::string_view kDeriveWriteRow = "derive: write row: {}";
inline constexpr std::string_view kFilterCsvHeader = "filter: csv header: {}";
inline constexpr std::string_view kFilterWhereEval = "filter 'where' eval: {}";
inline constexpr std::string_view kFilterCsvRow = "filter: csv row: {}";
inline constexpr std::string_view kFilterWriteHeader = "filter: write header: {}";
inline constexpr std::string_view kFilterWriteRow = "filter: write row: {}";
inline constexpr std::string_view kChainOpen = "chain: open {}: {}";
inline constexpr std::string_view kChainCreate = "chain: create {}: {}";
inline constexpr std::string_view kChainCsvRow = "chain: csv row: {}";
inline constexpr std::string_view kChainWriteHeader = "chain: write header: {}";
inline constexpr std::string_view kChainWriteRow = "chain: write row: {}";
inline constexpr std::string_view kChainFlush = "chain: flush: {}";
inline constexpr std::string_view kChainGroupByMissing =
    "chain: group_by column '{}' not in csv headers";
inline constexpr std::string_view kCalendarOpen = "calendar: open {}: {}";
inline constexpr std::string_view kCalendarWriteDateHeader = "calendar: write Date header: {}";
inline constexpr std::string_view kCalendarWriteDateRow = "calendar: write Date row: {}";
inline constexpr std::string_view kCalendarFlushDate = "calendar: flush Date: {}";
inline constexpr std::string_view kCalendarWriteNextHeader = "calendar: write NEXT_DAY header: {}";
inline constexpr std::string_view kCalendarWriteNextRow = "calendar: write NEXT_DAY row: {}";
inline constexpr std::string_view kCalendarFlushNext = "calendar: flush NEXT_DAY: {}";
inline constexpr std::string_view kCalendarWriteHierHeader = "calendar: write hier header: {}";
inline constexpr std::string_view kCalendarWriteHierRow = "calendar: write hier row: {}";
inline constexpr std::string_view kCalendarWriteHierJunctionHeader =
    "calendar: write hier junction header: {}";
inline constexpr std::string_view kCalendarReopenDateCsv = "calendar: reopen date csv: {}";
inline constexpr std::string_view kCalendarRereadHeader = "calendar: reread header: {}";
inline constexpr std::string_view kCalendarDateCsvMissingIso =
    "calendar: date csv missing iso column";
inline constexpr std::string_view kCalendarRereadRow = "calendar: reread row: {}";
inline constexpr std::string_view kCalendarWriteHierJunctionRow =
    "calendar: write hier junction row: {}";
inline constexpr std::string_view kCalendarFlushHierJunction = "calendar: flush hier junction: {}";
inline constexpr std::string_view kCalendarLinkRow = "calendar link: row: {}";
inline constexpr std::string_view kCalendarLinkWriteHeader = "calendar link: write header: {}";
inline constexpr std::string_view kCalendarLinkWriteRow = "calendar link: write row: {}";
inline constexpr std::string_view kCalendarLinkFlush = "calendar link: flush: {}";
inline constexpr std::string_view kAggregateGroupByMissing =
    "aggregate: group_by '{}' not in headers";
inline constexpr std::string_view kAggregateHeader = "aggregate: header: {}";
inline constexpr std::string_view kAggregateRow = "aggregate: row: {}";
inline constexpr std::string_view kFirstBy = "first: by: {}";
inline constexpr std::string_view kLastBy = "last: by: {}";
inline constexpr std::string_view kAggregate = "aggregate: {}";
inline constexpr std::string_view kAggregateWriteHeader = "aggregate: write header: {}";
inline constexpr std::string_view kAggregateWriteRow = "aggregate: write row: {}";

// The CSV layer's own texts, placed in the messages above.
inline constexpr std::string_view kCsvWrite = "CSV write error: {}";
inline constexpr std::string_view kCsvParseAt =
    "CSV parse error: record {} (line {}, field: {}, byte: {}): {}";
inline constexpr std::string_view kCsvParseField = "CSV parse error: field {}: {}";
inline constexpr std::string_view kCsvDeserializeAt =
    "CSV deserialize error: record {} (line: {}, byte: {}): {}";
inline constexpr std::string_view kCsvDeserialize = "CSV deserialize error: {}";
inline constexpr std::string_view kCsvUnequalAt =
    "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous "
    "record has {} fields";
inline constexpr std::string_view kCsvUnequal =
    "CSV error: found record with {} fields, but the previous record has {} fields";
inline constexpr std::string_view kCsvSeeked =
    "CSV error: cannot access headers of CSV data when the parser was seeked before the first "
    "record could be read";
}  // namespace msg

// The position of the first header exactly equal to `name`, or nothing.
std::optional<std::size_t> name_eq(std::span<const std::string> headers, std::string_view name);
// The same over records that carry a `name` member.
template <class Record>
std::optional<std::size_t> name_eq2(std::span<const Record> records, std::string_view name) {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].name == name) return i;
  return std::nullopt;
}
// The position of the first "iso" header, or nothing.
std::optional<std::size_t> iso_position(std::span<const std::string> headers);

// The header positions of the `group_by` columns in their order (a name listed twice gives its
// position twice), or the message naming the first missing one: the chain's text (`chain`
// true) or the aggregate's.
std::variant<std::vector<std::size_t>, std::string> check_group_columns(
    std::span<const std::string> group_by, std::span<const std::string> headers, bool chain);

// Whether any of the first `n` characters of `text` is something other than an ASCII digit
// or "-".
bool utf8_char(std::string_view text, std::size_t n);

// The type of an aggregate output column that has no declared type to take over.
std::string_view err_aggregate_misc();

// The running state of one declared aggregate of one group.
struct AggregateAccumulator {
  // The exact sum of the bools (as 0 or 1) and ints summed: in 64 bits, in 128 bits once a
  // 64-bit addition overflowed, or overflowed (no longer exact) once a 128-bit one did.
  struct IntSum {
    enum class State : std::uint8_t { Exact64, Exact128, Overflowed };
    State state = State::Exact64;
    std::int64_t small = 0;
    __int128 wide = 0;
  };
  IntSum int_sum;
  std::optional<ExprValue> min;
  std::optional<ExprValue> max;
  std::optional<ExprValue> first_by;
  std::optional<ExprValue> first_value;
  std::optional<ExprValue> last_by;
  std::optional<ExprValue> last_value;
  std::set<std::string> distinct;  // display texts of the values counted
  std::uint64_t rows = 0;          // count(*)
  double float_sum = 0;
  std::uint64_t numeric_count = 0;
  bool float_seen = false;
};

using GroupKey = std::vector<std::string>;

}  // namespace tovlex::compute
