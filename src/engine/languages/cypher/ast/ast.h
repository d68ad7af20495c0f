// The Cypher statement tree.
//
// The parser produces one CypherQuery per statement; the planner rewrites a private copy of it
// (adding hints and fused clauses) and the executor reads it. The tree owns all its parts, holds
// nothing that points into the query text or the graph, and has no behaviour beyond deep copy
// (the copy constructors), structural equality (operator==) and a debug text (ast_debug.h) that
// covers every field in declaration order but the relationship serial numbers and the memo
// stamps of subqueries, which are bookkeeping (see ElementSerial, SiteStamp). Maps inside the
// tree are ordered, so the debug text never depends on hash order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/box.h"
#include "engine/languages/cypher/ast/membership_set.h"
#include "engine/languages/cypher/ast/site_stamp.h"

namespace tovlex::cypher {

struct Expression;
struct Predicate;
struct Pattern;
struct OrderItem;
struct CaseWhen;
struct MapEntry;
struct MapProjectionItem;
struct CypherQuery;
struct Clause;

enum class ComparisonOp : std::uint8_t {
  Equals, NotEquals, LessThan, LessThanEq, GreaterThan, GreaterThanEq, RegexMatch
};
enum class ListQuantifier : std::uint8_t { Any, All, None, Single };
enum class NullsOrder : std::uint8_t { First, Last };
enum class OutputFormat : std::uint8_t { Default, Csv };
enum class UnionKind : std::uint8_t { Union, Intersect, Except };
enum class Direction : std::uint8_t { Outgoing, Incoming, Both };
enum class CreateDirection : std::uint8_t { Outgoing, Incoming };
enum class ProbeKind : std::uint8_t { Location, Centroid };
enum class EdgeAnchor : std::uint8_t { Source, Target };
enum class IndexType : std::uint8_t { Unspecified, Range, Text, Point, Fulltext, Vector, Lookup };

// ---- expressions ------------------------------------------------------------------------------

struct Expression {
  struct PropertyAccess { std::string variable; std::string property;
    bool operator==(const PropertyAccess&) const = default; };
  struct Variable { std::string name; bool operator==(const Variable&) const = default; };
  struct Literal { Value value; bool operator==(const Literal&) const = default; };
  struct FunctionCall { std::string name; std::vector<Expression> args; bool distinct = false;
    bool operator==(const FunctionCall&) const; };
  struct Add { Box<Expression> left; Box<Expression> right; bool operator==(const Add&) const = default; };
  struct Subtract { Box<Expression> left; Box<Expression> right; bool operator==(const Subtract&) const = default; };
  struct Multiply { Box<Expression> left; Box<Expression> right; bool operator==(const Multiply&) const = default; };
  struct Divide { Box<Expression> left; Box<Expression> right; bool operator==(const Divide&) const = default; };
  struct Modulo { Box<Expression> left; Box<Expression> right; bool operator==(const Modulo&) const = default; };
  struct Concat { Box<Expression> left; Box<Expression> right; bool operator==(const Concat&) const = default; };
  struct Negate { Box<Expression> operand; bool operator==(const Negate&) const = default; };
  struct Star { bool operator==(const Star&) const = default; };
  struct ListLiteral { std::vector<Expression> items; bool operator==(const ListLiteral&) const; };
  struct Case { OptBox<Expression> operand; std::vector<CaseWhen> when_clauses;
    OptBox<Expression> else_expr; bool operator==(const Case&) const; };
  struct Parameter { std::string name; bool operator==(const Parameter&) const = default; };
  struct ListComprehension { std::string variable; Box<Expression> list_expr;
    OptBox<Predicate> filter; OptBox<Expression> map_expr;
    bool operator==(const ListComprehension&) const; };
  struct IndexAccess { Box<Expression> expr; Box<Expression> index;
    bool operator==(const IndexAccess&) const = default; };
  struct ListSlice { Box<Expression> expr; OptBox<Expression> start; OptBox<Expression> end;
    bool operator==(const ListSlice&) const = default; };
  struct MapProjection { std::string variable; std::vector<MapProjectionItem> items;
    bool operator==(const MapProjection&) const; };
  struct IsNull { Box<Expression> operand; bool operator==(const IsNull&) const = default; };
  struct IsNotNull { Box<Expression> operand; bool operator==(const IsNotNull&) const = default; };
  struct MapLiteral { std::vector<MapEntry> entries; bool operator==(const MapLiteral&) const; };
  struct QuantifiedList { ListQuantifier quantifier = ListQuantifier::Any; std::string variable;
    Box<Expression> list_expr; Box<Predicate> filter;
    bool operator==(const QuantifiedList&) const; };
  struct Reduce { std::string accumulator; Box<Expression> init; std::string variable;
    Box<Expression> list_expr; Box<Expression> body; bool operator==(const Reduce&) const = default; };
  struct PredicateExpr { Box<Predicate> predicate; bool operator==(const PredicateExpr&) const; };
  struct ExprPropertyAccess { Box<Expression> expr; std::string property;
    bool operator==(const ExprPropertyAccess&) const = default; };
  struct WindowFunction { std::string name; std::vector<Expression> partition_by;
    std::vector<OrderItem> order_by; bool operator==(const WindowFunction&) const; };
  struct CountSubquery { std::vector<Pattern> patterns; std::vector<std::uint64_t> pattern_groups;
    OptBox<Predicate> where_clause; SiteStamp memo_stamp; bool operator==(const CountSubquery&) const; };

