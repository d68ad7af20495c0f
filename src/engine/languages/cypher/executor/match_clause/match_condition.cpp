/*
 * Turns a WHERE predicate into a flat list of steps once, then judges that list for one candidate
 * after another without building the joined row. Builder walks the predicate tree and appends
 * operands before the step that uses them, so a step refers to others by index and the root comes
 * last. At run time truth() and value() recurse from the root and call each other where conditions
 * hold values or values hold conditions. judge() and judge_hop() first set the member state that
 * says which row and which match or hop is current; the reads below them depend on that state.
 * Results are kept at three levels: per step in scratch_, per row in the row_ vectors, and per
 * match of a shared list in shared_reads_.
 */
#include "engine/languages/cypher/executor/match_clause/match_condition.h"

#include <algorithm>
#include <string_view>

#include "engine/datatypes/value_arith.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/comparison.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/languages/cypher/executor/expression/in_list.h"
#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/expression/property_access.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {

namespace {

using E = Expression;
using P = Predicate;

}  // namespace

// Compiles the predicate into the steps of `out_`, children first. A part it cannot take yields
// nullopt, which each caller passes up, so one such part refuses the whole condition. Steps
// appended before the refusal stay in `out_`, which is why compile() then drops the object.
class MatchCondition::Builder {
 public:
  // Sorts the pattern's names by how they may be read. The lists hold pointers to the names inside
  // `elements`, not copies. Elements without a variable are skipped, since no condition can name
  // them.
  Builder(MatchCondition& out, const std::vector<PatternElement>& elements) : out_(out) {
    for (const PatternElement& e : elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) {
        nodes_.push_back(&*n->variable);
      } else if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) {
        // A variable-length relationship binds a list; it is not read here.
        (r->var_length ? opaque_ : edges_).push_back(&*r->variable);
      }
    }
  }

  std::optional<std::uint32_t> condition(const Predicate& p) {
    if (!predicate_reads_pattern(p)) {
      Step s{Op::RowCondition};
      s.pred = &p;
      s.place = out_.row_places_++;
      return add(s);
    }
    // A predicate reaching this point reads the pattern, so it is split by kind. Each alternative
    // of the variant needs a condition_kind overload, including those that just refuse, or the
    // visit does not compile.
    return std::visit([&](const auto& k) { return condition_kind(k); }, p.kind);
  }

 private:
  bool is_in(const std::vector<const std::string*>& names, std::string_view name) const {
    return std::any_of(names.begin(), names.end(), [&](const std::string* n) { return *n == name; });
  }
  // A name the pattern binds, or one no user writes (an internal binding the join may add).
  bool pattern_name(std::string_view name) const {
    return is_in(nodes_, name) || is_in(edges_, name) || is_in(opaque_, name) || name.starts_with("__");
  }

  // Whether an expression reads anything the match binds. Subqueries and map projections are
  // taken as reading it (they name variables outside the expression's own children).
  bool expression_reads_pattern(const Expression& e) const {
    // A bare variable counts as reading the pattern, yet value() has no step for one. A whole node
    // or relationship used as a value therefore ends in a refusal rather than being taken for a
    // row part.
    if (const auto* v = e.as<E::Variable>()) return pattern_name(v->name);
    if (const auto* p = e.as<E::PropertyAccess>()) return pattern_name(p->variable);
    if (e.is<E::CountSubquery>() || e.is<E::MapProjection>()) return true;
    bool found = false;
    for_each_expression_child(
        e, [&](const Expression& c) { found = found || expression_reads_pattern(c); },
        [&](const Predicate& c) { found = found || predicate_reads_pattern(c); },
        [&](const std::vector<Pattern>&) { found = true; });
    return found;
  }
  // Mutually recursive with expression_reads_pattern, so a name is found however deeply conditions
  // and expressions are nested in each other. A nested pattern counts as a read without being
  // searched.
  bool predicate_reads_pattern(const Predicate& p) const {
    if (const auto* l = p.as<P::LabelCheck>()) return pattern_name(l->variable);
    if (p.is<P::Exists>()) return true;
    bool found = false;
    for_each_predicate_child(
        p, [&](const Expression& c) { found = found || expression_reads_pattern(c); },
        [&](const Predicate& c) { found = found || predicate_reads_pattern(c); },
        [&](const std::vector<Pattern>&) { found = true; });
    return found;
  }
  // Whether a part read from the row alone gives one value for all of the row's candidates.
  bool steady(const Expression& e) const {
    // A call that may answer anew each time (rand(), the clock) is computed for each candidate,
    // as the plain evaluation computes it.
    if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && is_volatile_call(*f)) return false;
    // One unsteady child makes the whole part unsteady: `a.x + rand()` has to be computed again
    // for each candidate although `a.x` alone could be kept.
    bool all = true;
    for_each_expression_child(
        e, [&](const Expression& c) { all = all && steady(c); },
        [&](const Predicate& c) { all = all && steady_condition(c); },
        [&](const std::vector<Pattern>&) { all = false; });
    return all;
  }
  bool steady_condition(const Predicate& p) const {
    if (p.is<P::Exists>()) return false;
    bool all = true;
    for_each_predicate_child(
        p, [&](const Expression& c) { all = all && steady(c); },
        [&](const Predicate& c) { all = all && steady_condition(c); },
        [&](const std::vector<Pattern>&) { all = false; });
    return all;
  }

  // Returns an index rather than a pointer or reference, because steps_ may reallocate while later
  // steps are appended.
  std::uint32_t add(Step s) {
    out_.steps_.push_back(s);
    return static_cast<std::uint32_t>(out_.steps_.size() - 1);
  }
  std::optional<std::uint32_t> two(Op op, const Expression& l, const Expression& r) {
    const std::optional<std::uint32_t> a = value(l);
    // The right side is compiled after the left has been taken, and skipped when the left was
    // refused. The step itself is added last, so its index is greater than those of both operands.
    const std::optional<std::uint32_t> b = a ? value(r) : std::nullopt;
    if (!b) return std::nullopt;
    Step s{op};
    s.a = *a;
    s.b = *b;
    return add(s);
  }
  std::optional<std::uint32_t> two(Op op, const Predicate& l, const Predicate& r) {
    const std::optional<std::uint32_t> a = condition(l);
    const std::optional<std::uint32_t> b = a ? condition(r) : std::nullopt;
    if (!b) return std::nullopt;
    Step s{op};
    s.a = *a;
    s.b = *b;
    return add(s);
  }
  std::optional<std::uint32_t> one(Op op, const Expression& operand) {
    const std::optional<std::uint32_t> a = value(operand);
    if (!a) return std::nullopt;
    Step s{op};
    s.a = *a;
    return add(s);
  }

  // The test for row-only parts comes first, so the largest subtree that names nothing of the
  // pattern becomes a single step. With a pattern binding `b`, `b.age > a.min + 1` gives step 0
  // MatchNodeRead for `b.age`, step 1 RowPart for the whole of `a.min + 1`, and step 2 Compare
  // with a = 0 and b = 1.
  std::optional<std::uint32_t> value(const Expression& e) {
    if (!expression_reads_pattern(e)) {
      // A literal needs no evaluation and no kept place; value() hands back the one in the syntax
      // tree.
      if (const auto* lit = e.as<E::Literal>()) {
        Step s{Op::Constant};
        s.expr = &e;
        (void)lit;
        return add(s);
      }
      Step s{Op::RowPart};
      s.expr = &e;
      // An unsteady part keeps the default kNoPlace, which tells value() to evaluate it for each
      // candidate.
      if (steady(e)) s.place = out_.row_places_++;
      return add(s);
    }
    if (const auto* p = e.as<E::PropertyAccess>()) {
      const bool node = is_in(nodes_, p->variable);
      // Names in opaque_ and internal names starting with "__" count as pattern names but are in
      // neither list, so a property read of them refuses the condition.
      if (!node && !is_in(edges_, p->variable)) return std::nullopt;
      Step s{node ? Op::MatchNodeRead : Op::MatchEdgeRead};
      s.variable = &p->variable;
      s.property = &p->property;
      // Each occurrence of a property read gets its own place, even when the same property is read
      // twice. The final count is the number of slots a shared list needs per match.
      s.place = out_.match_places_++;
      return add(s);
    }
    if (const auto* k = e.as<E::Add>()) return two(Op::Add, *k->left, *k->right);
    if (const auto* k = e.as<E::Subtract>()) return two(Op::Sub, *k->left, *k->right);
    if (const auto* k = e.as<E::Multiply>()) return two(Op::Mul, *k->left, *k->right);
    if (const auto* k = e.as<E::Divide>()) return two(Op::Div, *k->left, *k->right);
    if (const auto* k = e.as<E::Modulo>()) return two(Op::Mod, *k->left, *k->right);
    if (const auto* k = e.as<E::Concat>()) return two(Op::Concat, *k->left, *k->right);
    if (const auto* k = e.as<E::Negate>()) return one(Op::Negate, *k->operand);
    if (const auto* k = e.as<E::IsNull>()) return one(Op::NullTest, *k->operand);
    if (const auto* k = e.as<E::IsNotNull>()) return one(Op::NotNullTest, *k->operand);
    if (const auto* k = e.as<E::PredicateExpr>()) {
      const std::optional<std::uint32_t> a = condition(*k->predicate);
      if (!a) return std::nullopt;
      Step s{Op::Condition};
      s.a = *a;
      return add(s);
    }
    // Any other expression that reads the pattern, such as a function of its variables, is refused
    // here.
    return std::nullopt;
  }

  std::optional<std::uint32_t> condition_kind(const P::Comparison& k) {
    std::optional<std::uint32_t> at = two(Op::Compare, k.left, k.right);
    // two() has just appended the step, so the operator is filled in through its index.
    if (at) out_.steps_[*at].cmp = k.op;
    return at;
  }
  std::optional<std::uint32_t> condition_kind(const P::And& k) { return two(Op::And, *k.left, *k.right); }
  std::optional<std::uint32_t> condition_kind(const P::Or& k) { return two(Op::Or, *k.left, *k.right); }
  std::optional<std::uint32_t> condition_kind(const P::Xor& k) { return two(Op::Xor, *k.left, *k.right); }
  std::optional<std::uint32_t> condition_kind(const P::Not& k) {
    const std::optional<std::uint32_t> a = condition(*k.operand);
    if (!a) return std::nullopt;
    Step s{Op::Not};
    s.a = *a;
    return add(s);
  }
  std::optional<std::uint32_t> condition_kind(const P::IsNull& k) { return one(Op::IsNull, k.expr); }
  std::optional<std::uint32_t> condition_kind(const P::IsNotNull& k) { return one(Op::IsNotNull, k.expr); }
  std::optional<std::uint32_t> condition_kind(const P::StartsWith& k) {
    return two(Op::StartsWith, k.expr, k.pattern);
  }
  std::optional<std::uint32_t> condition_kind(const P::EndsWith& k) { return two(Op::EndsWith, k.expr, k.pattern); }
  std::optional<std::uint32_t> condition_kind(const P::Contains& k) { return two(Op::Contains, k.expr, k.pattern); }
  std::optional<std::uint32_t> condition_kind(const P::InExpression& k) {
    return two(Op::InValue, k.expr, k.list_expr);
  }
  std::optional<std::uint32_t> condition_kind(const P::InLiteralSet& k) {
    std::optional<std::uint32_t> at = one(Op::InSet, k.expr);
    if (at) out_.steps_[*at].set = &k.values;
    return at;
  }
  // Items are gathered locally first, because compiling an item may itself append to items_ (a
  // nested IN). Inserting them together afterwards keeps this list's run contiguous.
  std::optional<std::uint32_t> condition_kind(const P::In& k) {
    const std::optional<std::uint32_t> probe = value(k.expr);
    if (!probe) return std::nullopt;
    std::vector<std::uint32_t> items;
    for (const Expression& item : k.list) {
      const std::optional<std::uint32_t> at = value(item);
      if (!at) return std::nullopt;
      items.push_back(*at);
    }
    Step s{Op::InList};
    // The fields have other meanings for InList: `a` is the start of the run in items_, `b` its
    // length, and `place` the step index of the probe, not a kept place. For `b.x IN [b.y, 3]` as
    // the whole condition, the probe is step 0, the items are steps 1 and 2, and the step has a =
    // 0, b = 2, place = 0.
    s.a = static_cast<std::uint32_t>(out_.items_.size());
    s.b = static_cast<std::uint32_t>(items.size());
    s.place = *probe;
    out_.items_.insert(out_.items_.end(), items.begin(), items.end());
    return add(s);
  }
  std::optional<std::uint32_t> condition_kind(const P::LabelCheck& k) {
    // A label given by a parameter is refused, as is a check on a name that is not a node variable
    // of the pattern.
    if (!is_in(nodes_, k.variable) || k.label_param) return std::nullopt;
    Step s{Op::LabelOf};
    s.variable = &k.variable;
    s.property = &k.label;
    return add(s);
  }
  std::optional<std::uint32_t> condition_kind(const P::Exists&) { return std::nullopt; }

  MatchCondition& out_;
  std::vector<const std::string*> nodes_;
  std::vector<const std::string*> edges_;
  std::vector<const std::string*> opaque_;
};

