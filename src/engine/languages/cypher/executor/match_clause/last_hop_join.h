// The second of two patterns of a MATCH where it is one hop from a node of the first, joined to
// the first pattern's rows by the node rather than row by row.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

// The second of two patterns where it is one fixed hop from a node the first binds to names of
// its own: for each row of the first, its matches are those of the node less the ones that take
// a relationship the row uses.
struct LastHop {
  std::string meets;
  std::optional<std::string> edge;
  std::optional<std::string> far;
  // The names of the first pattern beyond `meets` that the hop's property maps read: the hop's
  // matches are those of the node and of what these names bind.
  std::vector<std::string> reads;
  // Whether `name` is one the hop binds beyond the node where it meets the first pattern.
  bool binds(const std::string& name) const { return name == edge || name == far; }
};

std::optional<LastHop> last_hop_of(const MatchClause& clause);

// The rows of the first pattern, in their order, joined to the hop by the node they bind (and
// by what they bind to the names the hop's maps read, which decide its matches as well):
// - Counted (what follows reads nothing the hop binds): each row comes once, weighted by the
//   hop's matches from its node (found once for consecutive rows that share it) less those that
//   take a relationship the row uses;
// - Grouped (what follows reads nothing of the first pattern but the node, and its result does
//   not depend on the order of the rows): consecutive rows that share the node are joined once,
//   each match of the hop weighted by the rows that may take it.
class LastHopJoin {
 public:
  enum class Way : std::uint8_t { Counted, Grouped };
  // Joins the hop to `base` taking no relationship, each match handed on with the weight
  // `weight_of` gives it (none at 0).
  using JoinHop = FunctionRef<void(const ResultRow& base, FunctionRef<std::uint64_t(const PatternMatch&)> weight_of)>;
  // A row of the first pattern standing for `weight` rows of the join (Counted).
  using Counted = FunctionRef<void(const ResultRow& row, std::uint64_t weight)>;

  LastHopJoin(LastHop hop, Way way) : hop_(std::move(hop)), way_(way) {}

  // Takes a row of the first pattern with the relationships it uses; false when it binds no node
  // where the hop meets it, or binds a name the hop reads to other than a node or a single
  // relationship (join what is held first, then the row the ordinary way).
  bool take(const ResultRow& row, const std::vector<std::uint32_t>& used, JoinHop join, Counted counted);
  // Joins the rows held (Grouped).
  void flush(JoinHop join);

 private:
  // The node where the hop meets `row`, then what `row` binds to each name the hop reads; false
  // when a read name is bound otherwise.
  bool key_of(const ResultRow& row, std::uint32_t node, std::vector<std::uint64_t>& key) const;

  LastHop hop_;
  Way way_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> key_;
  // Grouped: the rows at hand that share the key, the first of them, and how many use each
  // relationship.
  std::vector<std::uint64_t> group_key_;
  ResultRow group_first_;
  std::uint64_t group_rows_ = 0;
  absl::flat_hash_map<std::uint32_t, std::uint64_t> group_taken_;
  // Counted: the hop's matches for the key at hand, how many, and the relationships they take.
  std::vector<std::uint64_t> reach_key_;
  std::uint64_t reach_matches_ = 0;
  absl::flat_hash_set<std::uint32_t> reach_taken_;
};

}  // namespace tovlex::cypher
