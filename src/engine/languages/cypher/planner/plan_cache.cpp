/*
 * Turns query text into an optimized plan and keeps the plans that can serve later calls. A call
 * first looks for an entry under the graph's state, the text and the names and kinds of its
 * parameters; on a miss it runs the whole planning sequence and stores the result only if nothing
 * in it belongs to this one call. With parameters, that is tested by planning again for changed
 * values and comparing the two plans. The map, the queue of keys in order of insertion and the
 * count of text bytes sit behind one reader-writer lock and must change together. Planning itself
 * runs outside that lock.
 */
#include "engine/languages/cypher/planner/plan_cache.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/lazy_return.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/languages/cypher/planner/schema_check/scope_checks.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// The suggestion is joined straight onto the final full stop, so it must be empty or bring its own
// leading space.
std::string unknown_property_warning(const PropertyFinding& f) {
  // "no Author node", "no AUTHORED relationship".
  const std::string holder =
      fmt::format("{} {}", f.node_type, f.relationship ? "relationship" : "node");
  switch (f.clause) {
    case LintPlace::OrderBy:
      return fmt::format(
          "ORDER BY sorts on property '{}' which no {} has — every key is null, so the sort "
          "does nothing.{}",
          f.property, holder, f.suggestion);
    case LintPlace::Where:
      // The holder appears twice in this message, so the arguments are numbered; fmt does not
      // allow numbered and plain braces in one format string.
      return fmt::format(
          "WHERE references property '{0}' which no {1} has — every {1} reads it as null, "
          "so a comparison with it keeps no row (and an IS NULL test holds for every row).{2}",
          f.property, holder, f.suggestion);
    case LintPlace::Return:
      return fmt::format(
          "RETURN projects property '{}' which no {} has — every value will be null.{}",
          f.property, holder, f.suggestion);
    case LintPlace::With:
      return fmt::format(
          "WITH projects property '{}' which no {} has — every value will be null.{}",
          f.property, holder, f.suggestion);
    case LintPlace::Filter:
      return fmt::format(
          "FILTER references property '{0}' which no {1} has — every {1} reads it as null, "
          "so a comparison with it keeps no row (and an IS NULL test holds for every row).{2}",
          f.property, holder, f.suggestion);
    case LintPlace::Set:
      return fmt::format(
          "SET reads property '{}' which no {} has — it reads as null, so the value written is "
          "null.{}",
          f.property, holder, f.suggestion);
    case LintPlace::Match:
      return fmt::format(
          "MATCH references property '{}' which no {} has — the pattern's map matches nothing, "
          "so this pattern returns no rows.{}",
          f.property, holder, f.suggestion);
  }
  return {};
}

// Disabled passes and value codecs both change the plan but are not part of PlanKey. A call that
// uses either must neither read nor fill the cache, or it would share plans with calls that have
// other settings.
bool cacheable_call(const PlanOptions& o) {
  if (o.disabled_passes && !o.disabled_passes->empty()) return false;
  if (o.value_codecs && !o.value_codecs->empty()) return false;
  return true;
}

// The names and kinds of the parameters ("id:1;name:3;"), in name order: a plan built for some
// values serves only calls passing the same names with values of the same kinds. Nothing when a
// value is of a kind the check below cannot vary (lists, maps, dates, ...): such calls are
// planned every time.
std::optional<std::string> param_shape(const ParamMap& params) {
  // A call passes a few parameters: their names are sorted in place, not on the heap.
  absl::InlinedVector<std::pair<std::string_view, ValueTag>, 4> named;
  // The views in the list point into the caller's map, which must stay unchanged until the string
  // is built.
  for (const auto& [name, value] : params) {
    switch (value.tag()) {
      case ValueTag::Int64:
      case ValueTag::Float64:
      case ValueTag::String:
      case ValueTag::Boolean:
      case ValueTag::Null: break;
      default: return std::nullopt;
    }
    named.emplace_back(name, value.tag());
  }
  // Sorting makes the result independent of the map's iteration order, so the same parameters give
  // the same shape. Names are unique in the map, so the tags never decide the order.
  std::sort(named.begin(), named.end());
  std::string out;
  for (const auto& [name, tag] : named) {
    out.append(name);
    out += ':';
    const unsigned code = static_cast<unsigned>(tag);
    // Writes the tag as one or two decimal digits: 7 gives "7" and 12 gives "12". A tag of 100 or
    // more would not fit this form.
    if (code >= 10) out += static_cast<char>('0' + code / 10);
    out += static_cast<char>('0' + code % 10);
    out += ';';
  }
  return out;
}

