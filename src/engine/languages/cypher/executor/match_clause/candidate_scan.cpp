#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/datatypes/lookup_value_forms.h"
#include "engine/datatypes/value_compare.h"
#include "engine/graph/dir_graph/id_range.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/storage/key_tables.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_view_reader.h"
#include "engine/languages/cypher/ast/membership_set.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

using Matcher = PropertyMatcher;

// The limit failure due at this position of a long scan, if any: the deadline is looked at
// before the cancel flag.
std::optional<std::string> limit_failure(const NodeScanContext& ctx, std::uint64_t position) {
  if (!is_check_position(position)) return std::nullopt;
  if (ctx.deadline.expired()) return std::string(kNodeScanTimedOutText);
  if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return std::string(kQueryCancelledText);
  return std::nullopt;
}

bool is_builtin_node_field(std::string_view p) {
  return p == "id" || p == "title" || is_builtin_field(p);
}

template <class T>
const T* as(const Matcher& m) {
  return std::get_if<T>(&m.kind);
}

bool is_range_condition(const Matcher& m) {
  return as<Matcher::GreaterThan>(m) || as<Matcher::GreaterOrEqual>(m) || as<Matcher::LessThan>(m) ||
         as<Matcher::LessOrEqual>(m) || as<Matcher::Range>(m);
}

bool has_empty_in(const PropertyMatcherMap& props) {
  for (const auto& [name, m] : props) {
    if (const auto* in = as<Matcher::In>(m); in && in->values.empty()) return true;
  }
  return false;
}

// The value of an equality with a known value: a literal, or a parameter that is present.
const Value* equality_value(const NodeScanContext& ctx, const Matcher& m) {
  if (const auto* e = as<Matcher::Equals>(m)) return &e->value;
  if (const auto* p = as<Matcher::EqualsParam>(m)) return ctx.param(p->name);
  return nullptr;
}

// The node's text for a text test: the title for "title" and "name", the type name for the
// type fields, else a text-valued field.
std::optional<std::string> node_property_text(const NodeView& view, std::string_view type_name,
                                              std::string_view p, InternedKey key) {
  ValueRef v = view.get_field(type_name, p, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_str());
}

bool matches_text(const Matcher& m, std::string_view text) {
  if (const auto* e = as<Matcher::Equals>(m)) {
    return e->value.is_string() && string_equals_listform(text, e->value.as_str());
  }
  if (const auto* s = as<Matcher::StartsWith>(m)) return text.starts_with(s->text);
  if (const auto* c = as<Matcher::Contains>(m)) return text.find(c->text) != std::string_view::npos;
  if (const auto* e = as<Matcher::EndsWith>(m)) return text.ends_with(e->text);
  TOVLEX_CHECK(false, "internal error: entered unreachable code: guarded by the matches! above");
  return false;
}

// An order comparison with null on either side is unknown, which no condition passes.
bool compare_is(const Value& stored, const Value& bound, bool (*accept)(CompareOutcome)) {
  if (stored.is_null() || bound.is_null()) return false;
  const CompareOutcome c = value_compare(stored, bound);
  return c != CompareOutcome::Incomparable && accept(c);
}

bool is_row_bound(const Matcher& m) {
  return as<Matcher::EqualsVar>(m) || as<Matcher::EqualsNodeProp>(m) || as<Matcher::EqualsExpr>(m);
}

bool is_text_test(const Matcher& m) {
  return as<Matcher::StartsWith>(m) || as<Matcher::Contains>(m) || as<Matcher::EndsWith>(m);
}

// A literal Null compares by its own rules; such conditions stay with the per-node test.
bool mentions_null(const Matcher& m) {
  if (const auto* e = as<Matcher::Equals>(m)) return e->value.is_null();
  if (const auto* in = as<Matcher::In>(m)) {
    const auto& vs = in->values.values();
    return std::any_of(vs.begin(), vs.end(), [](const Value& v) { return v.is_null(); });
  }
  return false;
}

// Fields that read something else where the node holds no value under their own key: "name"
// the title, "type", "label" and "node_type" the type name.
bool falls_back_without_cell(std::string_view p) {
  return p == "name" || p == "type" || p == "label" || p == "node_type";
}

