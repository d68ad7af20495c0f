// Planning a repeated query from the parse and plan caches against planning it cold.
//   BM_PlanWarm: one text planned again and again (a plan-cache hit after the first run).
//   BM_PlanCold: 1024 distinct texts of the same shape in turn, more than either cache holds,
//     so every run tokenizes, parses, checks and optimises.
// The ratio of the two times is what the caches buy; compare within one run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/languages/cypher/planner/plan_cache.h"

namespace plan_cache_bench {

using namespace tovlex::cypher;

class BenchGraph : public PlanningGraphView {
 public:
  std::uint64_t graph_id() const noexcept override { return 0xBE7C4; }
  std::uint64_t graph_version() const noexcept override { return 1; }
  std::uint64_t lineage_id() const noexcept override { return 0xBE7C4; }
  bool schema_locked() const noexcept override { return false; }
  bool catalogue_empty() const override { return false; }
  std::vector<std::string> catalogue_type_names() const override { return {"Person", "Company"}; }
  std::optional<std::size_t> catalogue_property_count(std::string_view) const override { return 3; }
  bool catalogue_has_property(std::string_view, std::string_view key) const override {
    return key == "name" || key == "age" || key == "city";
  }
  std::vector<std::string> catalogue_property_names(std::string_view) const override {
    return {"age", "city", "name"};
  }
  bool type_index_has(std::string_view t) const override { return t == "Person" || t == "Company"; }
  std::vector<std::string> type_index_names() const override { return {"Company", "Person"}; }
  std::size_t node_type_count() const override { return 2; }
  bool has_secondary_label(std::string_view) const override { return false; }
  std::vector<std::string> secondary_label_names() const override { return {}; }
  bool any_secondary_labels() const override { return false; }
  bool type_has_subtypes(std::string_view) const override { return false; }
  std::vector<std::uint32_t> nodes_with_id(std::string_view, const tovlex::Value&) const override {
    return {};
  }
  std::optional<ConnectionEndpointTypes> connection_endpoint_types(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<DeclaredNodeSchema> declared_node_schema(std::string_view) const override {
    return std::nullopt;
  }
};

std::string query_text(int i) {
  return "MATCH (p:Person {city: 'Oslo'})-[:WORKS_AT]->(c:Company) WHERE p.age > 30 "
         "WITH c, count(p) AS staff ORDER BY staff DESC RETURN c.name AS company, staff LIMIT " +
         std::to_string(i + 1);
}

void quiet_warnings() {
  install_planning_services({.emit_plan_warnings = [](const std::vector<std::string>&) {}});
}

void BM_PlanWarm(benchmark::State& state) {
  quiet_warnings();
  BenchGraph g;
  PlanCache cache;
  const std::string text = query_text(0);
  for (auto _ : state) {
    PreparedQuery p = cache.get_or_plan(g, text, {});
    benchmark::DoNotOptimize(p.plan.get());
  }
}
BENCHMARK(BM_PlanWarm);

void BM_PlanCold(benchmark::State& state) {
  quiet_warnings();
  BenchGraph g;
  PlanCache cache;
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) texts.push_back(query_text(i));
  std::size_t i = 0;
  for (auto _ : state) {
    PreparedQuery p = cache.get_or_plan(g, texts[i], {});
    benchmark::DoNotOptimize(p.plan.get());
    i = (i + 1) % texts.size();
  }
}
BENCHMARK(BM_PlanCold);

}  // namespace