// Other values of the same kinds: a different sign and size for numbers, another text, the
// other truth value. A plan built for these that equals the plan built for the caller's values
// used none of the values.
ParamMap varied_params(const ParamMap& params) {
  ParamMap out;
  out.reserve(params.size());
  for (const auto& [name, value] : params) {
    Value varied;
    switch (value.tag()) {
      case ValueTag::Int64: {
        const std::int64_t v = value.as_int64();
        // Halving before the shift keeps the result in range even at the ends of int64, and it
        // always differs from the input: 0 becomes -7, 10 becomes -8 and -4 becomes 9.
        varied = Value::int64(v == 0 ? -7 : (v > 0 ? -(v / 2) - 3 : (v / 2) + 11));
        break;
      }
      case ValueTag::Float64: {
        // NaN and the infinities stay themselves under arithmetic: they are varied to a
        // finite number, so a plan that treats them apart is never taken for the others.
        const double v = value.as_float64();
        varied = Value::float64(std::isfinite(v) ? -v * 0.5 - 3.25 : 2.75);
        break;
      }
      case ValueTag::String: varied = Value::string(std::string(value.as_str()) + "\x01~"); break;
      case ValueTag::Boolean: varied = Value::boolean(!value.as_bool()); break;
      // A null has no other value of its kind, so it is copied. Its tag is part of the shape, so a
      // plan made for a null serves only calls that pass a null there.
      default: varied = value; break;
    }
    out.emplace(name, std::move(varied));
  }
  return out;
}

}  // namespace

// Takes the report by value so that its texts can be moved out. The order is fixed, findings first
// and comparison lints last, which matters because plan_reads_no_param_value compares two such
// lists as a whole.
PlanWarnings plan_warnings_from_lints(LintReport report) {
  PlanWarnings out;
  out.reserve(report.findings.size() + report.warnings.size() + report.comparison_lints.size());
  for (const auto& f : report.findings) out.push_back(unknown_property_warning(f));
  for (auto& n : report.warnings) out.push_back(std::move(n));
  for (auto& l : report.comparison_lints) out.push_back(std::move(l.text));
  return out;
}

void optimize_statement(CypherQuery& query, const PlanningGraphView& graph, const ParamMap& params,
                        const NameSet& disabled, const PlanningLimits& limits) {
  run_optimizer_passes(query, graph, params, disabled, empty_name_set(), empty_name_set(), limits);
}

PlanCache::PlanCache(HashFn hash, std::size_t capacity)
    : hash_(hash ? std::move(hash) : HashFn(query_text_hash)),
      capacity_(capacity),
      state_("plan_cache RwLock poisoned") {
  state_.write()->map.reserve(capacity_);
}

// A graph whose version or schema lock has changed gets a different key, so its earlier plans are
// no longer found and simply wait for eviction. The work_budget field is not set here: both lookup
// and insertion must set it afterwards, to the same value, or they miss each other. Text and shape
// enter only as hashes, which is why the entry keeps both in full.
PlanKey PlanCache::key_for(const PlanningGraphView& graph, bool streaming, std::string_view text,
                           std::string_view shape) const {
  return PlanKey{graph.graph_id(),       graph.lineage_id(), graph.graph_version(),
                 graph.schema_locked(), streaming,          hash_(text),
                 shape.empty() ? 0 : text_hash_uncached(shape)};
}

std::size_t PlanCache::size() { return state_.read()->map.size(); }

void PlanCache::insert(const PlanningGraphView& graph, bool streaming, std::string_view text,
                       Arc<const CypherQuery> plan, Arc<const PlanWarnings> warnings) {
  // The empty shape gives the key a shape hash of 0, so the plan is found only by calls that pass
  // no parameters.
  insert_shaped(graph, streaming, text, {}, std::move(plan), std::move(warnings));
}

void PlanCache::insert_shaped(const PlanningGraphView& graph, bool streaming, std::string_view text,
                              std::string_view shape, Arc<const CypherQuery> plan,
                              Arc<const PlanWarnings> warnings, bool work_budget) {
  PlanKey key = key_for(graph, streaming, text, shape);
  key.work_budget = work_budget;
  // A text larger than the whole byte allowance could not fit even in an empty cache, and the loop
  // below would throw out every entry for it.
  if (text.size() > kTextBytes) return;
  auto w = state_.write();
  // Tested under the write lock, since two threads can miss on the same key and both build a plan.
  // A different text with the same hash also ends here and is planned anew on each call.
  if (w->map.contains(key)) return;  // the first plan stored under a key stays
  // Evicts by age of insertion; a hit does not renew an entry. With a capacity of 2 and A and B
  // stored, adding C drops A, even if A was just used. Only the query texts count towards the byte
  // limit, not the shapes or plans.
  while (!w->order.empty() &&
         (w->map.size() >= capacity_ || w->text_bytes + text.size() > kTextBytes)) {
    // The queue and the map hold the same keys, so the lookup is used without a test. The size
    // must be subtracted before the erase, which destroys the text.
    auto oldest = w->map.find(w->order.front());
    w->text_bytes -= oldest->second.text.size();
    w->map.erase(oldest);
    w->order.pop_front();
  }
  w->order.push_back(key);
  w->text_bytes += text.size();
  w->map.emplace(key, Entry{std::string(text), std::string(shape), std::move(plan),
                            std::move(warnings)});
}

