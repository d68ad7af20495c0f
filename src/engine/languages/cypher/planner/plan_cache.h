// The planning entry and the process-wide plan cache.
//
// plan_cache_get_or_plan turns a query text into a ready plan for one graph: parsed (through the
// parse cache), bound to its parameters, decoded through value codecs, checked, linted, prepared
// for text embedding and optimised. A plan that depends on nothing but the text and the graph's
// state is cached under the graph's identity and version; any change of the graph raises the
// version, so cached plans are never invalidated, only outdated and evicted first in, first out.
// A plan for a call with parameters is cached too when it used none of their values (each is
// still read at run time, and planning for other values of the same kinds gives the same plan);
// it then serves the calls that pass parameters of the same names and kinds.
//
// Cached entries are keyed by a 64-bit hash of the text and confirmed by comparing the stored
// text, so two texts with equal hashes never share a plan. The key also carries the graph's
// lineage id, so two copies of one graph that diverged never share a plan either.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/planning_limits.h"
#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/languages/cypher/planner/value_codecs.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/param/json_params.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"
#include "engine/util/rwlock.h"

namespace tovlex::cypher {

using PlanWarnings = std::vector<std::string>;

// What planning reads of the execute options.
struct PlanOptions {
  ParamMap params;
  // When set, the parameters are read from here instead of `params` (the caller keeps them
  // alive through the call and runs the plan with them), and the prepared query carries none
  // of its own unless planning extended them: a large list is not copied to plan it.
  const ParamMap* borrowed_params = nullptr;
  std::optional<NameSet> disabled_passes;
  std::optional<std::vector<ValueCodec>> value_codecs;
  bool streaming = false;
  // The statement runs under a work budget, which counts the rows each step produces: it is
  // planned without the rewrites that count rows instead of producing them (their steps would
  // be charged other numbers than the plain plan's), and cached apart.
  bool work_budget = false;
  // Embeds query texts with the registered embedding model and returns the parameters extended
  // with the vectors; empty when no model is registered.
  std::function<ParamMap(const ParamMap& params, const std::vector<std::string>& texts)>
      embed_query_texts;
  // The statement's deadline and cancel flag: planning stops at them as the run would.
  PlanningLimits limits;
};

// What the execute entries run.
struct PreparedQuery {
  // One optional codec per item of the last RETURN; empty without codecs.
  std::vector<std::optional<ValueCodec>> result_codecs;
  Arc<const CypherQuery> plan;
  // The parameters to execute with; empty on a cache hit.
  ParamMap params;
  Arc<const PlanWarnings> warnings;
};

struct PlanKey {
  std::uint64_t graph_id = 0;
  std::uint64_t lineage_id = 0;
  std::uint64_t graph_version = 0;
  bool schema_locked = false;
  bool streaming = false;
  std::uint64_t text_hash = 0;
  // The hash of the parameters' names and kinds (0 without parameters).
  std::uint64_t param_shape_hash = 0;
  // Planned for a run under a work budget (see PlanOptions::work_budget).
  bool work_budget = false;

  bool operator==(const PlanKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const PlanKey& k) {
    return H::combine(std::move(h), k.graph_id, k.lineage_id, k.graph_version, k.schema_locked,
                      k.streaming, k.text_hash, k.param_shape_hash, k.work_budget);
  }
};

class PlanCache {
 public:
  using HashFn = std::function<std::uint64_t(std::string_view)>;
  static constexpr std::size_t kCapacity = 512;
  // The most text the entries may hold together: a plan takes memory in proportion to its text,
  // so long statements push out the oldest entries, and one longer than this is never kept.
  static constexpr std::size_t kTextBytes = std::size_t{1} << 20;

  // `hash` defaults to query_text_hash; tests substitute it.
  explicit PlanCache(HashFn hash = {}, std::size_t capacity = kCapacity);

  PreparedQuery get_or_plan(const PlanningGraphView& graph, std::string_view text,
                            const PlanOptions& options);

  // Stores a plan unless one is already stored under the key; evicts the oldest entry when full.
  void insert(const PlanningGraphView& graph, bool streaming, std::string_view text,
              Arc<const CypherQuery> plan, Arc<const PlanWarnings> warnings);

  std::size_t size();
  // Counts plans built (cache misses that reached the parser), for tests and benchmarks.
  std::uint64_t plans_built() const noexcept { return plans_built_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::string text;
    std::string shape;
    Arc<const CypherQuery> plan;
    Arc<const PlanWarnings> warnings;
  };
  struct State {
    absl::flat_hash_map<PlanKey, Entry> map;
    std::deque<PlanKey> order;
    std::size_t text_bytes = 0;  // the entries' texts together
  };
  // One planning of a text: the plan and what decides whether it may be cached.
  struct Built {
    std::vector<std::optional<ValueCodec>> result_codecs;
    Arc<const CypherQuery> plan;
    Arc<const PlanWarnings> warnings;
    std::optional<ParamMap> extended;
    bool blocking_label = false;
    bool unknown_properties = false;
  };

  PlanKey key_for(const PlanningGraphView& graph, bool streaming, std::string_view text,
                  std::string_view shape) const;
  void insert_shaped(const PlanningGraphView& graph, bool streaming, std::string_view text,
                     std::string_view shape, Arc<const CypherQuery> plan,
                     Arc<const PlanWarnings> warnings, bool work_budget = false);
  // Parses, binds, checks, lints and optimises `text` for `params`; emits the lint warnings
  // when `emit` is set, as soon as they are known.
  Built build(const PlanningGraphView& graph, std::string_view text, const PlanOptions& options,
              const ParamMap& params, bool emit);
  // Whether the plan built for `params` serves every call with parameters of the same names
  // and kinds: the plan still reads each parameter, and planning for other values gives the
  // same plan and warnings.
  bool plan_reads_no_param_value(const PlanningGraphView& graph, std::string_view text,
                                 const PlanOptions& options, const ParamMap& params,
                                 const Built& built);

  HashFn hash_;
  std::size_t capacity_;
  // Read by every statement: a fork must find it free (fork_safety.h).
  RwLock<State, ForkSafeSharedMutex<fork_safety::Rank::Cache>> state_;
  std::atomic<std::uint64_t> plans_built_{0};
};

// The process-wide cache, created on first use and never freed.
PlanCache& process_plan_cache();

// The planning entry over the process-wide cache.
PreparedQuery plan_cache_get_or_plan(const PlanningGraphView& graph, std::string_view text,
                                     const PlanOptions& options);

void plan_cache_insert(const PlanningGraphView& graph, bool streaming, std::string_view text,
                       Arc<const CypherQuery> plan, Arc<const PlanWarnings> warnings);

// The warning texts of a lint report: unknown properties, then notes, then label findings.
PlanWarnings plan_warnings_from_lints(LintReport report);

// Runs the optimizer passes (none disabled but `disabled`) over the statement.
void optimize_statement(CypherQuery& query, const PlanningGraphView& graph, const ParamMap& params,
                        const NameSet& disabled, const PlanningLimits& limits = no_planning_limits());

}  // namespace tovlex::cypher
