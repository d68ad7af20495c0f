// Compiled per-node expressions and conditions of the fused node scans.
//
// A fused scan evaluates the same WHERE condition, group keys and aggregate arguments once for
// every scanned node. Instead of running the general evaluator over a binding row per node, each
// of them is compiled once per clause execution into a small tree (ScanExpr, ScanPredicate) whose
// leaves read the scanned node's fields through numbered property slots. Whatever the compiler
// does not handle stays in the tree as a Fallback leaf pointing at the uncompiled expression or
// condition; it is evaluated by the general evaluator against one reusable row in which only the
// scan variable's node binding changes from node to node.
//
// The compiled trees answer exactly what the general evaluator would for the same row: slot reads
// give the values of n.p (ids, titles, type names and `name` included), arithmetic and negation
// use the value operations of the evaluator, comparisons and string tests its three-valued rules.
// Failures are thrown as EngineError with the evaluator's messages.
//
// Slot reads are only compiled when the graph carries no spatial configurations (`columnar`);
// otherwise every tree is a single Fallback. The trees borrow the
// clause's expressions and live for one execution of the clause.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/number_cells.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/expression/property_access.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class DirGraph;
class NodeViewReader;
struct NodeScanContext;
}

namespace tovlex::cypher {

class CypherExecutor;

// The name a scan binds an anonymous node pattern under.
inline constexpr std::string_view kAnonymousScanVariable = "_n";

// Binary operator codes of ScanExpr::Binary, one per Expression kind.
enum class ScanBinaryOp : std::uint8_t { Add, Subtract, Multiply, Divide, Modulo, Concat };

// String operator codes of ScanPredicate::ColumnString: the comparison operators Equals to
// GreaterThanEq (column on the left, text on the right), then the three string tests.
enum class ScanStringOp : std::uint8_t {
  Equals, NotEquals, LessThan, LessThanEq, GreaterThan, GreaterThanEq, StartsWith, EndsWith,
  Contains
};

struct ScanExpr {
  enum class Kind : std::uint8_t { Constant, Column, Binary, Negate, Fallback };
  Kind kind = Kind::Fallback;
  Value constant;                      // Constant
  std::uint32_t slot = 0;              // Column
  ScanBinaryOp op = ScanBinaryOp::Add;  // Binary
  std::unique_ptr<ScanExpr> left;      // Binary, Negate (the operand)
  std::unique_ptr<ScanExpr> right;     // Binary
  const Expression* source = nullptr;  // Fallback
};

struct ScanPredicate {
  enum class Kind : std::uint8_t {
    And, Or, Xor, Not, Compare, ColumnString, IsNull, IsNotNull, InSet, Fallback
  };
  Kind kind = Kind::Fallback;
  std::unique_ptr<ScanPredicate> left;    // And, Or, Xor, Not (the operand)
  std::unique_ptr<ScanPredicate> right;   // And, Or, Xor
  ComparisonOp compare = ComparisonOp::Equals;  // Compare
  std::unique_ptr<ScanExpr> lhs;          // Compare, IsNull, IsNotNull, InSet
  std::unique_ptr<ScanExpr> rhs;          // Compare
  ScanStringOp string_op = ScanStringOp::Equals;  // ColumnString
  std::uint32_t slot = 0;                 // ColumnString
  Value text;                             // ColumnString: the literal as a String value
  const MembershipSet* values = nullptr;  // InSet
  const Predicate* source = nullptr;      // Fallback
};

// The compile context of one clause execution.
struct ScanCompiler {
  // Slot i reads the property named slots[i]; each name once, in order of first registration.
  std::vector<std::string> slots;
  std::string variable;
  bool columnar = false;
};

// Whether slot reads may be compiled for `graph`: no node type with a spatial configuration.
bool scan_columnar_allowed(const DirGraph& graph);

// The slot of `expr` when it reads a property of the scan variable (and slots are allowed).
std::optional<std::uint32_t> register_scan_slot(ScanCompiler& compiler, const Expression& expr);
ScanExpr compile_scan_expression(ScanCompiler& compiler, const Expression& expr);
ScanPredicate compile_scan_predicate(ScanCompiler& compiler, const Predicate& pred);

// Cheap trees hold no Fallback leaf (a connective of fallbacks is not cheap either).
bool scan_expression_is_cheap(const ScanExpr& expr) noexcept;
bool scan_predicate_is_cheap(const ScanPredicate& pred) noexcept;

// The per-scan (per-chunk) reading state: the slot names, what each means for the node type
// last seen, and that type's column store.
class ScanContext {
 public:
  explicit ScanContext(std::vector<std::string> slots);
  ~ScanContext();

  bool has_slots() const noexcept { return !slots_.empty(); }
  const std::vector<std::string>& slots() const noexcept { return slots_; }

  // The node `v` for reading: its record, and its type's column store and row when its
  // properties are columnar. Nothing for an index that holds no node. Resolves the slots for the
  // node's type when the type differs from the last one. On a disk graph a node whose record is
  // just its slot's row is read through a record of the context's own (valid until the next
  // fetch) instead of one materialised and pinned per node (NodeViewReader).
  std::optional<NodeView> fetch(const DirGraph& graph, std::uint32_t v);

  // The value of slot `slot` for `node` (fetched through this context).
  Value column_value(std::uint32_t slot, const NodeView& node) const;

 private:
  struct Source {
    ColumnSourceKind kind = ColumnSourceKind::Property;
    InternedKey key;
    // The key's column in `slots_store_`, and in its mapped part, looked up once per store.
    std::optional<std::uint16_t> column;
    const ColRef* mapped_column = nullptr;
    // A property whose cells are plain number arrays of the store (number_cells_of).
    std::optional<NumberCells> numbers;
  };
  void prepare_for_type(const DirGraph& graph, InternedKey type);
  void prepare_columns();

  std::vector<std::string> slots_;
  std::optional<InternedKey> type_;
  std::string type_name_;
  std::vector<Source> sources_;
  std::optional<InternedKey> store_type_;
  const ColumnStore* store_ = nullptr;
  // The store the sources' columns were looked up in.
  const ColumnStore* slots_store_ = nullptr;
  // On a disk graph (found at the first fetch) the nodes are read through a reader of the
  // context's own.
  bool backend_known_ = false;
  std::unique_ptr<NodeViewReader> disk_reader_;
};

// What one evaluation reads: the executor, the scan context, the fetched node (null when the
// index holds no node or nothing was fetched) and the row whose scan variable is bound to it.
struct ScanEvalInput {
  const CypherExecutor& exec;
  const ScanContext& context;
  const NodeView* node = nullptr;
  const ResultRow& row;
};

Value scan_eval_expression(const ScanExpr& expr, const ScanEvalInput& in);
// Three-valued: nullopt for unknown.
std::optional<bool> scan_eval_predicate(const ScanPredicate& pred, const ScanEvalInput& in);

// The node scan's context for a statement's own scan: its graph, parameters, deadline, cancel
// flag and whether it may run in the query pool; nothing bound.
tovlex::NodeScanContext statement_scan_context(const CypherExecutor& exec);

// The candidate nodes of a single node pattern, in scan order: its labels and inline property
// conditions through the graph's indexes and the node scan. Throws the scan's failure (deadline,
// cancel) as EngineError.
std::vector<std::uint32_t> fused_node_candidates(const CypherExecutor& exec,
                                                 const NodePattern& pattern);

}  // namespace tovlex::cypher