// The column filter of a plan, when the type's store can decide every condition exactly as the
// per-node test would. That needs every condition to be on an ordinary property (or on a field
// that reads something else only where its cell is empty: such a row is left undecided), and
// either a heap column in a store whose heap columns are the only place a value can be (with
// overflow cells a null heap cell does not mean "no value", and the filter would drop a node that
// the per-node test keeps), or a store over a disk graph's mapped columns, whose cells are then
// read as the node's property is read: heap column, write overlay, mapped column and overflow
// cells. A text condition on a string column is decided on the column's bytes.
std::optional<cypher::ColumnFilter> compile_column_filter(const DirGraph& g, const TypeFilterPlan& plan) {
  if (plan.conditions.empty()) return std::nullopt;
  const Arc<ColumnStore>* slot_store = g.backend.column_store_for_type(plan.type_key);
  if (slot_store == nullptr || !*slot_store) return std::nullopt;
  const ColumnStore& store = **slot_store;
  if (store.has_overflow() || !store.key_map) return std::nullopt;
  cypher::ColumnFilter filter;
  filter.store = &store;
  for (const auto& c : plan.conditions) {
    const Matcher& m = *c.matcher;
    const bool falls_back = falls_back_without_cell(c.name);
    if ((is_builtin_node_field(c.name) && !falls_back) || is_row_bound(m) || mentions_null(m))
      return std::nullopt;
    const std::optional<std::uint16_t> slot = store.key_map->slot_of(c.key);
    const auto* eq = as<Matcher::Equals>(m);
    const bool text_equality = eq != nullptr && eq->value.is_string();
    cypher::ColumnFilterEntry entry;
    entry.condition = &m;
    entry.falls_back = falls_back;
    entry.text_equality = text_equality;
    entry.texts = cypher::text_cell_test(store, c.key, m);
    if (store.mapped) {
      entry.slot = slot;
      entry.mapped_column = store.mapped->column_ref(c.key);
      entry.key = c.key;
      entry.mode = cypher::ColumnFilterMode::General;
      if (const std::optional<NumberCells> cells = number_cells_of(store, c.key))
        entry.numbers = cypher::number_cell_test(*cells, m);
      filter.entries.push_back(entry);
      continue;
    }
    if (!slot || *slot >= store.columns.size() || !store.columns[*slot]) {
      // No column: no node of the type holds the key, and a field that reads something else
      // then is the per-node test's.
      return std::nullopt;
    }
    const TypedColumn& column = *store.columns[*slot];
    const bool string_column = column.kind() == TypedColumnKind::String;
    entry.column = &column;
    if (text_equality) {
      // Text equality also accepts the one-element list form, which the raw byte test of the
      // string reader does not; the value test does (a cell of another kind never equals a
      // text, which text_equality keeps).
      entry.mode = cypher::ColumnFilterMode::General;
    } else if (is_text_test(m)) {
      entry.mode = string_column ? cypher::ColumnFilterMode::StringFastPath
                                 : cypher::ColumnFilterMode::General;
    } else {
      entry.mode = cypher::ColumnFilterMode::General;
      entry.numbers = cypher::number_cell_test(column, m);
    }
    filter.entries.push_back(entry);
  }
  return filter;
}

// The shared state of one filter run: a stop flag and the first failure.
struct FilterRun {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<std::string> first_failure;

  void fail(std::string message) {
    std::lock_guard lock(mu);
    if (!stop.load()) first_failure = std::move(message);
    stop.store(true);
  }
  std::string failure_text() {
    std::lock_guard lock(mu);
    return first_failure ? *first_failure : std::string(parallel::kRegionFailedText);
  }
};

// The store row of a node read without a view: from the node records of an in-memory or mapped
// graph, or from a disk graph's node slots (a node written since the save, which has a record of
// its own, is read through its view). Used once a view showed that the type's rows are the
// column filter's.
class QuickRows {
 public:
  explicit QuickRows(const GraphBackend& backend) {
    const GraphBackend& inner = backend.innermost();
    if (inner.as_memory() != nullptr || inner.as_mapped() != nullptr) records_ = &inner.as_stable_digraph();
    disk_ = inner.as_disk();
  }
  std::optional<std::uint32_t> row_of(std::uint32_t node, InternedKey type) const {
    if (disk_ != nullptr) {
      const std::optional<NodeSlot> slot = disk_->plain_node_slot(node);
      if (!slot || slot->node_type != type) return std::nullopt;
      return slot->row;
    }
    if (records_ == nullptr) return std::nullopt;
    const NodeData* record = records_->node_weight(node);
    if (record == nullptr || record->node_type != type || !record->is_columnar()) return std::nullopt;
    return record->row();
  }

 private:
  const NodeGraph* records_ = nullptr;
  const DiskGraph* disk_ = nullptr;
};

// The serial filter over one run of candidates; false when the run was stopped.
bool filter_serial(const NodeScanContext& ctx, std::span<const std::uint32_t> candidates,
                   const PropertyMatcherMap* props, std::span<const InternedKey> label_keys,
                   FilterRun& run, std::vector<std::uint32_t>& kept) {
  const DirGraph& g = *ctx.graph;
  const bool with_conditions = props != nullptr && !props->empty();
  // The plans of the types met so far, the latest last: an unlabelled scan meets the types in
  // the order their nodes were made, which may go back and forth between a few of them.
  constexpr std::size_t kKeptPlans = 8;
  std::vector<TypeFilterPlan> compiled;
  compiled.reserve(kKeptPlans);
  const TypeFilterPlan* plan = nullptr;
  // Set once a view of a node of the plan's type showed its store to be the column filter's and
  // its row to be the one QuickRows reads.
  bool quick = false;
  const QuickRows rows(g.backend);
  std::uint64_t position = 0;
  NodeViewReader reader(g.backend);
  for (std::uint32_t n : candidates) {
    if (run.stop.load(std::memory_order_relaxed)) return false;
    if (auto failure = limit_failure(ctx, position++)) {
      run.fail(std::move(*failure));
      return false;
    }
    bool labelled = true;
    for (InternedKey k : label_keys) {
      if (!g.node_has_label(n, k)) {
        labelled = false;
        break;
      }
    }
    if (!labelled) continue;
    if (!with_conditions) {
      kept.push_back(n);
      continue;
    }
    if (quick) {
      if (const std::optional<std::uint32_t> row = rows.row_of(n, plan->type_key)) {
        const cypher::ColumnFilterOutcome decided = cypher::column_filter_scan(ctx, *plan->column_filter, *row);
        if (decided == cypher::ColumnFilterOutcome::Pass) {
          kept.push_back(n);
          continue;
        }
        if (decided == cypher::ColumnFilterOutcome::Fail) continue;
      }
    }
    std::optional<NodeView> view = reader.view(n);
    if (!view) continue;
    const InternedKey type = view->record->node_type;
    if (plan == nullptr || plan->type_key != type) {
      quick = false;
      plan = nullptr;
      for (const TypeFilterPlan& kept_plan : compiled) {
        if (kept_plan.type_key == type) {
          plan = &kept_plan;
          break;
        }
      }
      if (plan == nullptr) {
        std::optional<TypeFilterPlan> made = compile_type_filter(g, type, *props);
        if (!made) continue;
        if (compiled.size() == kKeptPlans) compiled.erase(compiled.begin());
        compiled.push_back(std::move(*made));
        plan = &compiled.back();
      }
    }
    if (plan->column_filter && view->record->is_columnar() && view->store == plan->column_filter->store) {
      if (!quick) {
        const std::optional<std::uint32_t> row = rows.row_of(n, type);
        quick = row && *row == view->row;
      }
      const cypher::ColumnFilterOutcome decided = cypher::column_filter_scan(ctx, *plan->column_filter, view->row);
      if (decided == cypher::ColumnFilterOutcome::Pass) {
        kept.push_back(n);
        continue;
      }
      if (decided == cypher::ColumnFilterOutcome::Fail) continue;
    }
    bool ok = true;
    for (const auto& c : plan->conditions) {
      if (!node_matches_condition(ctx, *view, plan->type_name, c.name, c.key, *c.matcher)) {
        ok = false;
        break;
      }
    }
    if (ok) kept.push_back(n);
  }
  return true;
}

