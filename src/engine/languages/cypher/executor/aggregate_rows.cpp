/*
 * Adds entries to result rows around aggregation: an aggregating item's value under its key, and
 * another row's bindings or projected values for given names. The functions keep no state between
 * calls. Those that copy projected values look for the name first and leave an existing entry as
 * it stands.
 */
#include "engine/languages/cypher/executor/aggregate_rows.h"

#include <string>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"

namespace tovlex::cypher::executor {

void add_aggregate_text_keys(std::vector<ResultRow>& rows, const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (!expression_contains_aggregate(item.expression)) continue;
    const std::string key = aggregate_value_key(item.expression);
    const std::string name = item.alias ? *item.alias : expression_to_text(item.expression);
    // An item without an alias can get past this test too, when its text differs from its key.
    if (name == key) continue;
    for (ResultRow& row : rows) {
      if (row.projected.empty() || row.projected_value(key) != nullptr) continue;
      const Value* v = row.projected_value(name);
      if (v == nullptr) continue;
      row.projected.push_back(NamedBinding<Value>{key, *v});
    }
  }
}

void copy_named_binding(std::string_view name, const ResultRow& source, ResultRow& target) {
  if (const auto node = source.node_binding(name)) target.bind_node(std::string(name), *node);
  if (const EdgeBinding* edge = source.edge_binding(name)) {
    target.bind_edge(std::string(name), *edge);
  }
  if (const PathBinding* path = source.path_binding(name)) {
    target.bind_path(std::string(name), *path);
  }
}

void copy_named_values(const std::vector<std::string>& names, const ResultRow& source,
                       ResultRow& target) {
  for (const std::string& name : names) {
    // The target's own value wins, and a name listed twice is copied once because the second pass
    // finds the first copy.
    if (target.projected_value(name) != nullptr) continue;
    if (const Value* v = source.projected_value(name)) {
      target.projected.push_back(NamedBinding<Value>{name, *v});
    }
  }
}

}  // namespace tovlex::cypher::executor
