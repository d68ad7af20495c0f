/*
 * Remembers, per node, how parts of a condition were decided, so that rows meeting the same node
 * again need not evaluate those parts again. The constructor cuts the condition into parts whose
 * answer can be keyed by one node. For each row, judge() then either hands the whole condition to
 * the executor, asks the single part, or walks the connectives down to the parts. Parts are
 * recognised by the address of their predicate, so the condition must stay in place while the memo
 * is used, and judge() must get the one it was planned from.
 */
#include "engine/languages/cypher/executor/expression/node_check_memo.h"

#include <optional>
#include <string_view>

#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/expression/steady_parts.h"

namespace tovlex::cypher {

namespace {

using Ternary = tovlex::Truth;

// The one node variable a condition part reads, kept in `name`; false where the part reads
// anything but properties and labels of that variable, literals and parameters, or computes
// something whose answer may change from call to call (functions are not looked into: rand()
// and the clock are among them).
class SingleNodeReads {
 public:
  bool of(const Predicate& p) {
    using P = Predicate;
    if (const auto* c = p.as<P::Comparison>()) return of(c->left) && of(c->right);
    if (const auto* a = p.as<P::And>()) return of(*a->left) && of(*a->right);
    if (const auto* o = p.as<P::Or>()) return of(*o->left) && of(*o->right);
    if (const auto* x = p.as<P::Xor>()) return of(*x->left) && of(*x->right);
    if (const auto* n = p.as<P::Not>()) return of(*n->operand);
    if (const auto* n = p.as<P::IsNull>()) return of(n->expr);
    if (const auto* n = p.as<P::IsNotNull>()) return of(n->expr);
    if (const auto* in = p.as<P::In>()) {
      if (!of(in->expr)) return false;
      for (const Expression& item : in->list) {
        if (!of(item)) return false;
      }
      return true;
    }
    if (const auto* s = p.as<P::InLiteralSet>()) return of(s->expr);
    if (const auto* s = p.as<P::StartsWith>()) return of(s->expr) && of(s->pattern);
    if (const auto* s = p.as<P::EndsWith>()) return of(s->expr) && of(s->pattern);
    if (const auto* s = p.as<P::Contains>()) return of(s->expr) && of(s->pattern);
    if (const auto* l = p.as<P::LabelCheck>()) return reads(l->variable);
    return false;
  }

  bool of(const Expression& e) {
    using E = Expression;
    if (const auto* a = e.as<E::PropertyAccess>()) return reads(a->variable);
    if (e.is<E::Literal>() || e.is<E::Parameter>()) return true;
    if (const auto* b = e.as<E::Add>()) return of(*b->left) && of(*b->right);
    if (const auto* b = e.as<E::Subtract>()) return of(*b->left) && of(*b->right);
    if (const auto* b = e.as<E::Multiply>()) return of(*b->left) && of(*b->right);
    if (const auto* b = e.as<E::Divide>()) return of(*b->left) && of(*b->right);
    if (const auto* b = e.as<E::Modulo>()) return of(*b->left) && of(*b->right);
    if (const auto* b = e.as<E::Concat>()) return of(*b->left) && of(*b->right);
    if (const auto* n = e.as<E::Negate>()) return of(*n->operand);
    if (const auto* n = e.as<E::IsNull>()) return of(*n->operand);
    if (const auto* n = e.as<E::IsNotNull>()) return of(*n->operand);
    if (const auto* l = e.as<E::ListLiteral>()) {
      for (const Expression& item : l->items) {
        if (!of(item)) return false;
      }
      return true;
    }
    return false;
  }

  std::optional<std::string> name;

