// Where the bindings of a match bound into a scratch row sit in it, so that the next match of the
// same names is written over them instead of the row being rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/same_text.h"

namespace tovlex::cypher {

// Where each binding of a match bound into a scratch row sits in it, so that the next match of
// the same names is written over them instead of the row being rebuilt.
struct ScratchPlaces {
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  // The place of the path of an anonymous variable-length relationship that the scratch row
  // leaves out (record's `without_anonymous_paths`).
  static constexpr std::size_t kLeftOut = static_cast<std::size_t>(-2);
  struct Place {
    enum class Kind : std::uint8_t { Node, Edge, Path } kind = Kind::Node;
    std::size_t at = kNowhere;
  };
  std::vector<Place> list;

  template <class T>
  static std::size_t position_of(const NamedBindings<T>& bindings, const std::string& name) {
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      if (bindings[i].name == name) return i;
    }
    return kNowhere;
  }

  // Where each binding of `match`, just bound into `scratch`, sits in it; false when some
  // binding could not be placed (then every match rebinds from the base row). With
  // `without_anonymous_paths` the scratch row was bound without the paths of anonymous
  // variable-length relationships (bind_match_into_row), and their places are kLeftOut.
  bool record(const ResultRow& scratch, const PatternMatch& match, bool without_anonymous_paths = false) {
    list.clear();
    for (const auto& [name, b] : match.bindings) {
      Place place;
      if (b.node_index()) {
        place.kind = Place::Kind::Node;
        place.at = position_of(scratch.nodes, name);
      } else if (b.edge() != nullptr) {
        place.kind = Place::Kind::Edge;
        place.at = position_of(scratch.edges, name);
      } else if (b.path() != nullptr) {
        place.kind = Place::Kind::Path;
        place.at = without_anonymous_paths && is_anonymous_path_name(name) ? kLeftOut
                                                                            : position_of(scratch.paths, name);
      }
      if (place.at == kNowhere) return false;
      list.push_back(place);
    }
    return true;
  }

  // Binds `match` into `scratch` over the places of the match recorded before it, as
  // bind_match_into_row would into a fresh copy of the base row: each name replaces the entry
  // already holding it. False, with nothing written, when the match's names or kinds differ.
  bool rebind(const CypherExecutor& exec, ResultRow& scratch, const PatternMatch& match) const {
    if (match.bindings.size() != list.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& [name, b] = match.bindings[i];
      const Place& place = list[i];
      const std::string* held = nullptr;
      switch (place.kind) {
        case Place::Kind::Node:
          if (!b.node_index()) return false;
          held = &scratch.nodes[place.at].name.str();
          break;
        case Place::Kind::Edge:
          if (b.edge() == nullptr) return false;
          held = &scratch.edges[place.at].name.str();
          break;
        case Place::Kind::Path:
          if (b.path() == nullptr) return false;
          if (place.at == kLeftOut) {
            if (!is_anonymous_path_name(name)) return false;
            continue;
          }
          held = &scratch.paths[place.at].name.str();
          break;
      }
      if (!same_text(*held, name)) return false;
    }
    const RelationshipIdentity* identity = exec.identity();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const MatchBinding& b = match.bindings[i].second;
      const Place& place = list[i];
      if (place.kind == Place::Kind::Node) {
        scratch.nodes[place.at].value = *b.node_index();
      } else if (place.kind == Place::Kind::Edge) {
        const auto* e = b.edge();
        scratch.edges[place.at].value = EdgeBinding{
            capture_relationship_incarnation(identity, e->edge), e->source, e->target, e->edge};
      } else if (place.at != kLeftOut) {
        const auto* p = b.path();
        scratch.paths[place.at].value = PathBinding{
            p->steps, capture_relationship_incarnations(identity, p->steps), p->hops, p->start, true};
      }
    }
    return true;
  }
};

}  // namespace tovlex::cypher