// Gives none when a part was refused or when no property of the match is read. Label tests take no
// match place, so a condition whose sole reads of the pattern are label tests also gives none.
std::optional<MatchCondition> MatchCondition::compile(const Predicate& where,
                                                      const std::vector<PatternElement>& elements) {
  MatchCondition out;
  Builder builder(out, elements);
  const std::optional<std::uint32_t> root = builder.condition(where);
  // A condition that reads nothing of the match is the row's own, judged as it always is.
  if (!root || out.match_places_ == 0) return std::nullopt;
  out.root_ = *root;
  // The vectors are sized once, after the last step is known. value() returns references into them
  // during a recursive evaluation, so they must not grow while a candidate is judged.
  out.scratch_.resize(out.steps_.size());
  out.row_values_.resize(out.row_places_);
  // RowPart and RowCondition draw their places from the same counter, so values, truths and known
  // flags share one index. Each place uses either its value slot or its truth slot.
  out.row_truths_.resize(out.row_places_, tovlex::Truth::Unknown);
  out.row_known_.resize(out.row_places_, 0);
  return out;
}

MatchCondition::Bound MatchCondition::bound(const std::string& variable, const CypherExecutor& exec,
                                            std::uint32_t& node, EdgeBinding& edge) const {
  // A null match_ means judge_hop() set the candidate. The far node's name is tried before the
  // relationship's, and a null name matches nothing.
  if (match_ == nullptr) {
    if (hop_far_name_ != nullptr && *hop_far_name_ == variable) {
      node = hop_far_;
      return Bound::Node;
    }
    if (hop_edge_name_ != nullptr && *hop_edge_name_ == variable) {
      edge = *hop_edge_;
      return Bound::Edge;
    }
    return Bound::None;
  }
  for (const auto& [name, b] : match_->bindings) {
    if (name != variable) continue;
    if (const std::optional<std::uint32_t> n = b.node_index()) {
      node = *n;
      return Bound::Node;
    }
    if (const auto* e = b.edge()) {
      // As bind_match_into_row binds it.
      edge = EdgeBinding{capture_relationship_incarnation(exec.identity(), e->edge), e->source, e->target, e->edge};
      return Bound::Edge;
    }
    // The name is bound, but to neither a node nor a relationship. Callers treat this like None
    // and turn to the row.
    return Bound::Other;
  }
  return Bound::None;
}

