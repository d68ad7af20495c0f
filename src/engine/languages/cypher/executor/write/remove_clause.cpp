/*
 * Runs REMOVE by taking properties and labels off the nodes and relationships bound in the result
 * rows. execute_remove gathers the items' variables and settles which rows to use,
 * apply_remove_items walks those rows, and RemoveRun carries out the items of each row in their
 * written order. Every item finishes its graph writes before the next one reads, and all of them
 * share one set of counters. An error ends the walk at once, and nothing here takes back what
 * earlier items wrote.
 */
#include "engine/languages/cypher/executor/write/remove_clause.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/one_title_texts.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/languages/cypher/executor/write/property_removal.h"
#include "engine/languages/cypher/executor/write/set_clause.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail_remove(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

constexpr std::string_view kRemoveNodeIdImmutable = "Cannot REMOVE node id \u2014 it is immutable";

// Does nothing unless the innermost backend is the disk one. Each kind of item calls it after its
// own graph writes.
void apply_disk_pending_writes(DirGraph& graph) {
  GraphBackend& inner = graph.backend.innermost_mut();
  if (inner.kind() == GraphBackend::Kind::Disk)
    std::get<std::unique_ptr<DiskGraph>>(inner.variant())->apply_pending_writes();
}

// Holds references only, so the graph, context and counters must outlive the run.
class RemoveRun {
 public:
  RemoveRun(DirGraph& graph, WriteContext& ctx, MutationStats& stats)
      : graph_(graph), ctx_(ctx), stats_(stats) {}

  // Later items see what earlier ones did. With name and title both "Ann", REMOVE n.name, n.title
  // clears both at the first item; the second finds neither and is not counted.
  void apply_row(const std::vector<RemoveItem>& items, const ResultRow& row) {
    for (const RemoveItem& item : items) {
      if (const auto* property = std::get_if<RemoveItem::Property>(&item.kind)) {
        // A node binding wins over an edge binding of the same variable. With neither, the item
        // takes the node path, where resolving the variable decides between skipping and failing.
        const EdgeBinding* edge =
            row.node_binding(property->variable) ? nullptr : row.edge_binding(property->variable);
        if (edge != nullptr) {
          remove_relationship_property(*edge, property->property);
        } else {
          remove_node_property(row, *property);
        }
      } else {
        remove_node_label(row, std::get<RemoveItem::Label>(item.kind));
      }
    }
  }

 private:
  void remove_relationship_property(const EdgeBinding& binding, const std::string& property) {
    check_edge_write_scope(graph_, ctx_.write_scope(), binding);
    // A removal is checked as a write without a value, and before the edge is touched.
    if (std::optional<std::string> type =
            constrained_connection_type_of_edge(graph_, ctx_, binding.edge))
      check_relationship_property_constraints(graph_, ctx_, *type, property, std::nullopt);
    const InternedKey key = graph_.interner.intern(property);
    if (EdgeData* data = graph_.backend.edge_weight_mut(binding.edge)) {
      const std::size_t before = data->properties.size();
      EdgeProperties& props = data->properties;
      props.erase(std::remove_if(props.begin(), props.end(),
                                 [&](const KeyValue& kv) { return kv.first == key; }),
                  props.end());
      // The size shows whether the key was there: going from 3 pairs to 2 counts one removal,
      // while an absent key changes neither the counter nor the text index.
      if (data->properties.size() < before) {
        ++stats_.properties_removed;
        text_index_delta_for_relationship_property(graph_, binding.edge, property);
      }
    }
    apply_disk_pending_writes(graph_);
  }

