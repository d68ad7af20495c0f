// The edge pass behind an ontology relationship declaration's property checks: its
// required_properties (a property absent or Null fails) and its property_types (a present,
// non-Null value of the wrong kind fails). One finding per failing edge of the relationship type,
// in ascending edge index, with every property the edge fails and whether the check's exempt
// classes cover the edge's source node. The same findings on every storage backend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/records/ontology_records.h"
#include "engine/formats/records/text_map.h"

namespace tovlex {

class DirGraph;

// The ontology's check names by code, which are also the keys of a declaration's exempt map:
// "domain", "range", "required", "required_properties", "property_types", "cardinality",
// "inverse", "symmetric". None past the last code.
std::optional<std::string_view> ontology_check_name(std::uint8_t code) noexcept;
inline constexpr std::uint8_t kRequiredPropertiesCheck = 3;
inline constexpr std::uint8_t kPropertyTypesCheck = 4;

struct EdgePropertyFinding {
  std::vector<std::string> failed_properties;  // in test order, never empty
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  bool exempt = false;
  friend bool operator==(const EdgePropertyFinding&, const EdgePropertyFinding&) = default;
};

// Check kRequiredPropertiesCheck tests the declaration's required_properties (repeats dropped,
// first kept, list order); every other code tests its property_types in bytewise name order.
std::vector<EdgePropertyFinding> rule_edge_scan(const DirGraph& g, std::string_view relationship_type,
                                                const RelationshipDecl& decl, std::uint8_t check);

// The exempt classes of a check expanded: each listed class, then every class the ontology
// declares beneath it (through is_a, at any depth, in the ontology's class order), list by list.
// Without an ontology a class expands to itself alone.
class ExemptClassExpansion {
 public:
  ExemptClassExpansion(const TextList& classes, const OntologyStore* ontology)
      : classes_(classes), ontology_(ontology) {}
  std::optional<std::string> next();

 private:
  const TextList& classes_;
  const OntologyStore* ontology_;
  std::size_t next_class_ = 0;
  std::vector<std::string> pending_;  // the current class's expansion, drained from the back
};

}  // namespace tovlex