const Value& MatchCondition::match_read(const Step& s, const CypherExecutor& exec) {
  std::uint8_t* known = nullptr;
  Value* kept = nullptr;
  if (current_shared_ != nullptr) {
    // Slots are laid out match by match: with two match places, place 1 of match 3 is at 3 * 2 + 1
    // = 7.
    const std::size_t at = match_index_ * match_places_ + s.place;
    known = &current_shared_->known[at];
    kept = &current_shared_->values[at];
    if (*known != 0) return *kept;
  }
  // The step's index is recovered from its address, so `s` must be an element of steps_, not a
  // copy.
  Value& out = kept != nullptr ? *kept : scratch_[static_cast<std::size_t>(&s - steps_.data())];
  // As the joined row reads it: the match's binding of the name (the row's where the match has
  // none), a node before a relationship.
  std::uint32_t node = 0;
  EdgeBinding edge;
  const DirGraph& graph = exec.graph();
  // What the candidate actually binds decides how the property is read, not whether the step is
  // MatchNodeRead or MatchEdgeRead.
  switch (bound(*s.variable, exec, node, edge)) {
    case Bound::Node: out = bound_node_property(graph, node, *s.property); break;
    case Bound::Edge: out = bound_relationship_property(graph, exec.identity(), edge, *s.property); break;
    default: out = row_property(graph, exec.identity(), *row_, *s.variable, *s.property); break;
  }
  // Set after the read, so a read that throws leaves the slot unknown.
  if (known != nullptr) *known = 1;
  return out;
}