  void remove_node_property(const ResultRow& row, const RemoveItem::Property& item) {
    const std::string& property = item.property;
    // This refusal comes before the variable is resolved, so REMOVE n.id fails even on a row where
    // n is null. The type's own id field can be refused only further down, once the type is known.
    if (property == "id") fail_remove(std::string(kRemoveNodeIdImmutable));
    std::optional<std::uint32_t> node =
        resolve_write_node_variable(graph_, row, item.variable, "REMOVE");
    if (!node) return;
    const std::string type = node_type_name(graph_, *node);
    if (type.empty()) return;
    write_scope_check(ctx_.write_scope(), type);
    const TypeFieldAliases aliases = type_field_aliases(graph_, type);
    if (aliases.id_alias && property == *aliases.id_alias)
      fail_remove(fmt::format("{} ('{}' is the id field of node type '{}', so it names the identity)",
                       kRemoveNodeIdImmutable, property, type));
    if (const std::string* field = aliases.title_field(); field != nullptr && property == "title")
      fail_remove(title_field_write_refusal("REMOVE", type, *field));
    const bool is_title = property == "title" || (aliases.title_alias && property == *aliases.title_alias);
    // A title that came from the name goes with it, whichever of the two is removed; a title
    // given apart from the name and the name are removed one at a time.
    const bool tied = (is_title || property == "name") && title_follows_name(graph_, *node);
    // With title and name both "Ann", removing name is title-like and clears both. With title "Dr
    // Ann" and name "Ann", removing name takes the other branch and the title stays.
    const bool title_like = is_title || (property == "name" && tied);

    // Comes before the item's first write, so a violation leaves the node as it was. The result is
    // kept because the unique keys are moved only at the end.
    const PropertyWriteCheck check = check_property_write_constraints(
        graph_, &graph_.constraint_stores(), type, *node, property, std::nullopt);
    if (check.violation)
      throw EngineError::constraint_violation(fmt_constraint_violation(*check.violation));

    std::optional<Value> removed;
    if (title_like) {
      std::optional<Value> title;
      {
        PinGuard pin = graph_.backend.pin_reads();
        title = graph_.backend.node_title(*node);
      }
      if (title) graph_.backend.set_node_title(*node, Value::null());
      // The name goes whether or not a title is left: a title cleared before (a disk graph reads
      // it as absent) must not keep the stored name alive.
      std::optional<Value> name;
      if (tied) name = take_node_property(graph_, *node, InternedKey::from_name("name"));
      // One value stands for the whole removal, so clearing a title together with its name adds 1
      // to the counter, not 2. The name's value is used only when no title was left.
      if (title && !title->is_null()) removed = std::move(title);
      else if (name && !name->is_null()) removed = std::move(name);
    } else {
      removed = take_node_property(graph_, *node, InternedKey::from_name(property));
    }
    apply_disk_pending_writes(graph_);

    // When nothing was taken, the counter, the text index and the property indexes stay as they
    // are.
    if (removed) {
      ++stats_.properties_removed;
      invalidate_text_index_property(
          graph_, *node, type,
          title_like ? std::nullopt : std::optional<std::string_view>(property));
      // The entry is taken out by the value the node held, which is why the removal above has to
      // hand it back.
      unindex_node_property(graph_, type, *node, property, *removed);
      // The title left every index of the title too, whichever name removed it.
      if (title_like && graph_.resolve_property_alias(type, property) != "title")
        unindex_node_property(graph_, type, *node, "title", *removed);
    }
    update_unique_keys(graph_, check, *node);
  }

  void remove_node_label(const ResultRow& row, const RemoveItem::Label& item) {
    std::optional<std::uint32_t> node = row.node_binding(item.variable);
    if (!node) {
      // An unbound or null variable skips the row quietly; a variable bound to something other
      // than a node is an error.
      if (variable_unbound_or_null(row, item.variable)) return;
      fail_remove(fmt::format("Variable '{}' not bound to a node in REMOVE", item.variable));
    }
    if (const WriteScope* scope = ctx_.write_scope())
      write_scope_check(scope, node_type_name(graph_, *node));
    const std::string label =
        label_of_item(item.label, item.label_param, ctx_.parameters(), "REMOVE");
    // A removed label is counted among the removed properties, and only when the node really lost
    // it.
    if (remove_label(graph_, *node, graph_.interner.intern(label))) ++stats_.properties_removed;
    apply_disk_pending_writes(graph_);
  }

  DirGraph& graph_;
  WriteContext& ctx_;
  MutationStats& stats_;
};

// Works for both kinds of item because each has a variable member. The reference points into the
// item, which must outlive it.
const std::string& remove_item_variable(const RemoveItem& item) {
  return std::visit([](const auto& i) -> const std::string& { return i.variable; }, item.kind);
}

}  // namespace

// Refuses a managed label before the node is touched. A key for which the interner has no name
// cannot be matched against the managed labels and goes straight to the removal.
bool remove_label(DirGraph& graph, std::uint32_t node, InternedKey label) {
  if (const std::string* name = graph.interner.find(label);
      name != nullptr && graph.managed_labels.contains(*name))
    fail_remove(fmt::format(
        "label '{}' is managed by the materialized ontology; REMOVE would desynchronize it from "
        "the declarations. Use dematerialize_ontology() to withdraw materialized labels.",
        *name));
  return graph.remove_node_label(node, label);
}

void apply_remove_items(DirGraph& graph, const std::vector<RemoveItem>& items,
                        const std::vector<ResultRow>& rows, WriteContext& ctx,
                        MutationStats& stats) {
  RemoveRun run(graph, ctx, stats);
  std::uint64_t counter = 0;
  for (const ResultRow& row : rows) {
    // The deadline is looked at before a row and not between its items, so it does not stop a row
    // halfway.
    periodic_deadline_check(ctx.limits, counter++);
    run.apply_row(items, row);
  }
}

void execute_remove(DirGraph& graph, const RemoveClause& clause, const std::vector<ResultRow>& rows,
                    WriteContext& ctx, MutationStats& stats) {
  std::vector<std::string> names;
  names.reserve(clause.items.size());
  // One name per item, repeats included: REMOVE n.a, n.b gives n twice.
  for (const RemoveItem& item : clause.items) names.push_back(remove_item_variable(item));
  std::optional<std::vector<ResultRow>> resolved =
      collect_write_targets(graph, rows, names, ctx.identities.get());
  // Without a resolved set the incoming rows are used as they are.
  apply_remove_items(graph, clause.items, resolved ? *resolved : rows, ctx, stats);
}

}  // namespace tovlex::cypher