// Whether the first candidate is live and its type's plan decides rows by a column filter.
bool first_has_column_filter(const DirGraph& g, std::span<const std::uint32_t> candidates,
                             const PropertyMatcherMap& props) {
  if (candidates.empty()) return false;
  std::optional<NodeView> view = g.backend.node_view(candidates.front());
  if (!view) return false;
  std::optional<TypeFilterPlan> plan = compile_type_filter(g, view->record->node_type, props);
  return plan && plan->column_filter.has_value();
}

// Key tables also enter a node under its id ("id", "nid", "qid") or its title ("name",
// "title", "label") when it has no string under the name itself; the per-node test does not,
// so answers for these names are always tested against the conditions.
bool table_may_fall_back(std::string_view name) {
  return name == "id" || name == "nid" || name == "qid" || name == "name" || name == "title" ||
         name == "label";
}

// The forms an equality lookup probes for a text; every form of a text is a text.
std::vector<std::string> string_forms(const Value& v) {
  std::optional<std::vector<Value>> forms = lookup_value_forms(v);
  TOVLEX_CHECK(forms.has_value(), "internal error: entered unreachable code");
  std::vector<std::string> out;
  out.reserve(forms->size());
  for (const Value& f : *forms) {
    TOVLEX_CHECK(f.is_string(), "internal error: entered unreachable code");
    out.emplace_back(f.as_str());
  }
  return out;
}

// The nodes of a table's keys equal to any form of a text, first occurrences kept.
std::vector<std::uint32_t> table_hits_eq(const KeyTable& table, const Value& v) {
  std::vector<std::uint32_t> out;
  for (const std::string& form : string_forms(v)) {
    std::vector<std::uint32_t> hits = mapped::lookup_sorted_key(table, form);
    out.insert(out.end(), hits.begin(), hits.end());
  }
  dedup_keep_first(out);
  return out;
}

// Whether some node type reads this property name as its id or title.
bool is_alias_field(const DirGraph& g, std::string_view name) {
  for (const auto* aliases : {g.id_field_aliases.get(), g.title_field_aliases.get()}) {
    if (aliases == nullptr) continue;
    for (const auto& [type, field] : *aliases)
      if (field == name) return true;
  }
  return false;
}

// The global indexes of the storage: the first condition (in map order) that one of its index
// names answers, also with an empty list. `always_filter` tells whether the answering table may
// hold nodes that only the per-node test can rule out.
std::optional<std::vector<std::uint32_t>> global_index_candidates(const DirGraph& g,
                                                                  const PropertyMatcherMap& props,
                                                                  std::optional<std::string_view> type,
                                                                  bool other_types, bool& always_filter) {
  if (!g.backend.innermost().as_mapped()) return std::nullopt;
  for (const auto& [property, m] : props) {
    const auto* eq = as<Matcher::Equals>(m);
    const auto* sw = as<Matcher::StartsWith>(m);
    if (!(eq && eq->value.is_string()) && sw == nullptr) continue;
    // When nodes of other types may answer (no type, or a parent type's subtypes), a name that
    // some type reads as its id or title is compared there for that type's nodes, not with the
    // stored property that the table holds.
    if ((!type || other_types) && is_alias_field(g, property)) continue;
    for (const std::string& name : g.property_index_names(property, type)) {
      std::optional<std::vector<std::uint32_t>> hits;
      if (eq != nullptr) {
        std::vector<std::uint32_t> all;
        bool answered = true;
        for (const std::string& form : string_forms(eq->value)) {
          std::optional<std::vector<std::uint32_t>> part = global_index_lookup_eq(g.backend, name, form);
          if (!part) {
            answered = false;
            break;
          }
          all.insert(all.end(), part->begin(), part->end());
        }
        if (answered) {
          dedup_keep_first(all);
          hits = std::move(all);
        }
      } else {
        hits = global_index_lookup_prefix(g.backend, name, sw->text);
      }
      if (hits) {
        always_filter = table_may_fall_back(name);
        return hits;
      }
    }
  }
  return std::nullopt;
}

NodeScanResult failed(std::string message) {
  NodeScanResult r;
  r.failure = std::move(message);
  return r;
}

NodeScanResult answer(std::vector<std::uint32_t> nodes) {
  NodeScanResult r;
  r.nodes = std::move(nodes);
  return r;
}