// Runs every planning stage for one set of values without touching the cache, so it also serves
// for the trial plan. That one passes emit as false, which keeps the user from seeing the same
// warnings twice.
PlanCache::Built PlanCache::build(const PlanningGraphView& graph, std::string_view text,
                                  const PlanOptions& options, const ParamMap& params, bool emit) {
  auto services = planning_services();
  const PlanningLimits& limits = options.limits;
  Built out;
  limits.check();
  CypherQuery query = parse_cache_get_or_parse(text);
  limits.check();
  bind_dynamic_labels(query.clauses, params);
  // The rewrites judge their conditions against the values of the graph planned for.
  const FallibilityScope fallibility(&graph, query);

  // Only missing parameters are an error; extra ones pass. The test uses the caller's own map,
  // before the entries added further down.
  for (const std::string& name : collect_statement_parameters(query)) {
    if (!params.contains(name)) {
      throw EngineError::cypher_execution(fmt::format("Missing parameter: ${}", name));
    }
  }

  if (options.value_codecs && !options.value_codecs->empty()) {
    decode_query_literals(query.clauses, codec_map_from_list(*options.value_codecs));
    out.result_codecs =
        result_codecs_for_return(query.clauses, codec_map_from_list(*options.value_codecs));
  }

  validate_query_semantics(query, graph);
  limits.check();

  LintReport report = services->lint_unknown_labels(query, graph, params);
  limits.check();
  if (graph.schema_locked()) services->check_locked_schema_findings(report, graph);
  // Both flags are read here because the report is moved away when the warnings are made. Either
  // of them keeps the plan out of the cache.
  out.blocking_label =
      std::any_of(report.comparison_lints.begin(), report.comparison_lints.end(),
                  [](const ComparisonLint& l) { return l.blocking; });
  out.unknown_properties = !report.findings.empty();
  out.warnings = make_arc<const PlanWarnings>(plan_warnings_from_lints(std::move(report)));
  if (emit && !out.warnings->empty()) services->emit_plan_warnings(*out.warnings);

  EmbeddingCollection embedding = collect_query_embedding_texts(query.clauses, params);
  if (embedding.error) throw EngineError::cypher_execution(*embedding.error);
  // An EXPLAIN needs no vectors, so it is planned without an embedding model even when the query
  // holds texts to embed.
  if (!embedding.texts.texts.empty() && !query.explain) {
    if (!options.embed_query_texts) {
      throw EngineError::cypher_execution(
          "Embedding query text for text_score() or CALL db.node_embeddings.query / "
          "db.relationship_embeddings.query({text: ...}) requires a registered embedding model. "
          "Call g.set_embedder(model) first from Python, or pass an embedder through "
          "ExecuteOptions::embedder when the engine is used as a library, or pass the query as a "
          "vector.");
    }
    out.extended = options.embed_query_texts(params, embedding.texts.texts);
  }
  if (!embedding.texts.stores.empty()) {
    // Starts from the caller's parameters when no text was embedded, so that the added entry does
    // not hide them. Once set, this map replaces the caller's for planning and is handed back with
    // the plan, which is then never stored.
    if (!out.extended) out.extended = params;
    std::vector<Value> names;
    for (const auto& s : embedding.texts.stores) names.push_back(Value::string(s));
    (*out.extended)["__ts_stores"] = Value::list(std::move(names));
  }

  const ParamMap& plan_params = out.extended ? *out.extended : params;
  const NameSet& disabled = options.disabled_passes ? *options.disabled_passes : empty_name_set();
  // The caller's set is const, so the row-counting passes are added to a copy. The plan may differ
  // from the one made without a budget, hence the separate flag in the cache key.
  if (options.work_budget) {
    NameSet budgeted = disabled;
    for (std::string_view pass : kRowCountingPasses) budgeted.emplace(pass);
    optimize_statement(query, graph, plan_params, budgeted, limits);
  } else {
    optimize_statement(query, graph, plan_params, disabled, limits);
  }
  limits.check();
  if (options.streaming) mark_lazy_return(query);
  // From here on the plan is const, as one stored plan is shared by all the calls that hit it.
  out.plan = make_arc<const CypherQuery>(std::move(query));
  return out;
}