// The result refers to the literal, a kept row value, a shared slot or this step's scratch slot.
// Each step has a scratch slot of its own, so computing the right operand does not overwrite the
// left one still being referred to.
const Value& MatchCondition::value(std::uint32_t at, const CypherExecutor& exec) {
  const Step& s = steps_[at];
  Value& out = scratch_[at];
  switch (s.op) {
    case Op::Constant: return s.expr->as<E::Literal>()->value;
    case Op::RowPart:
      if (s.place == kNoPlace) {
        out = exec.evaluate_expression(*s.expr, *row_);
        return out;
      }
      if (row_known_[s.place] == 0) {
        row_values_[s.place] = exec.evaluate_expression(*s.expr, *row_);
        // Marked known once the evaluation has returned; if it throws, the part is not taken as
        // computed.
        row_known_[s.place] = 1;
      }
      return row_values_[s.place];
    case Op::MatchNodeRead:
    case Op::MatchEdgeRead: return match_read(s, exec);
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
    case Op::Concat: {
      const Value& l = value(s.a, exec);
      const Value& r = value(s.b, exec);
      switch (s.op) {
        case Op::Add: out = value_add(l, r); break;
        case Op::Sub: out = value_sub(l, r); break;
        case Op::Mul: out = value_mul(l, r); break;
        case Op::Div: out = value_div(l, r); break;
        case Op::Mod: out = value_mod(l, r); break;
        default: out = value_concat(l, r); break;
      }
      return out;
    }
    case Op::Negate: out = negate_value(value(s.a, exec)); return out;
    case Op::NullTest: out = Value::boolean(value(s.a, exec).is_null()); return out;
    case Op::NotNullTest: out = Value::boolean(!value(s.a, exec).is_null()); return out;
    case Op::Condition: {
      const tovlex::Truth t = truth(s.a, exec);
      // Carries three-valued truth over to values: Unknown becomes null, so it stays distinct from
      // false in the expression around it.
      out = t == tovlex::Truth::Unknown ? Value::null() : Value::boolean(t == tovlex::Truth::True);
      return out;
    }
    default: break;
  }
  out = Value::null();
  return out;
}

