// Debug text of the Cypher front end: tokens, the statement tree and the planner's records.
//
// Every record prints by the rule of engine/formats/records/debug_text.h: its type or variant
// name followed by its fields in braces, its unnamed payloads in parentheses, or its name alone;
// the enclosing variant type's name never shows (LabelCheck { ... }, not Predicate::LabelCheck).
// Owned children (Box) print as the child itself. A few records of the tree print in the shape
// their meaning has rather than their C++ shape: a CASE branch, a map-literal entry, a CREATE
// property and a CALL argument print as pairs, a hop range as (min, max), a fused top-k as the
// triple (item, descending, limit), a node anchor as ("n", NodeIndex(5)).
//
// The text covers every field, planner hints included, so two trees print alike exactly when
// they are equal: the optimizer compares the text of a clause list before and after a pass to
// tell whether the pass changed it, and unaliased expressions are named by it. The one field left
// out, the relationship serial number, takes no part in equality either (see ElementSerial).
//
// Use debug_text(x) for a string, or write_debug(sink, x, DebugForm::MultiLine) to stream.
#pragma once

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

struct Token;
struct PatternToken;

using tovlex::append_debug;
using tovlex::debug_text;
using tovlex::write_debug;

template <class T>
void debug_fmt(DebugWriter& w, const Box<T>& b) {
  debug_fmt(w, *b);
}

void debug_fmt(DebugWriter& w, const Token& t);
// A token of the pattern text reader: the bare name, or the name with its one payload
// (Identifier("n"), IntLit(3), FloatLit(1.0), BoolLit(true)).
void debug_fmt(DebugWriter& w, const PatternToken& t);

// Enumerations: the variant name alone.
void debug_fmt(DebugWriter& w, ComparisonOp op);

void debug_fmt(DebugWriter& w, ListQuantifier q);
void debug_fmt(DebugWriter& w, NullsOrder n);
void debug_fmt(DebugWriter& w, OutputFormat f);
void debug_fmt(DebugWriter& w, UnionKind u);
void debug_fmt(DebugWriter& w, Direction d);
void debug_fmt(DebugWriter& w, CreateDirection d);
void debug_fmt(DebugWriter& w, ProbeKind p);
void debug_fmt(DebugWriter& w, EdgeAnchor a);
void debug_fmt(DebugWriter& w, IndexType t);
void debug_fmt(DebugWriter& w, EdgeFilterPredicate::Op op);

// Expressions and conditions.
void debug_fmt(DebugWriter& w, const Expression& e);
void debug_fmt(DebugWriter& w, const Predicate& p);
void debug_fmt(DebugWriter& w, const CaseCondition& c);
void debug_fmt(DebugWriter& w, const CaseWhen& c);
void debug_fmt(DebugWriter& w, const MapEntry& m);
void debug_fmt(DebugWriter& w, const MapProjectionItem& m);
void debug_fmt(DebugWriter& w, const OrderItem& o);
void debug_fmt(DebugWriter& w, const MembershipSet& s);
void debug_fmt(DebugWriter& w, const MembershipIndex& ix);
void debug_fmt(DebugWriter& w, const MembershipKey& k);

// Patterns.
void debug_fmt(DebugWriter& w, const EdgeFilterPredicate& p);
void debug_fmt(DebugWriter& w, const RelEdgeFilter& f);
void debug_fmt(DebugWriter& w, const PropertyMatcher& m);
void debug_fmt(DebugWriter& w, const ParamLabel& p);
void debug_fmt(DebugWriter& w, const NodePattern& n);
void debug_fmt(DebugWriter& w, const VarLength& v);
void debug_fmt(DebugWriter& w, const EdgePattern& e);
void debug_fmt(DebugWriter& w, const PatternElement& e);
void debug_fmt(DebugWriter& w, const Pattern& p);
void debug_fmt(DebugWriter& w, const PathAssignment& p);

// Clause payloads and items.
void debug_fmt(DebugWriter& w, const WhereClause& c);
void debug_fmt(DebugWriter& w, const DistinctNodeHint& h);
void debug_fmt(DebugWriter& w, const EarlyCheck& c);
void debug_fmt(DebugWriter& w, const MatchClause& m);
void debug_fmt(DebugWriter& w, const Clause::HopEndComparison& c);
void debug_fmt(DebugWriter& w, const ReturnItem& r);
void debug_fmt(DebugWriter& w, const ReturnClause& r);
void debug_fmt(DebugWriter& w, const WithClause& r);
void debug_fmt(DebugWriter& w, const OrderByClause& o);
void debug_fmt(DebugWriter& w, const SkipClause& s);
void debug_fmt(DebugWriter& w, const LimitClause& s);
void debug_fmt(DebugWriter& w, const UnwindClause& u);
void debug_fmt(DebugWriter& w, const LoadCsvClause& l);
void debug_fmt(DebugWriter& w, const UnionClause& u);
void debug_fmt(DebugWriter& w, const PropertyEntry& p);
void debug_fmt(DebugWriter& w, const CreateNodePattern& n);
void debug_fmt(DebugWriter& w, const CreateEdgePattern& e);
void debug_fmt(DebugWriter& w, const CreateElement& e);
void debug_fmt(DebugWriter& w, const CreatePattern& p);
void debug_fmt(DebugWriter& w, const CreateClause& c);
void debug_fmt(DebugWriter& w, const SetPathStep& s);
void debug_fmt(DebugWriter& w, const SetItem& s);
void debug_fmt(DebugWriter& w, const SetClause& s);
void debug_fmt(DebugWriter& w, const DeleteClause& d);
void debug_fmt(DebugWriter& w, const RemoveItem& r);
void debug_fmt(DebugWriter& w, const RemoveClause& r);
void debug_fmt(DebugWriter& w, const MergeClause& m);
void debug_fmt(DebugWriter& w, const YieldItem& y);
void debug_fmt(DebugWriter& w, const CallParameter& p);
void debug_fmt(DebugWriter& w, const CallClause& c);

// Schema commands.
void debug_fmt(DebugWriter& w, const IndexTarget& t);
void debug_fmt(DebugWriter& w, const CreateIndex& c);
void debug_fmt(DebugWriter& w, const IndexSelector& s);
void debug_fmt(DebugWriter& w, const DropIndex& d);
void debug_fmt(DebugWriter& w, const ConstraintRequirement& r);
void debug_fmt(DebugWriter& w, const CreateConstraint& c);
void debug_fmt(DebugWriter& w, const ConstraintCommand& c);
void debug_fmt(DebugWriter& w, const SchemaCommand& s);
void debug_fmt(DebugWriter& w, const SubqueryImport& s);

// Planner records, clauses and the statement.
void debug_fmt(DebugWriter& w, const FusedSortKey& k);
void debug_fmt(DebugWriter& w, const AggregateTopK& k);
void debug_fmt(DebugWriter& w, const ItemTopK& k);
void debug_fmt(DebugWriter& w, const Clause& c);
void debug_fmt(DebugWriter& w, const CypherQuery& q);

}  // namespace tovlex::cypher