  using Kind = std::variant<PropertyAccess, Variable, Literal, FunctionCall, Add, Subtract,
                            Multiply, Divide, Modulo, Concat, Negate, Star, ListLiteral, Case,
                            Parameter, ListComprehension, IndexAccess, ListSlice, MapProjection,
                            IsNull, IsNotNull, MapLiteral, QuantifiedList, Reduce, PredicateExpr,
                            ExprPropertyAccess, WindowFunction, CountSubquery>;
  Kind kind;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Expression>>>
  Expression(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT: implicit from any kind

  template <class T> bool is() const noexcept { return std::holds_alternative<T>(kind); }
  template <class T> const T* as() const noexcept { return std::get_if<T>(&kind); }
  template <class T> T* as() noexcept { return std::get_if<T>(&kind); }

  friend bool operator==(const Expression& a, const Expression& b) { return a.kind == b.kind; }
};

// ---- patterns ---------------------------------------------------------------------------------

struct ParamLabel {
  std::uint64_t slot = 0;
  std::string param;
  bool operator==(const ParamLabel&) const = default;
};

// ---- predicates -------------------------------------------------------------------------------

struct Predicate {
  struct Comparison { Expression left; ComparisonOp op = ComparisonOp::Equals; Expression right;
    bool operator==(const Comparison&) const = default; };
  struct And { Box<Predicate> left; Box<Predicate> right; bool operator==(const And&) const = default; };
  struct Or { Box<Predicate> left; Box<Predicate> right; bool operator==(const Or&) const = default; };
  struct Xor { Box<Predicate> left; Box<Predicate> right; bool operator==(const Xor&) const = default; };
  struct Not { Box<Predicate> operand; bool operator==(const Not&) const = default; };
  struct IsNull { Expression expr; bool operator==(const IsNull&) const = default; };
  struct IsNotNull { Expression expr; bool operator==(const IsNotNull&) const = default; };
  struct In { Expression expr; std::vector<Expression> list; bool operator==(const In&) const = default; };
  struct InLiteralSet { Expression expr; MembershipSet values;
    bool operator==(const InLiteralSet&) const = default; };
  struct StartsWith { Expression expr; Expression pattern; bool operator==(const StartsWith&) const = default; };
  struct EndsWith { Expression expr; Expression pattern; bool operator==(const EndsWith&) const = default; };
  struct Contains { Expression expr; Expression pattern; bool operator==(const Contains&) const = default; };
  struct Exists { std::vector<Pattern> patterns; std::vector<std::uint64_t> pattern_groups;
    OptBox<Predicate> where_clause; SiteStamp memo_stamp; bool operator==(const Exists&) const; };
  struct InExpression { Expression expr; Expression list_expr;
    bool operator==(const InExpression&) const = default; };
  struct LabelCheck { std::string variable; std::string label; std::optional<std::string> label_param;
    bool operator==(const LabelCheck&) const = default; };

