/*
 * Prepares a blueprint's compute steps for the shared checker and returns that checker's verdict.
 * Each step is turned into a view that borrows its texts, and the names of all types, nested ones
 * included, are gathered into one list. Steps, names and two lookup functions then go to
 * compute::check_compute_ops in a single call. The views and lookups refer to the blueprint and to
 * local variables, so they are good only while that call runs.
 */
#include "engine/blueprint/compute/check_compute_ops.h"

#include <string_view>
#include <vector>

#include "engine/blueprint/compute/rows.h"
#include "engine/blueprint/expr/compute_check.h"

namespace tovlex::blueprint {

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Only the vector is new; its views point into `texts`, which must outlive it.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::vector<compute::NamedExprView> views(const TextOrderedMap& exprs) {
  std::vector<compute::NamedExprView> out;
  out.reserve(exprs.size());
  for (const auto& [name, text] : exprs) out.push_back({name, text});
  return out;
}

// std::visit needs an overload for each kind of step, so a kind added to the variant does not
// compile until it has its own view here.
compute::ComputeOpView view(const ComputeOp& op) {
  struct Visitor {
    compute::ComputeOpView operator()(const ComputeOp::Derive& d) const {
      return compute::DeriveView{d.from, views(d.set)};
    }
    compute::ComputeOpView operator()(const ComputeOp::Filter& f) const {
      return compute::FilterView{f.from, f.where, view(f.into)};
    }
    compute::ComputeOpView operator()(const ComputeOp::Chain& c) const {
      return compute::ChainView{c.from, views(c.group_by), c.order_by, c.edge};
    }
    compute::ComputeOpView operator()(const ComputeOp::Calendar& c) const {
      // The links start empty and are filled below, because their optional fields have to be
      // converted one by one.
      compute::CalendarView v{c.type, c.start, c.end, view(c.in_month_edge),
                              view(c.in_quarter_edge), view(c.in_year_edge), {}};
      for (const CalendarLink& l : c.links) v.links.push_back({l.from, view(l.date_col), view(l.edge)});
      return v;
    }
    compute::ComputeOpView operator()(const ComputeOp::Aggregate& a) const {
      compute::AggregateView v{a.from, views(a.group_by), a.into, views(a.agg), {}};
      for (const AggregateEdge& e : a.edges) v.edges.push_back({e.to, view(e.fk), view(e.edge)});
      return v;
    }
  };
  return std::visit(Visitor{}, op.op);
}

}  // namespace

std::optional<std::string> check_compute_ops(const Blueprint& bp) {
  std::vector<compute::ComputeOpView> ops;
  ops.reserve(bp.compute.size());
  for (const ComputeOp& op : bp.compute) ops.push_back(view(op));
  std::vector<std::string_view> types;
  // A lambda cannot name itself, so it receives itself as `self` to recurse. A type A with
  // sub-type B, which holds C, followed by D, gives the order A, B, C, D.
  auto add_subs = [&](const auto& self, const NodeSpec& spec) -> void {
    for (const auto& [sub_name, sub] : spec.sub_nodes) {
      types.push_back(sub_name);
      self(self, sub);
    }
  };
  for (const auto& [name, spec] : bp.nodes) {
    types.push_back(name);
    add_subs(add_subs, spec);
  }
  // Gives the name and format of the input a type reads through `file`. An undeclared type, one
  // without `file` and one naming an undeclared input all give nothing.
  auto spec_input = [&](std::string_view type) -> std::optional<compute::SpecInputView> {
    const NodeSpec* spec = compute::find_node_spec(bp, type);
    // A specification that reads a plain `csv` path (or nothing) has nothing to check here.
    if (spec == nullptr || !spec->file) return std::nullopt;
    const FileSpec* input = bp.files.find(*spec->file);
    if (input == nullptr) return std::nullopt;  // reported by the input checks that follow
    return compute::SpecInputView{*spec->file, input->format};
  };
  // False for an undeclared type as well as for one with a key, so this answer alone does not show
  // that a type exists.
  auto declared_without_pk = [&](std::string_view type) {
    const NodeSpec* spec = compute::find_node_spec(bp, type);
    return spec != nullptr && !spec->pk;
  };
  return compute::check_compute_ops(
      ops, compute::ComputeCheckDocument{std::move(types), spec_input, declared_without_pk});
}

}  // namespace tovlex::blueprint
