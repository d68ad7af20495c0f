// The output files of a blueprint's compute steps: which tables the steps will write, the name
// each one gets under "computed/" beside the inputs, and the context the steps share while
// they run.
//
// Every name is fixed before the first step runs, so that no step can take the name of a file
// the blueprint reads, of a file already in the folder (an earlier run's output included), or
// of another step's output, and so that names stay distinct on file systems that ignore letter
// case. Outputs are never deleted: a rebuild over the same inputs finds the earlier outputs,
// keeps them as they are and writes its own under numbered names ("compute_0.csv", ...), so
// the folder grows with every rebuild until its owner clears it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/blueprint/document/blueprint.h"

namespace tovlex::compute {

using blueprint::Blueprint;
using blueprint::NodeSpec;

// One table a step writes. Keys order by kind, then by their texts in order (bytes).
struct OutputKey {
  enum class Kind : std::uint8_t {
    Derived,            // derive: from
    Filtered,           // filter: into, else from
    Aggregate,          // aggregate: into
    Chain,              // chain: from, edge
    CalendarTable,      // calendar: the day type, "Month" or "Quarter"
    CalendarNext,       // calendar: type, next_edge
    CalendarHierarchy,  // calendar: type, "Month" or "Quarter", the level's edge
    CalendarLink,       // calendar link: the link's from, type, the link's edge
  };
  Kind kind = Kind::Derived;
  std::vector<std::string> texts;

  auto operator<=>(const OutputKey&) const = default;
  bool operator==(const OutputKey&) const = default;

  static OutputKey derived(std::string from) { return {Kind::Derived, {std::move(from)}}; }
  static OutputKey filtered(std::string target) { return {Kind::Filtered, {std::move(target)}}; }
  static OutputKey aggregate(std::string into) { return {Kind::Aggregate, {std::move(into)}}; }
  static OutputKey chain(std::string from, std::string edge) {
    return {Kind::Chain, {std::move(from), std::move(edge)}};
  }
};

// Names longer than this fall back to a numbered name.
inline constexpr std::size_t kMaxOutputNameBytes = 120;

// Every ASCII letter and digit kept, case included; every other character (a multi-byte one as
// a whole) replaced by one "_". Output names built from it cannot leave the output folder.
std::string sanitize_name(std::string_view text);

// The natural file name of a key ("Orders_derived.csv", "chain_NEXT.csv", ...).
std::string output_file_name(const OutputKey& key);

// The reserved names, each in lower case.
using ReservedNames = std::set<std::string, std::less<>>;

// "compute_{n}.csv" when its lower case is not reserved and nothing exists at that name in
// `dir`; else nothing. Reserves nothing itself.
std::optional<std::string> default_output_name(const ReservedNames& reserved,
                                               const std::string& dir, std::uint64_t n);

// The canonical absolute form of `path` (links, "." and ".." resolved) when the file system
// gives one; else its lexical form ("." dropped, ".." removing the component before it and
// never climbing above the start).
std::string normalize_path(const std::string& path);

// Reserves the lower-cased name of `path` (absolute, or relative to `root`) when it lies
// directly in `computed_dir`; `root` and `computed_dir` are normalised paths.
void reserve_path(ReservedNames& reserved, const std::string& root,
                  const std::string& computed_dir, const std::string& path);
// reserve_path for the `csv` of a node specification, of its junction edges and, depth first,
// of its sub-node specifications.
void reserve_spec_paths(ReservedNames& reserved, const std::string& root,
                        const std::string& computed_dir, const NodeSpec& spec);

// Creates `dir` and its missing parents (0777 before the umask): nothing, or the error number.
std::optional<int> create_directories(const std::string& dir);

// Key -> "computed/{name}", relative to the input root.
using OutputAllocation = std::map<OutputKey, std::string>;

// Creates the output folder under `input_root`, reserves what it holds and what the blueprint
// reads or saves inside it, plans the keys of every step and names them. The allocation or
// the message that stops the build ("compute: failed to create {}: {}", "compute: inspect
// {}: {}", "compute: inspect output: {}", "compute: could not allocate a unique output
// filename"). Writes no file.
std::variant<OutputAllocation, std::string> allocate_compute_outputs(
    const Blueprint& bp, const std::string& input_root);

// The relative path allocated to `key`. A key the allocation lacks is a broken invariant.
std::string output_path(const OutputAllocation& outputs, const OutputKey& key);

// The levels a calendar writes ("Month", "Quarter"), with the key column and every key
// written to each level's table so far in this build.
class HierarchyRegistry {
 public:
  struct Level {
    std::string key_column;
    std::set<std::string> keys;
  };
  // Stores the level, replacing any earlier record of that name.
  void record(const std::string& name, std::string key_column, std::vector<std::string> keys);
  // The keys recorded under `name` together with `keys`, ascending, without duplicates.
  std::vector<std::string> merge_keys(const std::string& name,
                                      std::vector<std::string> keys) const;
  const Level* find(const std::string& name) const;

 private:
  std::map<std::string, Level> levels_;
};

// What the steps of one build share: the complete allocation and the calendar's levels. The
// steps run one after another on the driver's thread.
struct ComputeContext {
  OutputAllocation outputs;
  HierarchyRegistry hierarchy;
  // Final paths this run has published, which a later step of the same run may replace (two
  // steps on one key share its file); any other file at a final path is never replaced.
  std::set<std::string> published;
};

}  // namespace tovlex::compute
