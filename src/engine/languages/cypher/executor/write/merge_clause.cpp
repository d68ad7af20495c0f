/*
 * Runs MERGE one row at a time: it looks for a node or relationship that fits the pattern, binds
 * it, and hands the pattern to CREATE when nothing fits. ON MATCH or ON CREATE items are applied
 * afterwards to that same row. Rows must run in order, because each may write to the graph that
 * the next one searches; a node made for one row can be the match for a later one. A single
 * MergeRun serves the whole clause, so its name lookup state carries over from row to row.
 */
#include "engine/languages/cypher/executor/write/merge_clause.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/dir_graph/one_title_texts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/merge_name_find.h"
#include "engine/languages/cypher/executor/write/set_clause.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail_merge(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

using PropertyList = std::vector<std::pair<std::string, Value>>;

// Replaces the value only when rebind_value returns a new one. The cache lives for this one call,
// so nothing it held is reused after a later write.
void rebind(const DirGraph& graph, Value& value) {
  PinGuard pin = graph.backend.pin_reads();
  noderefs::NodeValueCache cache;
  if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache))
    value = std::move(*fresh);
}

// Whether a stored value satisfies a wanted one under MERGE's rules (neither may be Null).
bool merge_value_matches(const Value& stored, const Value& wanted) {
  // Null equals nothing here, not even another Null, so a stored Null is no match.
  if (stored.is_null() || wanted.is_null()) return false;
  // Two lists or two maps are compared with three-valued equality, and only a definite True is a
  // match; an undecided outcome counts as different. Mixed kinds fall through to the coerced
  // comparison.
  if ((stored.is_list() && wanted.is_list()) || (stored.is_map() && wanted.is_map()))
    return value_equals_ternary(stored, wanted) == tovlex::Truth::True;
  return value_equals_coerced(stored, wanted);
}

// Holds references to the graph, context and counters, so it must not outlive the clause's
// execution.
class MergeRun {
 public:
  MergeRun(DirGraph& graph, WriteContext& ctx, MutationStats& stats)
      : graph_(graph), ctx_(ctx), stats_(stats) {}

  void run_row(const MergeClause& clause, ResultRow& row, const std::vector<std::string>& columns) {
    const std::vector<CreateElement>& elements = clause.pattern.elements;
    // Runs before the search, so a null property is refused even when the variable is already
    // bound and the pattern's properties would not be compared.
    null_test(elements, row);
    bool matched = false;
    if (elements.size() == 1) {
      const auto* node = std::get_if<CreateNodePattern>(&elements.front().kind);
      if (node == nullptr) fail_merge("MERGE pattern must start with a node");
      matched = merge_node(*node, row);
    } else if (elements.size() == 3) {
      matched = merge_edge(elements, row);
    } else {
      fail_merge("MERGE supports single-node or single-edge patterns only");
    }

    // CREATE gets the complete pattern and a copy of the row; the row itself is kept, as it still
    // has to receive the new bindings.
    if (!matched) {
      CreateClause create;
      create.patterns.push_back(clause.pattern);
      RowSet one;
      one.rows.push_back(row);
      one.columns = columns;
      RowSet created = execute_create(graph_, create, std::move(one), ctx_, stats_);
      if (!created.rows.empty()) {
        // One row went in, so the first row holds the result. Only node and relationship bindings
        // are copied back.
        const ResultRow& first = created.rows.front();
        for (const auto& [name, node] : first.nodes) row.bind_node(name, node);
        for (const auto& [name, edge] : first.edges) row.bind_edge(name, edge);
      }
    }
    // The choice is made per row. For two rows with the same unused id, the first creates the node
    // and takes ON CREATE, and the second finds it and takes ON MATCH.
    const std::optional<std::vector<SetItem>>& items = matched ? clause.on_match : clause.on_create;
    if (items) {
      // The copy is taken after binding, so the SET items can refer to the variable that was just
      // matched or created.
      const std::vector<ResultRow> one_row{row};
      apply_set_items(graph_, *items, one_row, ctx_, stats_);
      // The name lookup outlives this row, and a SET may change the names that later rows search
      // for.
      name_find_.after_set(graph_, *items);
    }
  }

