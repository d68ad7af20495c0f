// Joining one pattern to one binding row, shared by MATCH and OPTIONAL MATCH, and the fresh
// expansion of a MATCH clause's first pattern.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/compact_rows.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class CypherExecutor;
class WrittenWalkOrder;

// The matches of one pattern remembered per seed, so that a join over many rows matches the
// pattern once for each distinct combination of the nodes it starts from instead of once per row.
// What the matcher finds depends only on the pattern, the statement and the nodes its variables
// are seeded with, so the key is those nodes (kUnseeded where a variable starts free). Each row
// still filters the remembered matches by its own bindings and used relationships, and is still
// charged for every match as a fresh run would be. Patterns whose conditions read the row, and
// runs with a deduplication or a changing limit, are not remembered.
class JoinMatchCache {
 public:
  static constexpr std::uint32_t kUnseeded = 0xFFFFFFFFu;
  JoinMatchCache() = default;
  JoinMatchCache(const JoinMatchCache&) = delete;
  JoinMatchCache& operator=(const JoinMatchCache&) = delete;

  // Whether the cache may serve `pattern` of `clause` (the same pattern at every call); decided
  // on the first call and kept.
  bool applies(const CypherExecutor& exec, const MatchClause& clause,
               const std::vector<PatternElement>& pattern);
  // The seed key of `row` for the pattern given to applies(); none when the row seeds the pattern
  // in a way the key does not capture (a relationship variable of the pattern already bound).
  // With `start_only` (a run without a limit), a row that seeds the pattern's first node is keyed
  // by that node alone: the run then starts there with every other variable free, and each row
  // keeps the matches that agree with what it binds, which are exactly the matches of a run
  // seeded with all of them. A fixed-length pattern from one node has few matches, and rows that
  // share the start node (many, in a join) share them.
  std::optional<std::vector<std::uint32_t>> key_of(const ResultRow& row, const MatchClause& clause,
                                                   bool start_only) const;
  // The node variable a start-only key seeds.
  const std::string& start_name() const { return node_names_.front(); }
  // The remembered matches of a key, or null.
  const MatchResult* find(const std::vector<std::uint32_t>& key, std::optional<std::uint64_t> limit);
  // Remembers a successful run; keeps nothing once the stored matches pass a cap, or once the
  // keys turn out not to repeat.
  // Takes `found` over (and `key`) only when it keeps them; returns the kept result or null.
  const MatchResult* remember(std::vector<std::uint32_t>& key, std::optional<std::uint64_t> limit,
                              MatchResult& found);

 private:
  enum class State : std::uint8_t { Unknown, On, Off } state_ = State::Unknown;
  std::vector<std::string> node_names_;
  std::vector<std::string> edge_names_;
  // The pattern may be keyed by its first node alone (see key_of).
  bool start_keyed_ = false;
  std::optional<std::uint64_t> limit_;
  bool limit_set_ = false;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::unique_ptr<MatchResult>> entries_;
  std::uint64_t stored_ = 0;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
};

// The settings of one join of a pattern to a row.
struct JoinStep {
  std::optional<std::uint64_t> limit;
  // Only distinct nodes of this variable matter; nodes already produced go to `excluded`.
  std::optional<std::string> dedup_var;
  absl::flat_hash_set<std::uint32_t>* excluded = nullptr;
  // The matcher's ceiling label and the label of the work-unit check.
  std::string_view ceiling_label = "MATCH join";
  std::string_view work_label = "MATCH join";
  // Counts the clause's loop iterations for the deadline check.
  std::uint64_t* loop_counter = nullptr;
  // Remembered matches of this pattern across the rows of the clause (optional).
  JoinMatchCache* cache = nullptr;
  // The produced rows need not carry the fixed-length part of the match as a hidden path: the
  // clause binds no named path and tracks used relationships in its own lists.
  bool skip_fixed_path = false;
  // Set, when given, to whether the matches handed on are remembered ones (which last as long
  // as the cache).
  bool* remembered = nullptr;
  // The produced rows' used-relationship lists are read afterwards (a later pattern of the
  // clause joins them); when not, the rows are handed empty lists (the clash check stays).
  bool used_lists_needed = true;
  // What puts the matches of a pattern walked from its far end back in the written walk's
  // order, kept across the rows of the clause (optional: one is made per row without it).
  WrittenWalkOrder* written_order = nullptr;
};

// A pattern made ready to be matched against one row: its row-dependent conditions replaced by
// their values for the row, and the node bindings the matcher starts from (the row's own,
// extended by what the pattern derives from the row, then by the clause's node anchors).
struct RowPatternSeed {
  std::optional<std::vector<PatternElement>> substituted;
  NodeBindingList outer;

  // The elements to match: the substituted copy when there is one, else `pattern` itself.
  const std::vector<PatternElement>& elements(const std::vector<PatternElement>& pattern) const {
    return substituted ? *substituted : pattern;
  }
};
RowPatternSeed seed_pattern_for_row(const CypherExecutor& exec, const MatchClause& clause,
                                    const std::vector<PatternElement>& pattern,
                                    const ResultRow& row);

// Called for each agreeing match of a join with its used-relationship list and the elements it
// was matched against; false stops the join.
// (A reference to the caller's callable, which outlives the join.)
using MatchEmit = FunctionRef<bool(const PatternMatch& match, std::vector<std::uint32_t> used,
                                   const std::vector<PatternElement>& elements)>;

// Offered the remembered matches of a row's seed whole (with whether the seed was the start
// node alone), before they are handed on one by one; true when it took them all.
using RememberedEmit = FunctionRef<bool(const MatchResult& remembered, bool start_only,
                                        const std::vector<PatternElement>& elements)>;