 private:
  bool reads(const std::string& variable) {
    // The first read fixes the name and a different one fails the whole part: `n.a = n.b` passes,
    // while `n.a = m.b` stops at `m`.
    if (name && *name != variable) return false;
    name = variable;
    return true;
  }
};

}  // namespace

NodeCheckMemo::NodeCheckMemo(const CypherExecutor& exec, const Predicate& where) {
  // A statement that writes may change what a part reads between two of its rows.
  if (exec.identities) return;
  // Under a work budget each judgement of a subquery counts; a property read counts nothing.
  plan(where, !(exec.budget && exec.budget->max_work_units));
  remembering_ = parts_.size();
}

void NodeCheckMemo::plan(const Predicate& p, bool steady_parts) {
  SingleNodeReads reads;
  // A condition of constants alone, such as `1 = 1`, passes of() without a name and has no node to
  // key answers by.
  if (reads.of(p) && reads.name) {
    Part part;
    part.predicate = &p;
    part.variable = *reads.name;
    parts_.push_back(std::move(part));
    return;
  }
  using P = Predicate;
  if (const auto* a = p.as<P::And>()) {
    walks_ = true;
    plan(*a->left, steady_parts);
    plan(*a->right, steady_parts);
  } else if (const auto* o = p.as<P::Or>()) {
    walks_ = true;
    plan(*o->left, steady_parts);
    plan(*o->right, steady_parts);
  } else if (const auto* x = p.as<P::Xor>()) {
    walks_ = true;
    plan(*x->left, steady_parts);
    plan(*x->right, steady_parts);
  } else if (const auto* n = p.as<P::Not>()) {
    walks_ = true;
    plan(*n->operand, steady_parts);
  } else if (steady_parts && !predicate_differs_between_calls(p)) {
    Part part;
    part.predicate = &p;
    part.names = part_names(p);
    // Empty names mark a part keyed by `variable` in decide_part, so a part of this second kind is
    // kept only when it has names.
    if (!part.names.empty()) parts_.push_back(std::move(part));
  }
}

// Must run at most once for a part, since remembering_ counts the parts still remembering.
// Dropping the answers also makes later lookups miss.
void NodeCheckMemo::stop_remembering(Part& part) {
  part.remembering = false;
  part.answers = {};
  remembering_ -= 1;
}

NodeCheckMemo::Part* NodeCheckMemo::part_of(const Predicate& p) noexcept {
  for (Part& part : parts_) {
    if (part.predicate == &p) return &part;
  }
  return nullptr;
}

Truth NodeCheckMemo::judge(const CypherExecutor& exec, const Predicate& where, const ResultRow& row) {
  if (remembering_ == 0) return exec.evaluate_predicate(where, row);
  // Without a connective to walk, the whole condition is the one planned part.
  if (!walks_) return truth_as_optional(decide_part(exec, parts_.front(), row));
  return truth_as_optional(decide(exec, where, row));
}

Ternary NodeCheckMemo::decide_part(const CypherExecutor& exec, Part& part, const ResultRow& row) {
  if (!part.remembering) return truth_from_optional(exec.evaluate_predicate(*part.predicate, row));
  std::optional<std::uint32_t> node;
  if (part.names.empty()) {
    node = row.node_binding_at(part.variable, part.hint);
  } else {
    std::size_t which = 0;
    std::uint32_t bound = 0;
    // Answers are keyed by node index alone, so the first name that supplies a node is kept in
    // by_name. A row whose node comes from another name is evaluated plainly, as the same node
    // there may give a different answer.
    if (sole_node_of(row, part.names, which, bound) && (part.by_name == std::string::npos || part.by_name == which)) {
      part.by_name = which;
      // Misses count only until a first answer is stored; after that, rows without a usable node
      // no longer end the remembering.
      node = bound;
    } else if (part.answers.empty() && ++part.misses == kTrialMisses) {
      stop_remembering(part);
    }
  }
  if (!node) return truth_from_optional(exec.evaluate_predicate(*part.predicate, row));
  // The trial is settled once, when judged reaches its limit: with a limit of 100, fewer than 25
  // repeats among the earlier rows would end it. Rows without a node returned above and do not
  // count.
  if (part.judged < kTrialJudgements && ++part.judged == kTrialJudgements &&
      part.met_again < kTrialJudgements / 4) {
    stop_remembering(part);
  }
  if (auto it = part.answers.find(*node); it != part.answers.end()) {
    part.met_again += 1;
    return static_cast<Ternary>(it->second);
  }
  const Ternary answer = truth_from_optional(exec.evaluate_predicate(*part.predicate, row));
  // Rechecked because the trial may just have ended. At the size cap, stored answers keep serving
  // and further nodes are evaluated each time. A null answer is stored like true or false.
  if (part.remembering && part.answers.size() < kMaxAnswers) {
    part.answers.emplace(*node, static_cast<std::uint8_t>(answer));
  }
  return answer;
}

// The walk of the condition as the plain evaluation makes it (left before right, AND stops at
// false and OR at true, XOR decides both).
Ternary NodeCheckMemo::decide(const CypherExecutor& exec, const Predicate& p, const ResultRow& row) {
  if (Part* part = part_of(p)) return decide_part(exec, *part, row);
  using P = Predicate;
  if (const auto* a = p.as<P::And>()) {
    return truth_and(decide(exec, *a->left, row), [&] { return decide(exec, *a->right, row); });
  }
  if (const auto* o = p.as<P::Or>()) {
    return truth_or(decide(exec, *o->left, row), [&] { return decide(exec, *o->right, row); });
  }
  if (const auto* x = p.as<P::Xor>()) {
    // Kept in a local because C++ leaves the order of function arguments open, and left must be
    // decided before right.
    const Ternary left = decide(exec, *x->left, row);
    return truth_xor(left, decide(exec, *x->right, row));
  }
  if (const auto* n = p.as<P::Not>()) return truth_not(decide(exec, *n->operand, row));
  // Reached by leaves that plan() made no part of, such as a constant comparison.
  return truth_from_optional(exec.evaluate_predicate(p, row));
}

}  // namespace tovlex::cypher