  using Kind = std::variant<Comparison, And, Or, Xor, Not, IsNull, IsNotNull, In, InLiteralSet,
                            StartsWith, EndsWith, Contains, Exists, InExpression, LabelCheck>;
  Kind kind;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Predicate>>>
  Predicate(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT

  template <class T> bool is() const noexcept { return std::holds_alternative<T>(kind); }
  template <class T> const T* as() const noexcept { return std::get_if<T>(&kind); }
  template <class T> T* as() noexcept { return std::get_if<T>(&kind); }

  friend bool operator==(const Predicate& a, const Predicate& b) { return a.kind == b.kind; }
};

struct CaseCondition {
  std::variant<Predicate, Expression> kind;  // Predicate: searched CASE; Expression: simple CASE
  bool operator==(const CaseCondition&) const = default;
};

struct CaseWhen {
  CaseCondition condition;
  Expression result;
  bool operator==(const CaseWhen&) const = default;
};

struct MapEntry {
  std::string key;
  Expression value;
  bool operator==(const MapEntry&) const = default;
};

struct MapProjectionItem {
  struct Property { std::string name; bool operator==(const Property&) const = default; };
  struct Alias { std::string key; Expression expr; bool operator==(const Alias&) const = default; };
  struct AllProperties { bool operator==(const AllProperties&) const = default; };
  std::variant<Property, Alias, AllProperties> kind;
  bool operator==(const MapProjectionItem&) const = default;
};

struct OrderItem {
  Expression expression;
  bool ascending = true;
  std::optional<NullsOrder> nulls;
  bool operator==(const OrderItem&) const = default;
};

// The condition of a relationship filter, written by the relationship predicate pushdown.
struct EdgeFilterPredicate {
  enum class Op : std::uint8_t { Eq, Ne, Gt, Ge, Lt, Le, StartsWith, Contains, EndsWith };
  struct True { bool operator==(const True&) const = default; };
  struct False { bool operator==(const False&) const = default; };
  struct TypeIn { std::vector<InternedKey> types; bool operator==(const TypeIn&) const = default; };
  struct Property { std::string prop; Op op = Op::Eq; Value value;
    bool operator==(const Property&) const = default; };
  struct StartNodeIsPeer { bool operator==(const StartNodeIsPeer&) const = default; };
  struct EndNodeIsPeer { bool operator==(const EndNodeIsPeer&) const = default; };
  struct StartNodeIs { std::uint32_t node = 0; bool operator==(const StartNodeIs&) const = default; };
  struct EndNodeIs { std::uint32_t node = 0; bool operator==(const EndNodeIs&) const = default; };
  struct And { std::vector<EdgeFilterPredicate> items; bool operator==(const And&) const; };
  struct Or { std::vector<EdgeFilterPredicate> items; bool operator==(const Or&) const; };
  struct Not { Box<EdgeFilterPredicate> operand; bool operator==(const Not&) const; };

  using Kind = std::variant<True, False, TypeIn, Property, StartNodeIsPeer, EndNodeIsPeer,
                            StartNodeIs, EndNodeIs, And, Or, Not>;
  Kind kind;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, EdgeFilterPredicate>>>
  EdgeFilterPredicate(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT

  friend bool operator==(const EdgeFilterPredicate& a, const EdgeFilterPredicate& b) {
    return a.kind == b.kind;
  }
};

struct RelEdgeFilter {
  EdgeFilterPredicate predicate;
  EdgeAnchor anchor = EdgeAnchor::Source;
  bool operator==(const RelEdgeFilter&) const = default;
};

// The value side of one entry {key: ...} of a pattern property map.
struct PropertyMatcher {
  struct Equals { Value value; bool operator==(const Equals&) const = default; };
  struct EqualsParam { std::string name; bool operator==(const EqualsParam&) const = default; };
  struct EqualsVar { std::string name; bool operator==(const EqualsVar&) const = default; };
  struct EqualsNodeProp { std::string var; std::string prop;
    bool operator==(const EqualsNodeProp&) const = default; };
  struct EqualsExpr { Expression expr; bool operator==(const EqualsExpr&) const = default; };
  struct In { MembershipSet values; bool operator==(const In&) const = default; };
  struct GreaterThan { Value value; bool operator==(const GreaterThan&) const = default; };
  struct GreaterOrEqual { Value value; bool operator==(const GreaterOrEqual&) const = default; };
  struct LessThan { Value value; bool operator==(const LessThan&) const = default; };
  struct LessOrEqual { Value value; bool operator==(const LessOrEqual&) const = default; };
  struct Range { Value lower; bool lower_inclusive = true; Value upper; bool upper_inclusive = true;
    bool operator==(const Range&) const = default; };
  struct StartsWith { std::string text; bool operator==(const StartsWith&) const = default; };
  struct Contains { std::string text; bool operator==(const Contains&) const = default; };
  struct EndsWith { std::string text; bool operator==(const EndsWith&) const = default; };

