// Small node readers other subsystems use over a whole backend: label texts for search hits,
// the numeric values of one property across nodes, the endpoint rows of relationship hits and
// cached type names. All take the disk graph's pin guard where they hold views.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex {

// "{type} id={id}", or "?" for a missing node.
std::string node_label_text(const GraphBackend& b, const StringInterner& interner, std::uint32_t i);

// The numeric values of property `name` over `indices`, missing nodes and non-numeric values
// skipped.
class NumericPropertyValues {
 public:
  NumericPropertyValues(const GraphBackend& b, std::span<const std::uint32_t> indices,
                        std::string_view name);
  std::optional<double> next();

 private:
  const GraphBackend* backend_;
  std::span<const std::uint32_t> indices_;
  std::size_t pos_ = 0;
  NumericPropertyReader reader_;
  PinGuard pin_;
};

struct RelationshipHit {
  std::string text;
  std::uint64_t value = 0;
  std::uint32_t edge = 0;
};

struct RelationshipHitRow {
  std::string text;
  std::string source_type;
  Value source_id;
  std::string target_type;
  Value target_id;
  std::optional<Value> property;
  std::uint64_t value = 0;
};

// One row per hit whose edge and both endpoints exist; the property named by the hit's text when
// `names` holds it.
class RelationshipHitRows {
 public:
  RelationshipHitRows(const GraphBackend& b, const StringInterner& interner,
                      std::span<const RelationshipHit> hits, const std::set<std::string>& names);
  std::optional<RelationshipHitRow> next();

 private:
  const GraphBackend* backend_;
  const StringInterner* interner_;
  std::span<const RelationshipHit> hits_;
  const std::set<std::string>* names_;
  std::size_t pos_ = 0;
  PinGuard pin_;
};

// The node's type name through a caller-owned cache of resolved keys.
std::optional<std::string> node_type_name_cached(
    const GraphBackend& b, const StringInterner& interner, std::uint32_t i,
    absl::flat_hash_map<InternedKey, std::string, InternedKeyHash>& cache);

}  // namespace tovlex