 private:
  Value evaluate(const Expression& expr, const ResultRow& row) {
    // A literal needs no executor, which saves building one for each constant property in each
    // row.
    if (const auto* lit = expr.as<Expression::Literal>()) return lit->value;
    std::unique_ptr<CypherExecutor> exec = make_statement_executor(graph_, ctx_, false);
    return evaluate_write_expression(*exec, expr, row);
  }

  // Every pattern property, also of the bound end nodes of a path, must be non-null.
  void null_test(const std::vector<CreateElement>& elements, const ResultRow& row) {
    for (const CreateElement& element : elements) {
      if (const auto* node = std::get_if<CreateNodePattern>(&element.kind)) {
        // The values computed in this pass serve only the test; the search evaluates the
        // expressions again.
        const std::optional<std::string> id_alias =
            type_field_aliases(graph_, node->label.value_or("Node")).id_alias;
        for (const PropertyEntry& entry : node->properties) {
          Value v = evaluate(entry.value, row);
          // An id value is left as it is, here and in search_node. Other values are rebound before
          // the null test, so the value judged is the same one the search would compare.
          if (entry.key != "id" && !(id_alias && entry.key == *id_alias)) rebind(graph_, v);
          if (v.is_null()) fail_merge(fmt::format("MERGE cannot use null for property '{}'", entry.key));
        }
      } else {
        for (const PropertyEntry& entry : std::get<CreateEdgePattern>(element.kind).properties) {
          Value v = evaluate(entry.value, row);
          rebind(graph_, v);
          if (v.is_null()) fail_merge(fmt::format("MERGE cannot use null for property '{}'", entry.key));
        }
      }
    }
  }

  bool live(std::uint32_t node) const {
    PinGuard pin = graph_.backend.pin_reads();
    return graph_.backend.node_view(node).has_value();
  }

  // Returns true with the variable bound on a match, or false to have the node created. A direct
  // binding is preferred to a node the row carries as a projected value.
  bool merge_node(const CreateNodePattern& pattern, ResultRow& row) {
    if (pattern.variable) {
      std::optional<std::uint32_t> bound = row.node_binding(*pattern.variable);
      std::optional<std::uint32_t> projected = resolve_projected_node(graph_, row, *pattern.variable);
      std::optional<std::uint32_t> node = bound ? bound : projected;
      // A bound, live node is the match: the pattern's label and properties are not compared.
      if (node && live(*node)) {
        // Turns a node known only as a projected value into a real binding.
        row.bind_node(*pattern.variable, *node);
        return true;
      }
      // Reached with an unbound variable or with a node that is no longer live. Only a variable
      // holding something other than a node is refused; a dead node leads on to the search by
      // pattern.
      if (!node) {
        if (const Value* held = row.projected_value(*pattern.variable))
          refuse_non_node_value("MERGE", *pattern.variable, *held);
      }
    }
    std::optional<std::uint32_t> found = search_node(pattern, row);
    if (!found) return false;
    if (pattern.variable) row.bind_node(*pattern.variable, *found);
    return true;
  }