  using Kind = std::variant<Equals, EqualsParam, EqualsVar, EqualsNodeProp, EqualsExpr, In,
                            GreaterThan, GreaterOrEqual, LessThan, LessOrEqual, Range, StartsWith,
                            Contains, EndsWith>;
  Kind kind;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, PropertyMatcher>>>
  PropertyMatcher(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT

  template <class T> const T* as() const noexcept { return std::get_if<T>(&kind); }
  friend bool operator==(const PropertyMatcher& a, const PropertyMatcher& b) {
    return a.kind == b.kind;
  }
};

// Keys are unique; ordered so that printing and comparing never depend on hash order.
using PropertyMatcherMap = std::map<std::string, PropertyMatcher>;

struct NodePattern {
  std::optional<std::string> variable;
  std::optional<std::string> node_type;
  std::vector<std::string> extra_labels;
  std::optional<std::vector<std::string>> alt_labels;
  std::optional<PropertyMatcherMap> properties;
  std::vector<ParamLabel> label_params;
  bool operator==(const NodePattern&) const = default;
};

struct VarLength {
  std::uint64_t min = 1;
  std::uint64_t max = 1;
  bool operator==(const VarLength&) const = default;
};

// A number the parser gives each relationship of a matched pattern, unique within the statement
// (subqueries included); 0 on a relationship built elsewhere. What a pattern leaves unnamed (the
// path of an anonymous variable-length relationship, the fixed-length part of the pattern) is
// bound under a name made from it, so that two patterns of one statement never meet in a row
// under one internal name. It is bookkeeping, not meaning: it takes no part in equality and is
// left out of the debug text, so two copies of one expression still compare and print alike.
struct ElementSerial {
  std::uint64_t value = 0;
  bool operator==(const ElementSerial&) const noexcept { return true; }
};

struct EdgePattern {
  std::optional<std::string> variable;
  std::optional<std::string> connection_type;
  std::optional<std::vector<std::string>> connection_types;
  Direction direction = Direction::Both;
  std::optional<PropertyMatcherMap> properties;
  std::optional<VarLength> var_length;
  bool var_length_max_written = false;
  bool needs_path_info = true;
  // Every relationship of the pattern's types ends at a node of the target's label, so a node
  // reached over one needs no label test; a walk of no step reaches its source over none and
  // keeps the test.
  bool skip_target_type_check = false;
  std::optional<RelEdgeFilter> edge_filter;
  std::vector<ParamLabel> type_params;
  ElementSerial serial;
  bool operator==(const EdgePattern&) const = default;
};

struct PatternElement {
  std::variant<NodePattern, EdgePattern> kind;
  bool is_node() const noexcept { return kind.index() == 0; }
  const NodePattern* node() const noexcept { return std::get_if<NodePattern>(&kind); }
  const EdgePattern* edge() const noexcept { return std::get_if<EdgePattern>(&kind); }
  NodePattern* node() noexcept { return std::get_if<NodePattern>(&kind); }
  EdgePattern* edge() noexcept { return std::get_if<EdgePattern>(&kind); }
  bool operator==(const PatternElement&) const = default;
};

struct Pattern {
  std::vector<PatternElement> elements;  // node, (edge, node)*
  bool operator==(const Pattern&) const = default;
};

struct PathAssignment {
  std::string variable;
  std::uint64_t pattern_index = 0;
  bool is_shortest_path = false;
  bool all_shortest = false;
  bool operator==(const PathAssignment&) const = default;
};

// ---- clause payloads --------------------------------------------------------------------------

struct WhereClause {
  Predicate predicate;
  bool operator==(const WhereClause&) const = default;
};

struct DistinctNodeHint {
  std::string var;
  bool aggregate_only = false;
  bool operator==(const DistinctNodeHint&) const = default;
};

// A conjunct of the WHERE that filters a MATCH's rows (the WHERE after it, or an OPTIONAL
// MATCH's own), checked on the partial rows as soon as the clause's patterns, in the order they
// are matched, bind every variable of the clause it reads. The WHERE itself still judges the
// complete rows; the check only drops early the rows it would drop, so it keeps the WHERE's
// errors: an evaluation error keeps the row, and a row is dropped only where no conjunct the
// WHERE evaluates before the decision can fail.
struct EarlyCheck {
  Predicate predicate;
  // The variables of the clause's patterns it reads, sorted.
  std::vector<std::string> reads;
  // A false value drops the row (no conjunct before it can fail).
  bool drop_on_false = false;
  // A null value drops the row (no other conjunct can fail).
  bool drop_on_null = false;
  // Evaluating it can fail.
  bool may_fail = true;
  // The names the WHERE's other conjuncts read (sorted), where none of them calls a volatile
  // function: a row the check keeps only for the errors those may raise is then met once per
  // distinct binding of them. Unset where that is not known.
  std::optional<std::vector<std::string>> others_read;
  bool operator==(const EarlyCheck&) const = default;
};

struct MatchClause {
  std::vector<Pattern> patterns;
  std::vector<PathAssignment> path_assignments;
  std::optional<std::uint64_t> limit_hint;
  std::optional<DistinctNodeHint> distinct_node_hint;
  // The first MATCH of MATCH [WHERE] RETURN|WITH DISTINCT ... [SKIP s] LIMIT n: the rows needed
  // hold s + n distinct projections, so the match may be run over growing prefixes until they do.
  std::optional<std::uint64_t> distinct_limit_hint;
  // The first MATCH of MATCH [WHERE] WITH DISTINCT <these node variables>: a match whose
  // bindings of them repeat an earlier row's is dropped, and the walk below the last of them
  // stops at the first match it completes.
  std::vector<std::string> first_match_keys;
  std::optional<WhereClause> where_clause;
  std::vector<std::pair<std::string, std::uint32_t>> node_anchors;
  // The WHERE after this MATCH may filter the rows of its first pattern before the other
  // patterns are joined to them, when it reads only what that pattern binds (checked again
  // where the clause runs, against the patterns as they are then ordered).
  bool where_on_first_pattern = false;
  // The WHERE's conjuncts checked before the last pattern is matched.
  std::vector<EarlyCheck> early_checks;
  // The one pattern as written, where the planner walks it from its far end (which the rows
  // bind) while the order of its matches can show: each row's matches are then given in the
  // order the written walk finds them.
  std::optional<Pattern> written_walk;
  bool operator==(const MatchClause&) const = default;
};

struct ReturnItem {
  Expression expression;
  std::optional<std::string> alias;
  bool operator==(const ReturnItem&) const = default;
};

struct ReturnClause {
  std::vector<ReturnItem> items;
  bool distinct = false;
  std::optional<Predicate> having;
  bool lazy_eligible = false;
  std::optional<std::uint64_t> group_limit_hint;
  // Set on the projection of a WITH in a statement that writes nothing, where nothing after it
  // lists the row's names (`*`) or hands the row to a CALL { }: a grouping key that is a bare
  // variable every row binds as a node reaches the next clause as that node's binding alone
  // (the WITH passes the bindings on), with no value of the node built.
  bool key_nodes_bound = false;
  bool operator==(const ReturnClause&) const = default;
};

struct WithClause {
  std::vector<ReturnItem> items;
  bool distinct = false;
  std::optional<WhereClause> where_clause;
  std::optional<std::uint64_t> group_limit_hint;
  bool operator==(const WithClause&) const = default;
};

struct OrderByClause {
  std::vector<OrderItem> items;
  bool operator==(const OrderByClause&) const = default;
};

struct SkipClause {
  Expression count;
  bool operator==(const SkipClause&) const = default;
};

struct LimitClause {
  Expression count;
  bool operator==(const LimitClause&) const = default;
};

struct UnwindClause {
  Expression expression;
  std::string alias;
  bool consume_source = false;
  bool operator==(const UnwindClause&) const = default;
};

struct LoadCsvClause {
  bool with_headers = false;
  Expression source;
  std::string variable;
  std::optional<std::uint8_t> field_terminator;
  bool operator==(const LoadCsvClause&) const = default;
};

struct UnionClause {
  bool all = false;
  Box<CypherQuery> query;
  UnionKind kind = UnionKind::Union;
  bool operator==(const UnionClause&) const;
};

struct PropertyEntry {
  std::string key;
  Expression value;
  bool operator==(const PropertyEntry&) const = default;
};

struct CreateNodePattern {
  std::optional<std::string> variable;
  std::optional<std::string> label;
  std::vector<std::string> extra_labels;
  std::vector<PropertyEntry> properties;
  std::vector<ParamLabel> label_params;
  bool operator==(const CreateNodePattern&) const = default;
};

struct CreateEdgePattern {
  std::optional<std::string> variable;
  std::string connection_type;
  CreateDirection direction = CreateDirection::Outgoing;
  std::vector<PropertyEntry> properties;
  std::optional<std::string> type_param;
  bool operator==(const CreateEdgePattern&) const = default;
};

struct CreateElement {
  std::variant<CreateNodePattern, CreateEdgePattern> kind;
  bool operator==(const CreateElement&) const = default;
};

struct CreatePattern {
  std::vector<CreateElement> elements;
  bool operator==(const CreatePattern&) const = default;
};

struct CreateClause {
  std::vector<CreatePattern> patterns;
  bool operator==(const CreateClause&) const = default;
};

struct SetPathStep {
  struct Index { Expression index; bool operator==(const Index&) const = default; };
  struct Field { std::string name; bool operator==(const Field&) const = default; };
  std::variant<Index, Field> kind;
  bool operator==(const SetPathStep&) const = default;
};

struct SetItem {
  struct Property { std::string variable; std::string property; std::vector<SetPathStep> path;
    Expression expression; bool operator==(const Property&) const = default; };
  struct Label { std::string variable; std::string label; std::optional<std::string> label_param;
    bool operator==(const Label&) const = default; };
  struct Map { std::string variable; Expression expression; bool replace = false;
    bool operator==(const Map&) const = default; };
  std::variant<Property, Label, Map> kind;
  bool operator==(const SetItem&) const = default;
};

struct SetClause {
  std::vector<SetItem> items;
  bool operator==(const SetClause&) const = default;
};

struct DeleteClause {
  bool detach = false;
  std::vector<Expression> expressions;
  bool operator==(const DeleteClause&) const = default;
};

struct RemoveItem {
  struct Label { std::string variable; std::string label; std::optional<std::string> label_param;
    bool operator==(const Label&) const = default; };
  struct Property { std::string variable; std::string property;
    bool operator==(const Property&) const = default; };
  std::variant<Label, Property> kind;
  bool operator==(const RemoveItem&) const = default;
};

struct RemoveClause {
  std::vector<RemoveItem> items;
  bool operator==(const RemoveClause&) const = default;
};

struct MergeClause {
  CreatePattern pattern;
  std::optional<std::vector<SetItem>> on_create;
  std::optional<std::vector<SetItem>> on_match;
  bool operator==(const MergeClause&) const = default;
};

struct YieldItem {
  std::string name;
  std::optional<std::string> alias;
  bool operator==(const YieldItem&) const = default;
};

struct CallParameter {
  std::string name;
  Expression value;
  bool operator==(const CallParameter&) const = default;
};

struct CallClause {
  std::string procedure_name;
  std::vector<CallParameter> parameters;
  std::vector<YieldItem> yield_items;
  bool operator==(const CallClause&) const = default;
};

// ---- schema commands --------------------------------------------------------------------------

struct IndexTarget {
  struct Node { std::optional<std::string> variable; std::string label;
    bool operator==(const Node&) const = default; };
  struct Relationship { std::optional<std::string> variable; std::string rel_type;
    bool operator==(const Relationship&) const = default; };
  std::variant<Node, Relationship> kind;
  bool operator==(const IndexTarget&) const = default;
};

struct CreateIndex {
  std::optional<std::string> name;
  IndexType index_type = IndexType::Unspecified;
  bool if_not_exists = false;
  IndexTarget target;
  std::vector<std::string> properties;
  bool has_options = false;
  bool operator==(const CreateIndex&) const = default;
};

struct IndexSelector {
  struct Name { std::string name; bool operator==(const Name&) const = default; };
  struct Descriptor { IndexTarget target; std::vector<std::string> properties;
    bool operator==(const Descriptor&) const = default; };
  std::variant<Name, Descriptor> kind;
  bool operator==(const IndexSelector&) const = default;
};

struct DropIndex {
  IndexSelector selector;
  bool if_exists = false;
  bool operator==(const DropIndex&) const = default;
};

struct ConstraintRequirement {
  struct Unique { bool operator==(const Unique&) const = default; };
  struct Key { bool operator==(const Key&) const = default; };
  struct PropertyType { std::string type; bool operator==(const PropertyType&) const = default; };
  struct NotNull { bool operator==(const NotNull&) const = default; };
  std::variant<Unique, Key, PropertyType, NotNull> kind;
  bool operator==(const ConstraintRequirement&) const = default;
};

struct CreateConstraint {
  std::optional<std::string> name;
  bool if_not_exists = false;
  IndexTarget target;
  std::vector<std::string> properties;
  ConstraintRequirement requirement;
  bool operator==(const CreateConstraint&) const = default;
};

struct ConstraintCommand {
  struct Create { CreateConstraint constraint; bool operator==(const Create&) const = default; };
  struct Drop { std::string name; bool if_exists = false; bool operator==(const Drop&) const = default; };
  struct Show { bool operator==(const Show&) const = default; };
  std::variant<Create, Drop, Show> kind;
  bool operator==(const ConstraintCommand&) const = default;
};

struct SchemaCommand {
  struct ShowOntology { bool operator==(const ShowOntology&) const = default; };
  struct CreateIndexCmd { CreateIndex index; bool operator==(const CreateIndexCmd&) const = default; };
  struct UnsupportedIndexType { IndexType index_type = IndexType::Unspecified;
    std::optional<std::string> name; bool operator==(const UnsupportedIndexType&) const = default; };
  struct DropIndexCmd { DropIndex drop; bool operator==(const DropIndexCmd&) const = default; };
  struct ShowIndexes { bool operator==(const ShowIndexes&) const = default; };
  struct ShowProcedures { std::vector<YieldItem> yield_items;
    bool operator==(const ShowProcedures&) const = default; };
  struct ShowFunctions { std::vector<YieldItem> yield_items;
    bool operator==(const ShowFunctions&) const = default; };
  struct Constraint { ConstraintCommand command; bool operator==(const Constraint&) const = default; };
  std::variant<ShowOntology, CreateIndexCmd, UnsupportedIndexType, DropIndexCmd, ShowIndexes,
               ShowProcedures, ShowFunctions, Constraint> kind;
  bool operator==(const SchemaCommand&) const = default;
};

struct SubqueryImport {
  struct Legacy { std::vector<std::string> names; bool operator==(const Legacy&) const = default; };
  struct Named { std::vector<std::string> names; bool operator==(const Named&) const = default; };
  struct All { bool operator==(const All&) const = default; };
  struct Empty { bool operator==(const Empty&) const = default; };
  std::variant<Legacy, Named, All, Empty> kind;
  bool operator==(const SubqueryImport&) const = default;
};

// ---- planner records carried by fused clauses ---------------------------------------------------

struct FusedSortKey {
  std::optional<std::uint64_t> return_item;
  Expression expression;
  bool ascending = true;
  bool nulls_last = true;
  bool operator==(const FusedSortKey&) const = default;
};

struct AggregateTopK {
  std::uint64_t limit = 0;
  bool descending = false;
  bool operator==(const AggregateTopK&) const = default;
};

// (RETURN item index, descending, limit)
struct ItemTopK {
  std::uint64_t item_index = 0;
  bool descending = false;
  std::uint64_t limit = 0;
  // The item the ORDER BY ranks by next, when it is a grouping key, and in which direction.
  std::optional<std::uint64_t> then_item;
  bool then_descending = false;
  bool operator==(const ItemTopK&) const = default;
};

// ---- clauses ----------------------------------------------------------------------------------

struct Clause {
  struct Match { MatchClause clause; bool operator==(const Match&) const = default; };
  struct OptionalMatch { MatchClause clause; bool operator==(const OptionalMatch&) const = default; };
  struct Where { WhereClause clause; bool operator==(const Where&) const = default; };
  struct Filter { WhereClause clause; bool operator==(const Filter&) const = default; };
  struct Return { ReturnClause clause; bool operator==(const Return&) const = default; };
  struct Finish { bool operator==(const Finish&) const = default; };
  struct With { WithClause clause; bool operator==(const With&) const = default; };
  struct OrderBy { OrderByClause clause; bool operator==(const OrderBy&) const = default; };
  struct Skip { SkipClause clause; bool operator==(const Skip&) const = default; };
  struct Limit { LimitClause clause; bool operator==(const Limit&) const = default; };
  struct Unwind { UnwindClause clause; bool operator==(const Unwind&) const = default; };
  struct LoadCsv { LoadCsvClause clause; bool operator==(const LoadCsv&) const = default; };
  struct Union { UnionClause clause; bool operator==(const Union&) const = default; };
  struct Create { CreateClause clause; bool operator==(const Create&) const = default; };
  struct Set { SetClause clause; bool operator==(const Set&) const = default; };
  struct Delete { DeleteClause clause; bool operator==(const Delete&) const = default; };
  struct Remove { RemoveClause clause; bool operator==(const Remove&) const = default; };
  struct Merge { MergeClause clause; bool operator==(const Merge&) const = default; };
  struct Foreach { std::string variable; Expression list; std::vector<Clause> body;
    bool operator==(const Foreach&) const; };
  struct Call { CallClause clause; bool operator==(const Call&) const = default; };
  struct Schema { SchemaCommand command; bool operator==(const Schema&) const = default; };
  struct CallSubquery { SubqueryImport import; Box<CypherQuery> body;
    bool operator==(const CallSubquery&) const; };
  struct FusedOptionalMatchAggregate { MatchClause match_clause; WithClause with_clause;
    bool operator==(const FusedOptionalMatchAggregate&) const = default; };
  struct FusedVectorScoreTopK { ReturnClause return_clause; std::uint64_t score_item_index = 0;
    Expression score_call; bool descending = true; std::uint64_t limit = 0;
    bool non_null_only = false; bool operator==(const FusedVectorScoreTopK&) const = default; };
  struct FusedTextBm25TopK { ReturnClause return_clause; std::uint64_t score_item_index = 0;
    Expression score_call; std::vector<FusedSortKey> sort_keys; std::uint64_t limit = 0;
    bool operator==(const FusedTextBm25TopK&) const = default; };
  struct FusedMatchReturnAggregate { MatchClause match_clause; ReturnClause return_clause;
    std::optional<ItemTopK> top_k; std::optional<ItemTopK> candidate_emit;
    bool distinct_count = false;
    // count(*) of a chain with a variable-length hop, walked without rows (the match clause
    // carries the WHERE whose operands each test one node).
    bool chain_walk = false;
    bool operator==(const FusedMatchReturnAggregate&) const = default; };
  struct FusedMatchWithAggregate { MatchClause match_clause; WithClause with_clause;
    std::optional<MatchClause> secondary_match; std::optional<AggregateTopK> top_k;
    bool distinct_count = false;
    // WITH <an end node of a chain with a variable-length hop>, count(*): the chain's matches
    // counted per end node by a walk that binds no rows (the match clause carries the WHERE).
    bool chain_walk = false;
    // A key item that is the grouping node itself may reach the rows as the node's binding
    // alone: nothing after the WITH lists the row's names (`*`) or hands the row to a CALL { }.
    bool key_node_bound = false;
    bool operator==(const FusedMatchWithAggregate&) const = default; };
  // `row_weight`, when set, is how many alike rows each incoming row stands for (an integer).
  struct FusedOrderByTopK { ReturnClause return_clause; std::vector<FusedSortKey> sort_keys;
    std::uint64_t limit = 0; std::optional<Expression> row_weight;
    bool operator==(const FusedOrderByTopK&) const = default; };
  struct FusedCountAll { std::string alias; bool operator==(const FusedCountAll&) const = default; };
  struct FusedCountAllEdges { std::string alias;
    bool operator==(const FusedCountAllEdges&) const = default; };
  struct FusedCountByType { std::string type_alias; std::string count_alias;
    bool type_as_list = false; bool operator==(const FusedCountByType&) const = default; };
  struct FusedCountEdgesByType { std::string type_alias; std::string count_alias;
    bool operator==(const FusedCountEdgesByType&) const = default; };
  struct FusedCountTypedNode { std::string node_type; std::string alias;
    bool operator==(const FusedCountTypedNode&) const = default; };
  struct FusedCountLabelUnion { std::vector<std::string> labels; std::string alias;
    bool operator==(const FusedCountLabelUnion&) const = default; };
  struct FusedCountTypedEdge { std::string edge_type; std::string alias; bool undirected = false;
    bool operator==(const FusedCountTypedEdge&) const = default; };
  struct FusedCountAnchoredEdges { std::uint32_t anchor_idx = 0;
    CreateDirection anchor_direction = CreateDirection::Outgoing;
    std::optional<std::vector<std::string>> edge_types; std::string alias;
    // Further nodes holding the anchor's id (ids may repeat across types), in node order; the
    // count adds theirs.
    std::vector<std::uint32_t> extra_anchors;
    bool operator==(const FusedCountAnchoredEdges&) const = default; };
  // A WHERE condition of a counted hop comparing a property of the start with one of the far end:
  // start.start_property op far.far_property, op one of = <> < <= > >=.
  struct HopEndComparison { std::string start_property; ComparisonOp op = ComparisonOp::Equals;
    std::string far_property; bool operator==(const HopEndComparison&) const = default; };
  // MATCH (a:L {...})-[:T]-(b:M {...}) RETURN count(*): one hop of one type between two labelled
  // nodes that carry conditions which read no row, and comparisons of their properties across
  // the hop that every counted match passes.
  struct FusedCountFilteredHop { Pattern pattern; std::string alias;
    std::vector<HopEndComparison> compared;
    bool operator==(const FusedCountFilteredHop&) const = default; };
  // `leads_with`: it stands for MATCH and an aggregating WITH, and a WITH of its output names
  // follows (the statement goes on); otherwise for MATCH and RETURN.
  struct FusedNodeScanAggregate { MatchClause match_clause; std::optional<Predicate> where_predicate;
    ReturnClause return_clause; bool leads_with = false;
    bool operator==(const FusedNodeScanAggregate&) const = default; };
  struct FusedNodeScanTopK { MatchClause match_clause; std::optional<Predicate> where_predicate;
    ReturnClause return_clause; std::vector<FusedSortKey> sort_keys; std::uint64_t limit = 0;
    bool operator==(const FusedNodeScanTopK&) const = default; };
  struct SpatialJoin { std::string container_var; std::string probe_var;
    std::string container_type; std::string probe_type; ProbeKind probe_kind = ProbeKind::Location;
    std::optional<Predicate> remainder; bool operator==(const SpatialJoin&) const = default; };

