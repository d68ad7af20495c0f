// How many elements of a match's patterns name each variable, kept as pieces are taken out.
#pragma once

#include <cstddef>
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

}  // namespace tovlex::cypher
