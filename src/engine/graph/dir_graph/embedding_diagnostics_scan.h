// Which text properties of a graph are embedded: one row per (type, property) that some entity
// holds as a string or that has an embedding store, with the store's state and the lengths of
// the texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovlex {

class DirGraph;

struct EmbeddingDiagnosticsRow {
  bool relationship = false;
  std::string type;
  std::string text_column;
  std::uint64_t with_property = 0;  // entities holding a string value in the property
  std::uint64_t embedded = 0;       // vectors in the store, 0 without one
  bool has_store = false;
  std::uint64_t dimension = 0;
  std::string metric;  // "cosine" when the store names none
  double mean_length = 0;
  std::uint64_t max_length = 0;
  std::uint64_t distinct_count = 0;
  double distinct_ratio = 0;
  // "embedded", "embeddable" or "store_orphan".
  std::string_view status() const {
    if (!has_store) return "embeddable";
    return with_property > 0 ? "embedded" : "store_orphan";
  }
};

// Node rows (by type, then property, bytewise), then relationship rows. No filter scans both
// kinds; a node type alone scans only its node rows, a relationship type alone only its
// relationship rows, both the one and the other. A filter naming an unknown type gives its
// message ("Node type '{}' does not exist in the graph" or "Relationship type '{}' does not
// exist in the graph").
std::variant<std::vector<EmbeddingDiagnosticsRow>, std::string> embedding_diagnostics_scan(
    const DirGraph& g, std::optional<std::string_view> node_type,
    std::optional<std::string_view> relationship_type);

}  // namespace tovlex
