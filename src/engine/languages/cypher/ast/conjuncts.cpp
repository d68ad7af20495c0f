/*
 * Flattens nested AND or OR conditions by recursion into a list of pointers to their leaves.
 */
#include "engine/languages/cypher/ast/conjuncts.h"

namespace tovlex::cypher {

void append_conjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* a = p.as<Predicate::And>()) {
    append_conjuncts(*a->left, out);
    append_conjuncts(*a->right, out);
    return;
  }
  // The pointer borrows from the tree, so the tree must outlive `out`.
  out.push_back(&p);
}

void append_disjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* o = p.as<Predicate::Or>()) {
    append_disjuncts(*o->left, out);
    append_disjuncts(*o->right, out);
    return;
  }
  out.push_back(&p);
}

}  // namespace tovlex::cypher