tovlex::Truth MatchCondition::truth(std::uint32_t at, const CypherExecutor& exec) {
  using T = tovlex::Truth;
  const Step& s = steps_[at];
  switch (s.op) {
    case Op::RowCondition:
      if (row_known_[s.place] == 0) {
        row_truths_[s.place] = truth_from_optional(exec.evaluate_predicate(*s.pred, *row_));
        row_known_[s.place] = 1;
      }
      return row_truths_[s.place];
    case Op::Compare: {
      // Both operands are computed before the comparison, left first, so a failure on the right
      // still surfaces when the left is null. Separate statements are needed because C++ does not
      // fix the order in which call arguments are evaluated.
      const Value& l = value(s.a, exec);
      const Value& r = value(s.b, exec);
      return compare_values_by_operator(l, s.cmp, r);
    }
    // The right side is passed as a callable, which lets truth_and leave it uncomputed when the
    // left side is False. An Unknown left does not settle the answer, since a False on the right
    // would still make it False.
    case Op::And: return truth_and(truth(s.a, exec), [&] { return truth(s.b, exec); });
    case Op::Or: return truth_or(truth(s.a, exec), [&] { return truth(s.b, exec); });
    case Op::Xor: {
      // XOR has no short cut, as the right side can change any known left. The left truth is
      // stored first to fix the order of evaluation.
      const T l = truth(s.a, exec);
      return truth_xor(l, truth(s.b, exec));
    }
    case Op::Not: return truth_not(truth(s.a, exec));
    case Op::IsNull: return truth_of(value(s.a, exec).is_null());
    case Op::IsNotNull: return truth_of(!value(s.a, exec).is_null());
    case Op::StartsWith:
    case Op::EndsWith:
    case Op::Contains: {
      const Value& t = value(s.a, exec);
      const Value& p = value(s.b, exec);
      const StringTest test = s.op == Op::StartsWith ? StringTest::StartsWith
                              : s.op == Op::EndsWith ? StringTest::EndsWith
                                                     : StringTest::Contains;
      return string_test_truth(test, t, p);
    }
    case Op::InValue: {
      const Value& probe = value(s.a, exec);
      const Value& list = value(s.b, exec);
      return computed_list_membership(probe, list);
    }
    case Op::InSet: return s.set->contains_ternary(value(s.a, exec));
    case Op::InList: {
      // The probe is computed even for an empty list, so its failure is not lost. The empty test
      // precedes the null test: null IN [] is False, while null against a list with items is
      // Unknown.
      const Value& probe = value(s.place, exec);
      if (s.b == 0) return T::False;
      // The items of a null probe are never computed: the answer is unknown whatever they hold.
      if (probe.is_null()) return T::Unknown;
      InListFold fold;
      for (std::uint32_t i = 0; i < s.b; ++i) {
        // Items are computed one at a time from left to right; once add() reports that the answer
        // is settled, the rest are not computed.
        if (fold.add(probe, value(items_[s.a + i], exec))) break;
      }
      return fold.result();
    }
    case Op::LabelOf: {
      std::uint32_t node = 0;
      EdgeBinding edge;
      // A name the match binds as no node leaves the row's node binding, if any, in place.
      if (bound(*s.variable, exec, node, edge) != Bound::Node) {
        return truth_of(row_node_has_label(exec.graph(), *row_, *s.variable, *s.property));
      }
      const DirGraph& graph = exec.graph();
      // As row_node_has_label: a node deleted since it was bound has no label.
      if (!graph.backend.node_type_of(node)) return T::False;
      return truth_of(graph.node_has_label(node, InternedKey::from_name(*s.property)));
    }
    default: break;
  }
  return T::Unknown;
}

