// A condition judged row by row often has parts that read only one node of the row:
// `(b.level + b.age) = 76` answers alike for every row that binds b to the same node. In a
// read-only statement such a part's answers are remembered per node, so a node met by thousands
// of rows has its properties read once.
//
// So does a part of another kind that calls nothing whose answer may change between calls (a
// COUNT { } or EXISTS { } from one node, a function of its properties) on rows that bind exactly
// one of the names it reads, as a node alone (steady_parts.h); other rows judge it, and so does
// every row under a work budget, where each judgement counts.
//
// The condition is still judged as written, in the same order: AND, OR and XOR decide their
// parts left to right and stop where the plain evaluation stops, and a remembered part is looked
// up exactly where it would have been evaluated. Only answers are remembered: a part that fails
// on a node fails again on the next row that binds it, as it would without the memo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// The parts of one condition that read a single node variable, with their answers so far. One
// memo serves one loop (one thread); it holds pointers into the condition it was made for.
class NodeCheckMemo {
 public:
  // Plans the memo for `where` as `exec` judges it; inactive in a statement that writes, and
  // where no part of the condition qualifies.
  NodeCheckMemo(const CypherExecutor& exec, const Predicate& where);

  bool active() const noexcept { return !parts_.empty(); }

  // exec.evaluate_predicate(where, row), with the remembered parts looked up.
  Truth judge(const CypherExecutor& exec, const Predicate& where, const ResultRow& row);

  // The most answers one part keeps; later nodes are judged without being remembered.
  static constexpr std::size_t kMaxAnswers = std::size_t{1} << 20;
  // A part whose first this many judgements met a remembered node less than once in four stops
  // remembering: rows that bind each node once (a scan) would only pay for the map.
  static constexpr std::size_t kTrialJudgements = 4096;
  // A part of another kind whose first this many rows bound none of its names alone as a node
  // stops remembering: the look-up of the row's names would only be paid again.
  static constexpr std::size_t kTrialMisses = 64;

 private:
  struct Part {
    const Predicate* predicate = nullptr;
    std::string variable;
    // A part of another kind: the names it reads, the position among them of the one the answers
    // are kept by (npos before the first), and the rows in a row that bound none of them alone.
    std::vector<std::string> names;
    std::size_t by_name = std::string::npos;
    std::size_t misses = 0;
    std::size_t hint = 0;
    absl::flat_hash_map<std::uint32_t, std::uint8_t> answers;
    std::size_t judged = 0;
    std::size_t met_again = 0;
    bool remembering = true;
  };

  void plan(const Predicate& p, bool steady_parts);
  void stop_remembering(Part& part);
  tovlex::Truth decide(const CypherExecutor& exec, const Predicate& p, const ResultRow& row);
  tovlex::Truth decide_part(const CypherExecutor& exec, Part& part, const ResultRow& row);
  Part* part_of(const Predicate& p) noexcept;

  std::vector<Part> parts_;
  // Whether some AND, OR or XOR above a part has to be walked (else the whole condition is a part).
  bool walks_ = false;
  // Parts still remembering; none left, the condition is evaluated as it is.
  std::size_t remembering_ = 0;
};

}  // namespace tovlex::cypher
