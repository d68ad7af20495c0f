// The check after a batch that changed a graph without the per-write constraint checks: the
// replay of write-ahead-log frames and the normalisation of legacy endpoint references while a
// graph file loads. The caller snapshots the violations present before and after the batch; the
// batch passes unless it introduced one. Violations that were already there are tolerated, so
// a graph saved with violations still opens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex::cypher {

// A key of a UNIQUE or NODE KEY constraint: (node type, the constraint's properties, the key's
// values in property order).
struct DuplicateKey {
  std::string node_type;
  std::vector<std::string> properties;
  std::vector<Value> values;
  friend bool operator<(const DuplicateKey& a, const DuplicateKey& b);
  friend bool operator==(const DuplicateKey& a, const DuplicateKey& b);
};

// The nodes holding one key, with their number.
struct KeyHolders {
  std::set<std::uint64_t> nodes;
  std::uint64_t count = 0;
};

enum class ViolationEntity : std::uint8_t { Node, Relationship };

// NOT NULL (`required`) or PROPERTY TYPE with its declared type.
struct ViolationKind {
  bool required = true;
  PropertyType type = PropertyType::Boolean;
  friend bool operator==(const ViolationKind& a, const ViolationKind& b) {
    return a.required == b.required && (a.required || a.type == b.type);
  }
};

struct PropertyViolation {
  std::string type_name;
  std::string property;
  std::uint64_t element = 0;
  std::uint8_t element_tag = 0;
  Value value;
  ViolationEntity entity = ViolationEntity::Node;
  ViolationKind kind;
  friend bool operator<(const PropertyViolation& a, const PropertyViolation& b);
};

struct ViolationSnapshot {
  std::map<DuplicateKey, KeyHolders> duplicate_keys;
  std::vector<PropertyViolation> property_violations;
};

// "Required", or "Typed(INTEGER)".
std::string violation_kind_text(const ViolationKind& kind);

// None when `after` holds no violation that `before` lacks, else the message of the first new
// one ("{context} introduces a ..."). `context` names the batch: "WAL replay", "legacy
// endpoint-reference normalization".
std::optional<std::string> verify_constraints_after_batch(const ViolationSnapshot& before,
                                                          const ViolationSnapshot& after,
                                                          std::string_view context);

}  // namespace tovlex::cypher
