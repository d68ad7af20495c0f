// How many elements of a match's patterns name each variable, kept as pieces are taken out; and
// the relationship types of the pieces taken.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Per name: the elements that mention it (their variable or what their property maps read),
// and those whose variable it is. Asking whether a name occurs outside a piece of the match
// then takes the piece's elements alone, not the whole match.
class MatchNameCounts {
 public:
  explicit MatchNameCounts(const std::vector<Pattern>& patterns);

  void add(const PatternElement& e);
  void remove(const PatternElement& e);
  // An element whose variable was given only now (it had none when it was added).
  void add_variable(const std::string& name);

  std::size_t mentions(const std::string& name) const;
  bool binds(const std::string& name) const;

 private:
  std::unordered_map<std::string, std::size_t> mentions_;
  std::unordered_map<std::string, std::size_t> variables_;
};

// The relationship types an edge may have; nothing when it may have any.
std::optional<std::set<std::string>> edge_types(const EdgePattern& e);

// The relationship types of the parts taken out of a match so far, gathered as they are taken.
class TypesTaken {
 public:
  void add(const std::vector<PatternElement>& elements);
  // Whether one of `types` (an edge's each, nothing for any type) may be one taken.
  bool may_meet(const std::vector<std::optional<std::set<std::string>>>& types) const;

 private:
  bool any_ = false;
  bool untyped_ = false;
  std::set<std::string> types_;
};

}  // namespace tovlex::cypher