std::vector<std::uint32_t> filtered_by_properties(const NodeScanContext& ctx,
                                                  std::vector<std::uint32_t> nodes,
                                                  const PropertyMatcherMap& props) {
  std::erase_if(nodes, [&](std::uint32_t n) { return !node_matches_properties(ctx, n, props); });
  return nodes;
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

const std::vector<std::uint32_t>* secondary_list(const DirGraph& g, std::string_view label) {
  if (!g.has_labels) return nullptr;
  auto it = g.secondary_labels.find(InternedKey::from_name(label));
  return it == g.secondary_labels.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<TypeFilterPlan> compile_type_filter(const DirGraph& g, InternedKey type_key,
                                                  const PropertyMatcherMap& props) {
  const std::string* type_name = g.interner.find(type_key);
  if (type_name == nullptr) return std::nullopt;
  TypeFilterPlan plan{type_key, *type_name, {}, std::nullopt};
  plan.conditions.reserve(props.size());
  for (const auto& [name, m] : props) {
    std::string resolved(g.resolve_property_alias(*type_name, name));
    const InternedKey key = InternedKey::from_name(resolved);
    plan.conditions.push_back({std::move(resolved), key, &m});
  }
  plan.column_filter = compile_column_filter(g, plan);
  return plan;
}

const Value* NodeScanContext::param(std::string_view name) const {
  if (params == nullptr) return nullptr;
  auto it = params->find(std::string(name));
  return it == params->end() ? nullptr : &it->second;
}

// Equality as a WHERE decides it: lists and maps element by element (1 equals 1.0 inside them
// too, and a null element leaves the answer unknown, which is no match), other values by the
// coerced equality.
bool matcher_value_equals(const Value& value, const Value& wanted) {
  if (value.is_null() || wanted.is_null()) return false;
  if ((value.is_list() && wanted.is_list()) || (value.is_map() && wanted.is_map())) {
    return value_equals_ternary(value, wanted) == Truth::True;
  }
  return value_equals_coerced(value, wanted);
}

bool property_matcher_matches_value(const NodeScanContext& ctx, const Value& value,
                                    const Matcher& m) {
  // A missing or null property satisfies no condition, as a comparison with null is never true.
  if (value.is_null() && !is_row_bound(m)) return false;
  return std::visit(
      [&](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Matcher::Equals>) {
          return matcher_value_equals(value, c.value);
        } else if constexpr (std::is_same_v<T, Matcher::EqualsParam>) {
          const Value* p = ctx.param(c.name);
          return p != nullptr && matcher_value_equals(value, *p);
        } else if constexpr (std::is_same_v<T, Matcher::In>) {
          return c.values.contains(value);
        } else if constexpr (std::is_same_v<T, Matcher::GreaterThan>) {
          return compare_is(value, c.value, [](CompareOutcome o) { return o == CompareOutcome::Greater; });
        } else if constexpr (std::is_same_v<T, Matcher::GreaterOrEqual>) {
          return compare_is(value, c.value, [](CompareOutcome o) { return o != CompareOutcome::Less; });
        } else if constexpr (std::is_same_v<T, Matcher::LessThan>) {
          return compare_is(value, c.value, [](CompareOutcome o) { return o == CompareOutcome::Less; });
        } else if constexpr (std::is_same_v<T, Matcher::LessOrEqual>) {
          return compare_is(value, c.value, [](CompareOutcome o) { return o != CompareOutcome::Greater; });
        } else if constexpr (std::is_same_v<T, Matcher::Range>) {
          auto lower_ok = c.lower_inclusive ? +[](CompareOutcome o) { return o != CompareOutcome::Less; }
                                            : +[](CompareOutcome o) { return o == CompareOutcome::Greater; };
          auto upper_ok = c.upper_inclusive ? +[](CompareOutcome o) { return o != CompareOutcome::Greater; }
                                            : +[](CompareOutcome o) { return o == CompareOutcome::Less; };
          return compare_is(value, c.lower, lower_ok) && compare_is(value, c.upper, upper_ok);
        } else if constexpr (std::is_same_v<T, Matcher::StartsWith> ||
                             std::is_same_v<T, Matcher::Contains> ||
                             std::is_same_v<T, Matcher::EndsWith>) {
          return value.is_string() && matches_text(m, value.as_str());
        } else {
          // Conditions on the current row: decided by the matcher's hook, else left to it.
          return ctx.row_condition ? ctx.row_condition(&value, m) : true;
        }
      },
      m.kind);
}

bool node_matches_condition(const NodeScanContext& ctx, const NodeView& view,
                            std::string_view type_name, std::string_view p, InternedKey key,
                            const Matcher& m) {
  const auto* eq = as<Matcher::Equals>(m);
  const bool string_eq = eq != nullptr && eq->value.is_string();
  if (string_eq && !is_builtin_node_field(p)) {
    // Compared where the string is stored; a value of another kind is never equal to a text.
    ValueRef stored = view.property_ref(key);
    return stored && stored->is_string() && string_equals_listform(stored->as_str(), eq->value.as_str());
  }
  if (as<Matcher::StartsWith>(m) || as<Matcher::Contains>(m) || as<Matcher::EndsWith>(m) || string_eq) {
    std::optional<std::string> text = node_property_text(view, type_name, p, key);
    return text && matches_text(m, *text);
  }
  ValueRef field = view.get_field(type_name, p, key);
  if (!field) {
    const bool row_bound = as<Matcher::EqualsVar>(m) || as<Matcher::EqualsNodeProp>(m) ||
                           as<Matcher::EqualsExpr>(m);
    if (row_bound) return ctx.row_condition ? ctx.row_condition(nullptr, m) : true;
    return false;
  }
  return property_matcher_matches_value(ctx, *field, m);
}

bool node_matches_properties(const NodeScanContext& ctx, std::uint32_t node,
                             const PropertyMatcherMap& props) {
  const DirGraph& g = *ctx.graph;
  // Read here and done with before returning: a disk node that is just its columnar row needs
  // no record made and pinned for it.
  NodeViewReader reader(g.backend);
  std::optional<NodeView> view = reader.view(node);
  if (!view) return false;
  const std::string* type_name = g.interner.find(view->record->node_type);
  if (type_name == nullptr) return false;
  for (const auto& [name, m] : props) {
    const std::string_view resolved = g.resolve_property_alias(*type_name, name);
    if (!node_matches_condition(ctx, *view, *type_name, resolved, InternedKey::from_name(resolved), m)) {
      return false;
    }
  }
  return true;
}

NodeScanResult filter_candidates(const NodeScanContext& ctx, std::span<const std::uint32_t> candidates,
                                 const PropertyMatcherMap* props,
                                 std::span<const InternedKey> label_keys) {
  const DirGraph& g = *ctx.graph;
  PinGuard pin = g.backend.pin_reads();
  const bool with_conditions = props != nullptr && !props->empty();
  const std::size_t threshold = !with_conditions ? kParallelFilterLabelsOnly
                                : first_has_column_filter(g, candidates, *props)
                                    ? kParallelFilterColumnFilter
                                    : kParallelFilterWithConditions;
  const bool parallel_run = ctx.parallel_allowed &&
                            g.backend.innermost().kind() != GraphBackend::Kind::Disk &&
                            candidates.size() >= threshold;
  FilterRun run;
  if (!parallel_run) {
    std::vector<std::uint32_t> kept;
    if (!filter_serial(ctx, candidates, props, label_keys, run, kept)) return failed(run.failure_text());
    return answer(std::move(kept));
  }
  const std::size_t d = std::max<std::size_t>(1, 4 * parallel::pool_size());
  const std::size_t chunk_len = std::max<std::size_t>(1, (candidates.size() + d - 1) / d);
  std::vector<std::vector<std::uint32_t>> parts;
  try {
    parts = parallel::run_region(candidates.size(), chunk_len, [&](const parallel::Chunk& c) {
      std::vector<std::uint32_t> kept;
      filter_serial(ctx, candidates.subspan(c.begin, c.size()), props, label_keys, run, kept);
      return kept;
    });
  } catch (const EngineError& e) {
    run.fail(e.message());
  }
  if (run.stop.load()) return failed(run.failure_text());
  std::vector<std::uint32_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return answer(std::move(out));
}

// The filter over growing blocks of the candidates, stopping after the block in which `wanted`
// candidates have passed: the kept nodes are the first ones of the full filter, in its order.
static NodeScanResult filter_candidates_until(const NodeScanContext& ctx,
                                       std::span<const std::uint32_t> candidates,
                                       const PropertyMatcherMap* props,
                                       std::span<const InternedKey> label_keys, std::size_t wanted) {
  std::vector<std::uint32_t> kept;
  std::size_t at = 0;
  std::size_t block = std::max<std::size_t>(4096, wanted * 2);
  while (at < candidates.size() && kept.size() < wanted) {
    const std::size_t len = std::min(block, candidates.size() - at);
    NodeScanResult part = filter_candidates(ctx, candidates.subspan(at, len), props, label_keys);
    if (!part.ok()) return part;
    kept.insert(kept.end(), part.nodes.begin(), part.nodes.end());
    at += len;
    block = block < (std::size_t{1} << 24) ? block * 4 : block;
  }
  return answer(std::move(kept));
}

namespace {

std::optional<IdRangeBound> id_bound(const Value& v, bool inclusive) {
  if (v.is_int64()) return IdRangeBound{static_cast<double>(v.as_int64()), inclusive};
  if (v.is_float64()) return IdRangeBound{v.as_float64(), inclusive};
  return std::nullopt;
}

// The nodes of the type whose id a range condition may keep, in node order; none when the
// condition is no range of numbers, the id map cannot answer alone, or the range holds half the
// type's nodes or more (the scan of the type is as cheap then).
std::optional<std::vector<std::uint32_t>> id_range_candidates(const DirGraph& g, std::string_view type,
                                                              const Matcher& m) {
  std::optional<IdRangeBound> lower;
  std::optional<IdRangeBound> upper;
  bool numbers = true;
  if (const auto* c = as<Matcher::GreaterThan>(m)) {
    numbers = (lower = id_bound(c->value, false)).has_value();
  } else if (const auto* c = as<Matcher::GreaterOrEqual>(m)) {
    numbers = (lower = id_bound(c->value, true)).has_value();
  } else if (const auto* c = as<Matcher::LessThan>(m)) {
    numbers = (upper = id_bound(c->value, false)).has_value();
  } else if (const auto* c = as<Matcher::LessOrEqual>(m)) {
    numbers = (upper = id_bound(c->value, true)).has_value();
  } else if (const auto* c = as<Matcher::Range>(m)) {
    lower = id_bound(c->lower, c->lower_inclusive);
    upper = id_bound(c->upper, c->upper_inclusive);
    numbers = lower && upper;
  } else {
    return std::nullopt;
  }
  if (!numbers) return std::nullopt;
  const Arc<IdIndexSet::IdMap> ids = g.id_map_of(type);
  if (!ids) return std::nullopt;
  const std::optional<IdSlotSpan> span = dense_id_slots(*ids, lower, upper);
  if (!span || span->size() * 2 >= g.type_node_count(type)) return std::nullopt;
  std::vector<std::uint32_t> nodes = nodes_in_id_slots(*ids, *span);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace

std::vector<std::string_view> equality_property_keys(const PropertyMatcherMap& props,
                                                     const NodeScanContext& ctx) {
  std::vector<std::string_view> out;
  for (const auto& [name, m] : props) {
    if (equality_value(ctx, m) != nullptr) out.push_back(name);
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> indexed_type_candidates(const NodeScanContext& ctx,
                                                                  std::string_view type,
                                                                  const PropertyMatcherMap& props) {
  const DirGraph& g = *ctx.graph;
  const std::size_t n = props.size();
  auto filter_if = [&](std::vector<std::uint32_t> nodes, bool filter) {
    return filter ? filtered_by_properties(ctx, std::move(nodes), props) : nodes;
  };

  // 1. An empty IN list matches nothing.
  if (has_empty_in(props)) return std::vector<std::uint32_t>{};

  // 2. IN on id.
  if (auto it = props.find("id"); it != props.end()) {
    if (const auto* in = as<Matcher::In>(it->second)) {
      std::vector<std::uint32_t> found;
      for (const Value& v : in->values.values()) {
        const std::vector<std::uint32_t> hits = g.lookup_all_by_id(type, v);
        found.insert(found.end(), hits.begin(), hits.end());
      }
      dedup_keep_first(found);
      return filter_if(std::move(found), n > 1);
    }
  }

  // 3. IN on an indexed property: the first such condition.
  for (const auto& [name, m] : props) {
    const auto* in = as<Matcher::In>(m);
    if (in == nullptr || name == "id" || !g.indexed_property_name(type, name)) continue;
    std::vector<std::uint32_t> found;
    bool answered = true;
    for (const Value& v : in->values.values()) {
      std::optional<std::vector<std::uint32_t>> hits = g.lookup_by_property(type, name, v);
      if (!hits) {
        answered = false;
        break;
      }
      found.insert(found.end(), hits->begin(), hits->end());
    }
    if (answered) {
      dedup_keep_first(found);
      return filter_if(std::move(found), n > 1);
    }
    break;
  }

  // 4. Equalities with known values.
  std::vector<std::pair<std::string, Value>> pairs;
  bool has_range = false;
  bool has_prefix = false;
  for (const auto& [name, m] : props) {
    if (const Value* v = equality_value(ctx, m)) pairs.emplace_back(name, *v);
    has_range = has_range || is_range_condition(m);
    has_prefix = has_prefix || as<Matcher::StartsWith>(m) != nullptr;
  }
  if (pairs.empty() && !has_range && !has_prefix) return std::nullopt;

  if (pairs.size() == 1) {
    const std::string& name = pairs[0].first;
    auto alias = g.id_field_aliases->find(std::string(type));
    if (name == "id" || (alias != g.id_field_aliases->end() && alias->second == name)) {
      // Every node of the id (a type may hold several); the answer still has to meet the
      // pattern's other conditions.
      return filter_if(g.lookup_all_by_id(type, pairs[0].second), n > 1);
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (pairs.size() >= 2) {
    std::vector<std::string> names;
    std::vector<Value> values;
    for (const auto& [name, v] : pairs) {
      names.push_back(name);
      values.push_back(v);
    }
    if (auto hits = g.lookup_composite(type, names, values)) {
      return filter_if(std::move(*hits), n != pairs.size());
    }
  }
  for (const auto& [name, v] : pairs) {
    if (auto hits = g.lookup_by_property(type, name, v)) {
      return filter_if(std::move(*hits), !(pairs.size() == 1 && n == 1));
    }
  }

  // 4.4 and 5. Stored strings of a mapped graph: the sorted key table of the type's property.
  if (const MappedGraph* mg = g.backend.innermost().as_mapped()) {
    for (const auto& [name, v] : pairs) {
      if (!v.is_string() || !g.is_plain_property(type, name, name)) continue;
      Arc<KeyTable> table = mg->typed_key_table(type, name);
      if (table->empty()) continue;
      return filter_if(table_hits_eq(*table, v),
                       !(pairs.size() == 1 && n == 1) || table_may_fall_back(name));
    }
    for (const auto& [name, m] : props) {
      const auto* prefix = as<Matcher::StartsWith>(m);
      if (prefix == nullptr || !g.is_plain_property(type, name, name)) continue;
      Arc<KeyTable> table = mg->typed_key_table(type, name);
      if (table->empty()) continue;
      return filter_if(mapped::find_sorted_key(*table, prefix->text), n > 1 || table_may_fall_back(name));
    }
  }

  // 6. A range on a whole-number id: the slots of the id map between its bounds, when they are
  // fewer than half the type's nodes; then range conditions on indexed properties.
  if (auto it = props.find("id"); it != props.end() && g.subtypes_of(type).empty()) {
    if (std::optional<std::vector<std::uint32_t>> hits = id_range_candidates(g, type, it->second)) {
      return filtered_by_properties(ctx, std::move(*hits), props);
    }
  }
  for (const auto& [name, m] : props) {
    std::optional<std::pair<RangeBound, RangeBound>> bounds;
    if (const auto* c = as<Matcher::GreaterThan>(m)) {
      bounds.emplace(RangeBound::excluded(c->value), RangeBound::unbounded());
    } else if (const auto* c = as<Matcher::GreaterOrEqual>(m)) {
      bounds.emplace(RangeBound::included(c->value), RangeBound::unbounded());
    } else if (const auto* c = as<Matcher::LessThan>(m)) {
      bounds.emplace(RangeBound::unbounded(), RangeBound::excluded(c->value));
    } else if (const auto* c = as<Matcher::LessOrEqual>(m)) {
      bounds.emplace(RangeBound::unbounded(), RangeBound::included(c->value));
    } else if (const auto* c = as<Matcher::Range>(m)) {
      bounds.emplace(c->lower_inclusive ? RangeBound::included(c->lower) : RangeBound::excluded(c->lower),
                     c->upper_inclusive ? RangeBound::included(c->upper) : RangeBound::excluded(c->upper));
    }
    if (!bounds) continue;
    if (auto hits = g.lookup_range_index(type, name, bounds->first, bounds->second)) {
      return filtered_by_properties(ctx, std::move(*hits), props);
    }
  }
  return std::nullopt;
}

NodeScanResult label_union_candidates(const NodeScanContext& ctx,
                                      const std::vector<std::string>& alternatives,
                                      const PropertyMatcherMap* props,
                                      std::span<const InternedKey> extra_label_keys) {
  std::vector<std::uint32_t> all;
  for (const std::string& label : alternatives) {
    std::vector<std::uint32_t> part = ctx.graph->nodes_with_label(label);
    all.insert(all.end(), part.begin(), part.end());
  }
  if (all.size() > 1) sort_unique(all);
  if (all.empty()) return answer({});
  const bool with_conditions = props != nullptr && !props->empty();
  if (!with_conditions && extra_label_keys.empty()) return answer(std::move(all));
  return filter_candidates(ctx, all, props, extra_label_keys);
}

NodeScanResult DirGraph::scan_nodes_indexed(const NodeScanContext& ctx,
                                            const NodePattern& pattern) const {
  TOVLEX_CHECK(ctx.graph == this, "a node scan runs over the graph of its context");
  const PropertyMatcherMap* props = pattern.properties ? &*pattern.properties : nullptr;
  const bool with_conditions = props != nullptr && !props->empty();

  // 1. Keys of the extra labels.
  std::vector<InternedKey> extra;
  extra.reserve(pattern.extra_labels.size());
  for (const std::string& l : pattern.extra_labels) extra.push_back(InternedKey::from_name(l));

  // 2. A bound variable: that node alone, when it fits the pattern.
  if (pattern.variable) {
    for (const auto& [name, node] : ctx.bound_variables) {
      if (name != *pattern.variable) continue;
      if (!backend.node_view(node)) return answer({});
      if (pattern.node_type) {
        const std::vector<InternedKey> labels = node_labels(node);
        auto carries = [&](InternedKey k) {
          return std::find(labels.begin(), labels.end(), k) != labels.end();
        };
        bool any = false;
        if (pattern.alt_labels) {
          for (const std::string& l : *pattern.alt_labels) any = any || carries(InternedKey::from_name(l));
        } else {
          any = carries(InternedKey::from_name(*pattern.node_type));
        }
        if (!any || !std::all_of(extra.begin(), extra.end(), carries)) return answer({});
      }
      if (props != nullptr && !node_matches_properties(ctx, node, *props)) return answer({});
      return answer({node});
    }
  }

  // 3. An empty IN list matches nothing.
  if (props != nullptr && has_empty_in(*props)) return answer({});

  // 5. Label alternation.
  if (pattern.alt_labels) {
    const std::vector<std::string>& alts = *pattern.alt_labels;
    const std::vector<std::string_view> keys =
        props != nullptr ? equality_property_keys(*props, ctx) : std::vector<std::string_view>{};
    if (keys.empty()) return label_union_candidates(ctx, alts, props, extra);
    if (alts.empty()) return answer({});
    bool indexable = true;
    for (const std::string& alt : alts) {
      for (std::string_view key : keys) {
        if (key == "id" || resolve_property_alias(alt, key) == "id") continue;
        if (!indexed_property_name(alt, key)) indexable = false;
      }
    }
    if (!indexable) return label_union_candidates(ctx, alts, props, extra);
    std::vector<std::uint32_t> result;
    for (const std::string& alt : alts) {
      std::optional<std::vector<std::uint32_t>> hits = indexed_type_candidates(ctx, alt, *props);
      if (!hits) return label_union_candidates(ctx, alts, props, extra);
      result.insert(result.end(), hits->begin(), hits->end());
      if (const auto* s = secondary_list(*this, alt)) {
        NodeScanResult r = filter_candidates(ctx, *s, props, {});
        if (!r.ok()) return r;
        result.insert(result.end(), r.nodes.begin(), r.nodes.end());
      }
    }
    sort_unique(result);
    if (!extra.empty()) return filter_candidates(ctx, result, nullptr, extra);
    return answer(std::move(result));
  }

  // 7. One primary label.
  if (pattern.node_type) {
    const std::string& type = *pattern.node_type;
    const std::vector<std::uint32_t>* secondary = secondary_list(*this, type);
    if (secondary != nullptr && secondary->empty()) secondary = nullptr;
    if (props != nullptr) {
      std::optional<std::vector<std::uint32_t>> indexed;
      const std::vector<std::string_view> keys = equality_property_keys(*props, ctx);
      if (auto types = expand_parent_type(type, keys)) {
        std::vector<std::uint32_t> all;
        bool answered = true;
        for (const std::string& t : *types) {
          auto hits = indexed_type_candidates(ctx, t, *props);
          if (!hits) {
            answered = false;
            break;
          }
          all.insert(all.end(), hits->begin(), hits->end());
        }
        if (answered) {
          NodeScanResult r = filter_candidates(ctx, all, nullptr, extra);
          // Nodes of other types that carry the parent's name as a label belong here too, as
          // they do in the type scan below.
          if (!r.ok() || secondary == nullptr) return r;
          NodeScanResult s = filter_candidates(ctx, *secondary, props, extra);
          if (!s.ok()) return s;
          r.nodes.insert(r.nodes.end(), s.nodes.begin(), s.nodes.end());
          dedup_keep_first(r.nodes);
          return r;
        }
      }
      indexed = indexed_type_candidates(ctx, type, *props);
      bool global_answer = false;
      if (!indexed) {
        bool always_filter = false;
        // A parent type stands for its subtypes, as in the type scan below.
        const std::vector<std::string> subtypes = subtypes_of(type);
        if (auto hits = global_index_candidates(*this, *props, type, !subtypes.empty(), always_filter)) {
          std::vector<InternedKey> types{InternedKey::from_name(type)};
          for (const std::string& sub : subtypes) types.push_back(InternedKey::from_name(sub));
          const bool test_conditions = props->size() > 1 || always_filter;
          std::erase_if(*hits, [&](std::uint32_t n) {
            std::optional<InternedKey> t = backend.node_type_of(n);
            if (!t || std::find(types.begin(), types.end(), *t) == types.end()) return true;
            return test_conditions && !node_matches_properties(ctx, n, *props);
          });
          indexed = std::move(hits);
          global_answer = true;
        }
      }
      if (indexed) {
        NodeScanResult r = filter_candidates(ctx, *indexed, nullptr, extra);
        if (!r.ok() || secondary == nullptr) return r;
        NodeScanResult s = filter_candidates(ctx, *secondary, props, extra);
        if (!s.ok()) return s;
        r.nodes.insert(r.nodes.end(), s.nodes.begin(), s.nodes.end());
        // A subtype node may also carry the parent's name as a label.
        if (global_answer) dedup_keep_first(r.nodes);
        return r;
      }
    }
    std::vector<std::uint32_t> all;
    if (auto list = nodes_of_type(type)) all = list->to_vec();
    if (secondary != nullptr) all.insert(all.end(), secondary->begin(), secondary->end());
    // A parent type stands for its subtypes as well, as it does on the indexed path above;
    // otherwise the answer would depend on whether an index exists.
    const std::vector<std::string> subtypes = subtypes_of(type);
    for (const std::string& sub : subtypes) {
      if (auto list = nodes_of_type(sub)) list->append_to(all);
    }
    if (!subtypes.empty()) dedup_keep_first(all);
    if (all.empty()) return answer({});
    if (!extra.empty() || with_conditions) {
      if (ctx.max_kept) return filter_candidates_until(ctx, all, props, extra, *ctx.max_kept);
      return filter_candidates(ctx, all, props, extra);
    }
    return answer(std::move(all));
  }

  // 8. No label: the user's nodes, without the graph's own skills and recipes.
  PinGuard pin = backend.pin_reads();
  auto every_node = [&]() -> NodeScanResult {
    std::vector<std::uint32_t> all;
    NodeIndexIter it = backend.node_indices();
    std::uint64_t position = 0;
    while (auto n = it.next()) {
      if (auto failure = limit_failure(ctx, position++)) return failed(std::move(*failure));
      all.push_back(*n);
    }
    drop_internal_nodes(*this, all);
    return answer(std::move(all));
  };
  if (props == nullptr) return every_node();
  if (auto it = props->find("id"); it != props->end()) {
    if (const Value* v = equality_value(ctx, it->second)) {
      std::vector<std::uint32_t> found;
      for (const std::string& t : type_index_names()) {
        if (is_internal_node_type(t)) continue;
        for (std::uint32_t hit : lookup_all_by_id(t, *v)) {
          if (props->size() == 1 || node_matches_properties(ctx, hit, *props)) found.push_back(hit);
        }
      }
      std::sort(found.begin(), found.end());
      return answer(std::move(found));
    }
  }
  {
    bool always_filter = false;
    if (auto hits = global_index_candidates(*this, *props, std::nullopt, true, always_filter)) {
      if (props->size() > 1 || always_filter) *hits = filtered_by_properties(ctx, std::move(*hits), *props);
      drop_internal_nodes(*this, *hits);
      return answer(std::move(*hits));
    }
  }
  // Every node, tested as a labelled scan tests its type's nodes: the conditions are resolved
  // once per run of nodes of one type, and read from the type's columns where they can be.
  NodeScanResult all = every_node();
  if (!all.ok() || all.nodes.empty()) return all;
  if (ctx.max_kept) return filter_candidates_until(ctx, all.nodes, props, {}, *ctx.max_kept);
  return filter_candidates(ctx, all.nodes, props, {});
}

NodeScanResult shortest_path_endpoint_candidates(ShortestPathEndpointCache& cache, int slot,
                                                 const NodeScanContext& ctx,
                                                 const NodePattern& pattern, int mode) {
  TOVLEX_CHECK(slot == 0 || slot == 1, "a shortestPath endpoint slot is 0 or 1");
  if (mode != kEndpointUnboundByRow || cache.disabled) {
    return ctx.graph->scan_nodes_indexed(ctx, pattern);
  }
  auto& cached = cache.slots[slot];
  if (cached) return answer(*cached);
  NodeScanResult r = ctx.graph->scan_nodes_indexed(ctx, pattern);
  if (r.ok()) cached = r.nodes;
  return r;
}

}  // namespace tovlex
