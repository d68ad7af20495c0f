#include "engine/languages/cypher/planner/plan_cache.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/languages/cypher/planner/lazy_return.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/languages/cypher/planner/schema_check/scope_checks.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

std::string unknown_property_warning(const PropertyFinding& f) {
  switch (f.clause) {
    case LintPlace::OrderBy:
      return fmt::format(
          "ORDER BY sorts on property '{}' which no {} node has — every key is null, so the sort "
          "does nothing.{}",
          f.property, f.node_type, f.suggestion);
    case LintPlace::Where:
      return fmt::format(
          "WHERE references property '{}' which no {} node has — the comparison is null (always "
          "false), so this filters out every row.{}",
          f.property, f.node_type, f.suggestion);
    case LintPlace::Return:
      return fmt::format(
          "RETURN projects property '{}' which no {} node has — every value will be null.{}",
          f.property, f.node_type, f.suggestion);
    case LintPlace::With:
      return fmt::format(
          "WITH projects property '{}' which no {} node has — every value will be null.{}",
          f.property, f.node_type, f.suggestion);
    case LintPlace::Filter:
      return fmt::format(
          "FILTER references property '{}' which no {} node has — the comparison is null (always "
          "false), so this filters out every row.{}",
          f.property, f.node_type, f.suggestion);
  }
  return {};
}

bool cacheable_call(const PlanOptions& o) {
  if (!o.params.empty()) return false;
  if (o.disabled_passes && !o.disabled_passes->empty()) return false;
  if (o.value_codecs && !o.value_codecs->empty()) return false;
  return true;
}

}  // namespace

PlanWarnings plan_warnings_from_lints(LintReport report) {
  PlanWarnings out;
  out.reserve(report.findings.size() + report.warnings.size() + report.comparison_lints.size());
  for (const auto& f : report.findings) out.push_back(unknown_property_warning(f));
  for (auto& n : report.warnings) out.push_back(std::move(n));
  for (auto& l : report.comparison_lints) out.push_back(std::move(l.text));
  return out;
}

void optimize_statement(CypherQuery& query, const PlanningGraphView& graph, const ParamMap& params,
                        const NameSet& disabled) {
  run_optimizer_passes(query, graph, params, disabled, empty_name_set(), empty_name_set());
}

PlanCache::PlanCache(HashFn hash, std::size_t capacity)
    : hash_(hash ? std::move(hash) : HashFn(query_text_hash)),
      capacity_(capacity),
      state_("plan_cache RwLock poisoned") {
  state_.write()->map.reserve(capacity_);
}

PlanKey PlanCache::key_for(const PlanningGraphView& graph, bool streaming,
                           std::string_view text) const {
  return PlanKey{graph.graph_id(),       graph.lineage_id(), graph.graph_version(),
                 graph.schema_locked(), streaming,          hash_(text)};
}

std::size_t PlanCache::size() { return state_.read()->map.size(); }

void PlanCache::insert(const PlanningGraphView& graph, bool streaming, std::string_view text,
                       Arc<const CypherQuery> plan, Arc<const PlanWarnings> warnings) {
  const PlanKey key = key_for(graph, streaming, text);
  auto w = state_.write();
  if (w->map.contains(key)) return;  // the first plan stored under a key stays
  if (w->map.size() >= capacity_ && !w->order.empty()) {
    w->map.erase(w->order.front());
    w->order.pop_front();
  }
  w->order.push_back(key);
  w->map.emplace(key, Entry{std::string(text), std::move(plan), std::move(warnings)});
}

PreparedQuery PlanCache::get_or_plan(const PlanningGraphView& graph, std::string_view text,
                                     const PlanOptions& options) {
  auto services = planning_services();
  const bool cacheable = cacheable_call(options);

  if (cacheable) {
    const PlanKey key = key_for(graph, options.streaming, text);
    std::optional<PreparedQuery> hit;
    {
      auto r = state_.read();
      auto it = r->map.find(key);
      // The stored text confirms the hash: texts that share a hash never share a plan.
      if (it != r->map.end() && it->second.text == text) {
        hit = PreparedQuery{{}, it->second.plan, {}, it->second.warnings};
      }
    }
    if (hit) {
      if (!hit->warnings->empty()) services->emit_plan_warnings(*hit->warnings);
      return std::move(*hit);
    }
  }

  plans_built_.fetch_add(1, std::memory_order_relaxed);
  const ParamMap& params = options.params;
  CypherQuery query = parse_cache_get_or_parse(text);
  bind_dynamic_labels(query.clauses, params);

  for (const std::string& name : collect_statement_parameters(query)) {
    if (!params.contains(name)) {
      throw EngineError::cypher_execution(fmt::format("Missing parameter: ${}", name));
    }
  }

  std::vector<std::optional<ValueCodec>> result_codecs;
  if (options.value_codecs && !options.value_codecs->empty()) {
    decode_query_literals(query.clauses, codec_map_from_list(*options.value_codecs));
    result_codecs = result_codecs_for_return(query.clauses, codec_map_from_list(*options.value_codecs));
  }

  validate_query_semantics(query, graph);

  LintReport report = services->lint_unknown_labels(query, graph, params);
  if (graph.schema_locked()) services->check_locked_schema_findings(report, graph);
  const bool blocking_label =
      std::any_of(report.comparison_lints.begin(), report.comparison_lints.end(),
                  [](const ComparisonLint& l) { return l.blocking; });
  const bool unknown_properties = !report.findings.empty();
  auto warnings = make_arc<const PlanWarnings>(plan_warnings_from_lints(std::move(report)));
  if (!warnings->empty()) services->emit_plan_warnings(*warnings);

  EmbeddingCollection embedding = collect_query_embedding_texts(query.clauses, params);
  if (embedding.error) throw EngineError::cypher_execution(*embedding.error);
  std::optional<ParamMap> extended;
  if (!embedding.texts.texts.empty() && !query.explain) {
    if (!options.embed_query_texts) {
      throw EngineError::cypher_execution(
          "Embedding query text for text_score() or CALL db.node_embeddings.query / "
          "db.relationship_embeddings.query({text: ...}) requires a registered embedding model. "
          "Call g.set_embedder(model) first from Python, or pass an embedder through "
          "ExecuteOptions::embedder when the engine is used as a library, or pass the query as a "
          "vector.");
    }
    extended = options.embed_query_texts(params, embedding.texts.texts);
  }
  if (!embedding.texts.stores.empty()) {
    if (!extended) extended = params;
    std::vector<Value> names;
    for (const auto& s : embedding.texts.stores) names.push_back(Value::string(s));
    (*extended)["__ts_stores"] = Value::list(std::move(names));
  }

  const ParamMap& plan_params = extended ? *extended : params;
  optimize_statement(query, graph, plan_params,
                     options.disabled_passes ? *options.disabled_passes : empty_name_set());
  if (options.streaming) mark_lazy_return(query);

  auto plan = make_arc<const CypherQuery>(std::move(query));
  if (cacheable && !blocking_label && !unknown_properties && plan_params.empty() &&
      std::none_of(plan->clauses.begin(), plan->clauses.end(), statement_mutates)) {
    insert(graph, options.streaming, text, plan, warnings);
  }
  return PreparedQuery{std::move(result_codecs), std::move(plan),
                       extended ? std::move(*extended) : params, std::move(warnings)};
}

PlanCache& process_plan_cache() {
  static PlanCache* cache = [] {
    auto* c = new PlanCache();
    c->hold_lock_across_fork();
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
