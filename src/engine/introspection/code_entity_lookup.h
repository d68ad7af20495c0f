// Lookups over a graph built from a code base: one node per code entity (function, struct,
// class, trait, module, constant ...), its id the qualified name ("crate::parser::parse_file"),
// with the properties "name" (short name), "file_path", "line_number", "end_line" and
// "signature".
//
// Each lookup is a plain scan of the entity types: nothing is indexed or cached. Every outcome,
// found, ambiguous or not found, is a value; no input makes a lookup fail.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::explore {

// The node types searched when the caller names none, in search order.
inline constexpr std::array<std::string_view, 10> kCodeEntityTypes = {
    "Function", "Struct", "Class", "Mixin", "Enum", "Trait", "Protocol", "Interface", "Module",
    "Constant"};

// An owned copy of one entity node.
struct EntityRecord {
  std::string node_type;
  Value id;
  Value title;
  std::map<std::string, Value> properties;
  friend bool operator==(const EntityRecord&, const EntityRecord&) = default;
};

struct EntityMatch {
  std::uint32_t node = 0;
  EntityRecord record;
};

// One node, or the candidates in scan order (none: not found; several: ambiguous).
struct EntityResolution {
  std::optional<std::uint32_t> unique;
  std::vector<EntityMatch> candidates;
};

enum class EntityMatchKind : std::uint8_t { Exact, Contains, StartsWith };
// "exact", "contains", "starts_with"; none for any other text.
std::optional<EntityMatchKind> entity_match_kind_from_text(std::string_view text) noexcept;

enum class LookupOutcome : std::uint8_t { Found, Ambiguous, NotFound };

struct SourceLocation {
  std::string node_type;
  std::string title;
  std::string qualified_name;
  std::optional<std::string> file_path;
  std::optional<std::int64_t> line_number;
  std::optional<std::int64_t> end_line;
  std::optional<std::string> signature;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

struct SourceLookup {
  LookupOutcome outcome = LookupOutcome::NotFound;
  std::optional<SourceLocation> location;   // Found
  std::vector<std::string> candidates;      // Ambiguous: qualified names in scan order
};

struct EntityContext {
  EntityRecord node;
  std::optional<std::string> defined_in;
  // Relationship type name -> the entities at the other end.
  std::map<std::string, std::vector<EntityRecord>> outgoing;
  std::map<std::string, std::vector<EntityRecord>> incoming;
};

struct ContextLookup {
  LookupOutcome outcome = LookupOutcome::NotFound;
  std::optional<EntityContext> context;     // Found
  std::vector<EntityRecord> candidates;     // Ambiguous, in scan order
};

// Entities whose "name" (else title) matches `name`: exactly (case-sensitive), or containing or
// starting with it after full Unicode lower-casing of both sides. In scan order, unranked.
std::vector<EntityRecord> find_entities(const DirGraph& graph, std::string_view name,
                                        std::optional<std::string_view> node_type,
                                        EntityMatchKind kind);

// The entity a name means: an exact id first; then, for a name with "::", the ids ending in
// "::" + name; then the entities whose "name" (else title) equals it.
EntityResolution resolve_entity_by_name(const DirGraph& graph, std::string_view name,
                                        std::optional<std::string_view> node_type);

// Where the named entity lives.
SourceLookup find_code_entity(const DirGraph& graph, std::string_view name,
                              std::optional<std::string_view> node_type);

// The named entity with its neighbours grouped by relationship type. With hops of 2 or more,
// only relationships to entities within that many steps count, and the relationships among
// those entities are added to `outgoing`.
ContextLookup entity_context(const DirGraph& graph, std::string_view name,
                             std::optional<std::string_view> node_type, std::uint32_t hops);

// The record of one node; none when the index names no live node.
std::optional<EntityRecord> entity_record(const DirGraph& graph, std::uint32_t node);

// Groups of node indices as groups of owned node snapshots, by the same names: within a group
// each node once (its first listing), in listed order; indices of missing nodes are skipped.
using EntityIndexGroups = absl::flat_hash_map<std::string, std::vector<std::uint32_t>>;
using EntityGroups = absl::flat_hash_map<std::string, std::vector<OwnedNode>>;
EntityGroups resolve_entity_groups(const DirGraph& graph, EntityIndexGroups groups);

}  // namespace tovlex::explore