  using Kind = std::variant<Match, OptionalMatch, Where, Filter, Return, Finish, With, OrderBy,
                            Skip, Limit, Unwind, LoadCsv, Union, Create, Set, Delete, Remove,
                            Merge, Foreach, Call, Schema, CallSubquery,
                            FusedOptionalMatchAggregate, FusedVectorScoreTopK, FusedTextBm25TopK,
                            FusedMatchReturnAggregate, FusedMatchWithAggregate, FusedOrderByTopK,
                            FusedCountAll, FusedCountAllEdges, FusedCountByType,
                            FusedCountEdgesByType, FusedCountTypedNode, FusedCountLabelUnion,
                            FusedCountTypedEdge, FusedCountAnchoredEdges, FusedNodeScanAggregate,
                            FusedNodeScanTopK, SpatialJoin, FusedCountFilteredHop>;
  Kind kind;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Clause>>>
  Clause(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT

  template <class T> bool is() const noexcept { return std::holds_alternative<T>(kind); }
  template <class T> const T* as() const noexcept { return std::get_if<T>(&kind); }
  template <class T> T* as() noexcept { return std::get_if<T>(&kind); }

  friend bool operator==(const Clause& a, const Clause& b) { return a.kind == b.kind; }
};

struct CypherQuery {
  std::vector<Clause> clauses;
  bool explain = false;
  bool profile = false;
  OutputFormat output_format = OutputFormat::Default;
  std::vector<std::string> optimizer_tags;
  bool operator==(const CypherQuery&) const = default;
};

// The kind name of a clause ("Match", "FusedCountAll", ...).
std::string_view clause_kind_name(const Clause& c) noexcept;

}  // namespace tovlex::cypher