// The matches behind join_pattern_to_row, each handed on before it is bound into a copy of the
// row. With `whole`, remembered matches of a run without relationship tracking or
// deduplication are offered to it first.
void join_pattern_matches(CypherExecutor& exec, const MatchClause& clause,
                          const std::vector<PatternElement>& pattern, const ResultRow& row,
                          const std::vector<std::uint32_t>& used, bool track, const JoinStep& step,
                          const MatchEmit& emit, const RememberedEmit* whole = nullptr);

// Called for each produced row with its used-relationship list; false stops the join.
using JoinEmit = FunctionRef<bool(ResultRow row, std::vector<std::uint32_t> used)>;

// Extends `row` by every agreeing match of `pattern` (relationships of `used` excluded when
// `track`), handing each new row to `emit` in match order. Errors are thrown.
void join_pattern_to_row(CypherExecutor& exec, const MatchClause& clause,
                         const std::vector<PatternElement>& pattern, const ResultRow& row,
                         const std::vector<std::uint32_t>& used, bool track, const JoinStep& step,
                         const JoinEmit& emit);

// The outcome of the fresh expansion: rows, or the news that the matcher's deduplication cannot
// be trusted because the pushed WHERE rejected a row it kept.
struct DedupInvalidated {};
using ExpandOutcome = std::variant<std::vector<ResultRow>, DedupInvalidated>;

// The first pattern of a MATCH without incoming rows, turned into rows; applies the pushed WHERE
// and the distinct-node hint and stops at the limit hint. Errors are thrown. `chain`, where
// given, is all the clause's patterns as one chain, walked for the first match per key.
ExpandOutcome expand_match(CypherExecutor& exec, const MatchClause& clause,
                           const std::vector<PatternElement>& pattern,
                           std::optional<std::uint64_t> limit,
                           std::optional<std::uint64_t> limit_hint, const Predicate* where,
                           const std::optional<std::string>& dedup_key,
                           const std::vector<std::size_t>* chain = nullptr);

// Whether a MATCH over `rows` may hand its rows on as a stream (stream_match_join): a join to
// incoming rows without a shortest path, a limit hint or a work budget; without incoming rows,
// a fresh MATCH that fresh_match_streams takes.
bool match_join_streams(const CypherExecutor& exec, const MatchClause& clause, const RowSet& rows);
// The rows execute_match(clause, rows) gives, in its order, produced one incoming row at a time
// as they are pulled, so that a consumer folding them (an aggregation) never holds them all.
// With `filter`, only the rows it holds true for (a WHERE right after the MATCH that
// joinable_where_filter accepts). Without incoming rows, the fresh MATCH's rows, as
// stream_fresh_match gives them. `exec`, `clause` and `filter` must outlive the stream;
// failures are thrown from `next` and `visit`. The rows a visit hands on (of a MATCH of several
// patterns, the last one's) do not count against the row ceiling: the consumer counts what it
// keeps. Those `next` gives do, as the ordinary road's.
RowStream stream_match_join(CypherExecutor& exec, const MatchClause& clause, RowSet rows,
                            const Predicate* filter = nullptr);

// Whether a MATCH without incoming rows may hand its rows on as a stream (stream_fresh_match):
// no named or shortest path, no limit or distinct-node hint, no work budget, and of several
// patterns none with a condition that can fail.
bool fresh_match_streams(const CypherExecutor& exec, const MatchClause& clause);
// The rows execute_match(clause, {}) gives, in its order, visited one at a time as the matcher
// produces them: each last-hop match is bound into one scratch row in turn, so neither the
// matches nor the rows are held all at once. Of several patterns, each row of the first is
// joined by the later ones as it comes (the last one's matches bound into one scratch row in
// turn; runs of alike rows weighted for `weighted_visit`). `exec` and `clause` must outlive the
// stream; failures are thrown from `next` and `visit`.
RowStream stream_fresh_match(CypherExecutor& exec, const MatchClause& clause);

// Whether a first MATCH `first` (no incoming rows) joined by the MATCH `join` after it may run
// as fresh_compact_rows then stream_compact_join: what stream_fresh_match and stream_match_join
// take, with no work budget.
bool fresh_match_join_streams(const CypherExecutor& exec, const MatchClause& first,
                              const MatchClause& join);
// The rows execute_match(clause, {}, where) gives, in its order, kept by their values (`where`
// only for a clause of one pattern).
CompactRows fresh_compact_rows(CypherExecutor& exec, const MatchClause& clause, const Predicate* where = nullptr);
// stream_match_join over the rows of `rows`.
RowStream stream_compact_join(CypherExecutor& exec, const MatchClause& clause, CompactRows rows,
                              const Predicate* filter = nullptr);

// Whether a WHERE may filter the rows of stream_match_join as they come instead of running over
// all of them afterwards: it cannot fail (so no row it is judged on is judged in another order
// than a failure elsewhere), calls no function (the WHERE step's distance and containment
// roads) and holds no equality or list condition the WHERE step would answer from an index.
// Then judging each row as it comes keeps exactly the rows the WHERE step keeps.
bool joinable_where_filter(const Predicate& where);

// Whether the join of `clause` to incoming rows may judge the `where` that follows the clause
// on each row as it makes it, so that the rows it drops are never held.
bool join_judges_where(const CypherExecutor& exec, const MatchClause& clause, const Predicate& where);

// The names that decide a weighted run of a stream: those its consumer reads (`needed`, sorted)
// and those its filter (or none) reads, sorted.
std::vector<std::string> names_deciding_runs(const std::vector<std::string>& needed, const Predicate* filter);

// Whether every name `filter` reads is bound by each row of the clause's first pattern: a node or
// a single relationship of it.
bool first_pattern_binds_reads(const MatchClause& clause, const Predicate& filter);

}  // namespace tovlex::cypher