PreparedQuery PlanCache::get_or_plan(const PlanningGraphView& graph, std::string_view text,
                                     const PlanOptions& options) {
  const ParamMap& params = options.borrowed_params ? *options.borrowed_params : options.params;
  // A call with parameters looks for a plan built for the same parameter names and kinds.
  std::optional<std::string> shape;
  // There are three outcomes: no value means the cache is neither read nor filled, an empty string
  // means a call without parameters, and any other string is the shape to match.
  if (cacheable_call(options)) shape = params.empty() ? std::string() : param_shape(params);

  if (shape) {
    PlanKey key = key_for(graph, options.streaming, text, *shape);
    key.work_budget = options.work_budget;
    // The hit is copied out so that the read lock is released before warnings are emitted. The
    // shared pointers keep the plan alive even if another thread evicts the entry meanwhile.
    std::optional<PreparedQuery> hit;
    {
      auto r = state_.read();
      auto it = r->map.find(key);
      // The stored text confirms the hash: texts that share a hash never share a plan.
      if (it != r->map.end() && it->second.text == text && it->second.shape == *shape) {
        hit = PreparedQuery{{}, it->second.plan, {}, it->second.warnings};
      }
    }
    if (hit) {
      if (!hit->warnings->empty()) planning_services()->emit_plan_warnings(*hit->warnings);
      return std::move(*hit);
    }
  }

  // Counts calls that had to plan; the trial build made to test for sharing is not counted.
  plans_built_.fetch_add(1, std::memory_order_relaxed);
  Built built = build(graph, text, options, params, true);

  const Arc<const CypherQuery>& plan = built.plan;
  // Besides the flagged cases, a plan with added parameters stays out because they belong to this
  // call, and so does one with any clause that mutates.
  if (shape && !built.blocking_label && !built.unknown_properties && !built.extended &&
      std::none_of(plan->clauses.begin(), plan->clauses.end(), statement_mutates)) {
    if (params.empty()) {
      // Without parameters there are no values the plan could depend on, so the second planning
      // run is spared.
      insert_shaped(graph, options.streaming, text, *shape, plan, built.warnings, options.work_budget);
    } else if (plan_reads_no_param_value(graph, text, options, params, built)) {
      insert_shaped(graph, options.streaming, text, *shape, plan, built.warnings, options.work_budget);
    }
  }
  // Added parameters take precedence. When the caller lent its map the result carries an empty
  // one, which avoids a copy; the caller then has to use its own map.
  return PreparedQuery{std::move(built.result_codecs), plan,
                       built.extended              ? std::move(*built.extended)
                       : options.borrowed_params ? ParamMap{}
                                                 : params,
                       std::move(built.warnings)};
}

bool PlanCache::plan_reads_no_param_value(const PlanningGraphView& graph, std::string_view text,
                                          const PlanOptions& options, const ParamMap& params,
                                          const Built& built) {
  // Every parameter is still read by the plan at run time: none was replaced by its value (a
  // relationship type or label from a parameter, an id resolved to a node).
  const std::vector<std::string> still_read = collect_statement_parameters(*built.plan);
  for (const auto& [name, value] : params) {
    (void)value;
    // The binary search relies on the names being sorted. A parameter that the statement does not
    // mention fails here too: passing id and x to a text that reads only id leaves the plan
    // unstored.
    if (!std::binary_search(still_read.begin(), still_read.end(), name)) return false;
  }
  // And planning for other values of the same kinds gives the same plan and warnings.
  try {
    // This costs a full second planning run, repeated on each call for as long as the plan is
    // found not to be shareable.
    const Built other = build(graph, text, options, varied_params(params), false);
    return !other.extended && *other.plan == *built.plan && *other.warnings == *built.warnings &&
           other.blocking_label == built.blocking_label &&
           other.unknown_properties == built.unknown_properties;
  } catch (const EngineError& e) {
    // A limit met while planning for the other values ends the statement; any other failure
    // only means the plan is not shared.
    if (e.kind() == ErrorKind::CypherTimeout || e.kind() == ErrorKind::Cancelled) throw;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

PlanCache& process_plan_cache() {
  // Built once, on first use, even when threads race for it. It is never deleted, so code that
  // runs during program exit can still reach it.
  static PlanCache* cache = [] {
    auto* c = new PlanCache();
    return c;
  }();
  return *cache;
}

PreparedQuery plan_cache_get_or_plan(const PlanningGraphView& graph, std::string_view text,
                                     const PlanOptions& options) {
  return process_plan_cache().get_or_plan(graph, text, options);
}

void plan_cache_insert(const PlanningGraphView& graph, bool streaming, std::string_view text,
                       Arc<const CypherQuery> plan, Arc<const PlanWarnings> warnings) {
  process_plan_cache().insert(graph, streaming, text, std::move(plan), std::move(warnings));
}

}  // namespace tovlex::cypher
