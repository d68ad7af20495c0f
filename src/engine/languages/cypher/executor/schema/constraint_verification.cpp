#include "engine/languages/cypher/executor/schema/constraint_verification.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/datatypes/value_text.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"

namespace tovlex::cypher {

namespace {

bool values_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

std::string key_values_text(const std::vector<Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_display_string(out, values[i]);
  }
  out += "]";
  return out;
}

bool same_violation(const PropertyViolation& a, const PropertyViolation& b) {
  return a.entity == b.entity && a.element_tag == b.element_tag && a.element == b.element &&
         a.type_name == b.type_name && a.property == b.property && a.kind == b.kind &&
         a.value == b.value;
}

}  // namespace

bool operator<(const DuplicateKey& a, const DuplicateKey& b) {
  return std::tie(a.node_type, a.properties, a.values) <
         std::tie(b.node_type, b.properties, b.values);
}

bool operator==(const DuplicateKey& a, const DuplicateKey& b) {
  return a.node_type == b.node_type && a.properties == b.properties &&
         values_equal(a.values, b.values);
}

bool operator<(const PropertyViolation& a, const PropertyViolation& b) {
  return std::tie(a.entity, a.type_name, a.property, a.element_tag, a.element) <
         std::tie(b.entity, b.type_name, b.property, b.element_tag, b.element);
}

std::string violation_kind_text(const ViolationKind& kind) {
  if (kind.required) return "Required";
  return fmt::format("Typed({})", property_type_display(kind.type));
}

std::optional<std::string> verify_constraints_after_batch(const ViolationSnapshot& before,
                                                          const ViolationSnapshot& after,
                                                          std::string_view context) {
  for (const auto& [key, holders] : after.duplicate_keys) {
    if (holders.count < 2) continue;
    auto it = std::find_if(before.duplicate_keys.begin(), before.duplicate_keys.end(),
                           [&](const auto& entry) { return entry.first == key; });
    const bool tolerated =
        it != before.duplicate_keys.end() && it->second.count >= holders.count &&
        std::includes(it->second.nodes.begin(), it->second.nodes.end(), holders.nodes.begin(),
                      holders.nodes.end());
    if (tolerated) continue;
    return fmt::format("{} introduces a UNIQUE/NODE KEY violation on {}({}): {}", context,
                       key.node_type, fmt::join(key.properties, ", "),
                       key_values_text(key.values));
  }
  for (const PropertyViolation& found : after.property_violations) {
    const bool tolerated =
        std::any_of(before.property_violations.begin(), before.property_violations.end(),
                    [&](const PropertyViolation& old) { return same_violation(old, found); });
    if (tolerated) continue;
    return fmt::format("{} introduces a {} constraint violation on {}.{} at {} {}", context,
                       violation_kind_text(found.kind), found.type_name, found.property,
                       found.entity == ViolationEntity::Node ? "node" : "relationship",
                       found.element);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