tovlex::Truth MatchCondition::judge_hop(const CypherExecutor& exec, const ResultRow& row, const std::string* far_name,
                                        std::uint32_t far, const std::string* edge_name, const EdgeBinding& edge) {
  // A row is recognised by its address alone. Clearing the flags is enough for a new one, as old
  // values and truths are not read until they have been computed again.
  if (&row != row_) {
    row_ = &row;
    std::fill(row_known_.begin(), row_known_.end(), std::uint8_t{0});
  }
  // Puts bound() into hop mode. The names and `edge` are kept as pointers, so they have to stay
  // valid for the duration of this call.
  match_ = nullptr;
  hop_far_name_ = far_name;
  hop_far_ = far;
  hop_edge_name_ = edge_name;
  hop_edge_ = &edge;
  // A hop has no position in a shared list, so its reads go to scratch_.
  current_shared_ = nullptr;
  return truth(root_, exec);
}

// Judges in the same way as judge_hop() but with a whole match, and first works out whether that
// match has kept reads. If `shared` is null or does not contain `match`, the reads are simply made
// again in scratch_.
tovlex::Truth MatchCondition::judge(const CypherExecutor& exec, const ResultRow& row, const PatternMatch& match,
                                    const std::shared_ptr<const std::vector<PatternMatch>>& shared) {
  if (&row != row_) {
    row_ = &row;
    std::fill(row_known_.begin(), row_known_.end(), std::uint8_t{0});
  }
  match_ = &match;
  current_shared_ = nullptr;
  // Kept per match only where nothing the statement does can change what a match reads.
  if (shared != nullptr && exec.identity() == nullptr && !shared->empty() && &match >= shared->data() &&
      &match < shared->data() + shared->size()) {
    // Successive matches usually come from the same list, so the map lookup is done when the list
    // changes, not per match.
    if (shared.get() != last_list_) {
      // Sweeping waits until the map has doubled since the last sweep, which spreads its cost. The
      // first sweep comes at 32 entries; if 20 remain, the next is at 40, and if 5 remain, the
      // floor of 16 puts it at 32 again. A sweep may free the entry last_shared_ points to, which
      // is reassigned below before it is used.
      if (shared_reads_.size() >= 2 * swept_at_) {
        absl::erase_if(shared_reads_, [](const auto& entry) { return entry.second->list.expired(); });
        swept_at_ = std::max<std::size_t>(16, shared_reads_.size());
      }
      auto [it, fresh] = shared_reads_.try_emplace(shared.get());
      // A fresh entry holds a null pointer, so `fresh` must be tested before the entry is looked
      // into. An expired entry is replaced whole, because its values belong to matches that are
      // gone.
      if (fresh || it->second->list.expired()) {
        it->second = std::make_unique<SharedReads>();
        it->second->list = shared;
        it->second->values.resize(shared->size() * match_places_);
        it->second->known.resize(shared->size() * match_places_, 0);
      }
      last_list_ = shared.get();
      // The map may move its slots when it grows, but the SharedReads object sits behind a
      // unique_ptr, so this pointer survives later insertions.
      last_shared_ = it->second.get();
    }
    current_shared_ = last_shared_;
    // The position in the list identifies the match in the shared slots. The range check above is
    // what makes this subtraction valid.
    match_index_ = static_cast<std::size_t>(&match - shared->data());
  }
  return truth(root_, exec);
}

}  // namespace tovlex::cypher