  // Tries the id lookup, then the name lookup, then a property or composite index, and last a scan
  // of the label. An empty optional from a lookup means it cannot answer and the search goes on,
  // while an empty list is an answer: no such node.
  std::optional<std::uint32_t> search_node(const CreateNodePattern& pattern, const ResultRow& row) {
    const std::string label = pattern.label.value_or("Node");
    const TypeFieldAliases aliases = type_field_aliases(graph_, label);
    PropertyList props;
    for (const PropertyEntry& entry : pattern.properties) {
      std::string name = entry.key;
      // Folds aliases so that later steps test one spelling: with isbn as the id alias, {isbn: 5}
      // is searched as {id: 5}.
      if (aliases.id_alias && name == *aliases.id_alias) {
        name = "id";
      } else if (aliases.title_alias && name == *aliases.title_alias) {
        name = "title";
      }
      Value v = evaluate(entry.value, row);
      if (name != "id") rebind(graph_, v);
      props.emplace_back(std::move(name), std::move(v));
    }
    // The title field and `title` name one value: two different ones are refused, as CREATE
    // refuses them, before a search that no node could pass.
    if (const std::string* field = aliases.title_field(); field != nullptr) {
      const Value* first = nullptr;
      for (const auto& [name, v] : props) {
        // An alias has become "title" by now, so both spellings meet here. Giving the same title
        // twice is allowed.
        if (name != "title" || v.is_null()) continue;
        if (first != nullptr && !(*first == v))
          fail_merge(second_title_refusal("MERGE", label, *field));
        first = &v;
      }
    }

    // A secondary label has no indexes of its own: its nodes are found by the label scan.
    const bool secondary = graph_.has_labels &&
                           graph_.secondary_labels.find(InternedKey::from_name(label)) !=
                               graph_.secondary_labels.end();
    if (!secondary && !props.empty()) {
      const auto id = std::find_if(props.begin(), props.end(),
                                   [](const auto& p) { return p.first == "id"; });
      if (id != props.end()) {
        // Every node of the id is a candidate (a type may hold several): the first, in node
        // order, that passes the other properties is the match.
        for (std::uint32_t node : graph_.lookup_all_by_id(label, id->second))
          if (props.size() == 1 || node_matches(node, props)) return node;
        // An id that fits no node ends the search; neither the other indexes nor the scan is
        // tried.
        return std::nullopt;
      }
      // The result is nested: an empty outer optional means the lookup does not apply and the
      // search goes on, an empty inner one means that no node has the name.
      if (props.size() == 1 && props.front().first == "name") {
        if (std::optional<std::optional<std::uint32_t>> found = name_find_.find(
                graph_, label, props.front().second,
                [&](std::uint32_t node) { return node_matches(node, props); }))
          return *found;
      }
      if (props.size() == 1) {
        std::optional<std::vector<std::uint32_t>> candidates =
            graph_.lookup_by_property(label, props.front().first, props.front().second);
        if (candidates) return first_match(*candidates, props);
      } else {
        // These three names are left out of the composite key but still tested by node_matches,
        // which gets the full list. {name: 'A', city: 'Rome', age: 30} looks up age and city and
        // then checks the name.
        std::vector<std::pair<std::string, Value>> keyed;
        for (const auto& p : props)
          if (p.first != "name" && p.first != "id" && p.first != "title") keyed.push_back(p);
        if (keyed.size() >= 2) {
          // Sorting by name makes the lookup independent of the order in which the pattern lists
          // its properties.
          std::stable_sort(keyed.begin(), keyed.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
          std::vector<std::string> names;
          std::vector<Value> values;
          for (auto& [n, v] : keyed) {
            names.push_back(n);
            values.push_back(v);
          }
          std::optional<std::vector<std::uint32_t>> candidates =
              graph_.lookup_composite(label, names, values);
          if (candidates) return first_match(*candidates, props);
        }
      }
    }
    // Also the path for a pattern without properties, where node_matches has nothing to compare
    // and the first live node of the label is the match.
    return first_match(graph_.nodes_with_label(label), props);
  }

  // The order of the candidates decides which node wins when several fit; MERGE binds just that
  // one.
  std::optional<std::uint32_t> first_match(const std::vector<std::uint32_t>& candidates,
                                           const PropertyList& props) const {
    for (std::uint32_t node : candidates)
      if (node_matches(node, props)) return node;
    return std::nullopt;
  }

  bool node_matches(std::uint32_t node, const PropertyList& props) const {
    PinGuard pin = graph_.backend.pin_reads();
    std::optional<NodeView> view = graph_.backend.node_view(node);
    if (!view) return false;
    // Uses the node's own stored type rather than the pattern's label, as the two differ for a
    // node found through a secondary label.
    const std::string& type = graph_.interner.resolve(view->record->node_type);
    for (const auto& [name, wanted] : props) {
      ValueRef stored = view->get_field(type, name, InternedKey::from_name(name));
      // A property the node lacks is a mismatch, whereas extra properties on the node are ignored.
      if (!stored) return false;
      // The id is compared with plain equality, without the coercion the other properties get.
      if (name == "id") {
        if (!(*stored == wanted)) return false;
      } else if (!merge_value_matches(*stored, wanted)) {
        return false;
      }
    }
    return true;
  }

  // Returns none for an end without a variable or with an unbound one, which merge_edge turns into
  // an error: a path MERGE does not search for its end nodes or create them.
  std::optional<std::uint32_t> resolve_end(const CreateElement& element, const ResultRow& row) {
    const auto* node = std::get_if<CreateNodePattern>(&element.kind);
    if (node == nullptr || !node->variable) return std::nullopt;
    if (std::optional<std::uint32_t> bound = row.node_binding(*node->variable)) return bound;
    if (std::optional<std::uint32_t> projected = resolve_projected_node(graph_, row, *node->variable))
      return projected;
    if (const Value* held = row.projected_value(*node->variable))
      refuse_non_node_value("MERGE", *node->variable, *held);
    return std::nullopt;
  }

  bool merge_edge(const std::vector<CreateElement>& elements, ResultRow& row) {
    std::optional<std::uint32_t> first = resolve_end(elements[0], row);
    if (!first) fail_merge("MERGE path: source node must be bound by prior MATCH");
    std::optional<std::uint32_t> third = resolve_end(elements[2], row);
    if (!third) fail_merge("MERGE path: target node must be bound by prior MATCH");
    const auto* edge = std::get_if<CreateEdgePattern>(&elements[1].kind);
    if (edge == nullptr) fail_merge("Expected edge in MERGE path pattern");
    // A pattern without arrowheads is searched for, and created, from the third node.
    const bool outgoing = edge->direction == CreateDirection::Outgoing;
    // For a pattern (a)<-[:KNOWS]-(b), `first` is a and `third` is b, so the source is b and the
    // target is a.
    const std::uint32_t source = outgoing ? *first : *third;
    const std::uint32_t target = outgoing ? *third : *first;
    const InternedKey type = InternedKey::from_name(edge->connection_type);

    // Evaluated once, before the walk, so that no expression runs while the pin and the cursor are
    // held.
    std::vector<std::pair<InternedKey, Value>> props;
    for (const PropertyEntry& entry : edge->properties) {
      Value v = evaluate(entry.value, row);
      rebind(graph_, v);
      props.emplace_back(InternedKey::from_name(entry.key), std::move(v));
    }

    std::optional<std::uint32_t> found;
    {
      PinGuard pin = graph_.backend.pin_reads();
      EdgeCursor cursor = graph_.backend.edges_directed(source, tovlex::Direction::Outgoing);
      while (std::optional<EdgeRef> ref = cursor.next()) {
        // The cheap tests on target and type come first, so properties are read only for
        // relationships that join the right two nodes.
        if (ref->edge == kNoIndex || ref->target != target || ref->connection_type != type) continue;
        // A disk graph's walk gives no record: the properties are read from the relationship's.
        const EdgeData* data = ref->data;
        // The record is fetched only if there is something to compare; a pattern without
        // properties does not need it.
        if (data == nullptr && !props.empty()) data = graph_.backend.edge_record(ref->edge);
        // With no properties this is true at once, and the first relationship of the type between
        // the two nodes is the match. A property missing on the relationship fails the test.
        const bool all = std::all_of(props.begin(), props.end(), [&](const auto& p) {
          const Value* stored = data ? data->property(p.first) : nullptr;
          return stored != nullptr && merge_value_matches(*stored, p.second);
        });
        if (all) {
          found = ref->edge;
          break;
        }
      }
    }
    if (!found) return false;
    // Stamped now, as the statement's later clauses see it: ON MATCH SET reads the relationship
    // before the driver stamps the clause's rows.
    if (edge->variable)
      row.bind_edge(*edge->variable,
                    EdgeBinding{capture_relationship_incarnation(ctx_.identities.get(), *found),
                                source, target, *found});
    return true;
  }

  DirGraph& graph_;
  WriteContext& ctx_;
  MutationStats& stats_;
  // Shared by all rows of the clause, which is why run_row reports its SET items to it.
  MergeNameFind name_find_;
};

}  // namespace

// Gives back one row for each input row, in the same order, even where several nodes would fit.
RowSet execute_merge(DirGraph& graph, const MergeClause& clause, RowSet rows, WriteContext& ctx,
                     MutationStats& stats) {
  RowSet out;
  // Moved before the loop because run_row reads the column names from `out`.
  out.columns = std::move(rows.columns);
  out.rows.reserve(rows.rows.size());
  MergeRun run(graph, ctx, stats);
  std::uint64_t counter = 0;
  for (ResultRow& input : rows.rows) {
    // Called for each row, so a long MERGE can be stopped between rows; the counter lets the check
    // tell how many have gone by.
    periodic_deadline_check(ctx.limits, counter++);
    ResultRow row = std::move(input);
    run.run_row(clause, row, out.columns);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher
