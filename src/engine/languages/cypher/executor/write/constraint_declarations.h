// Declaring and withdrawing constraints on node labels and relationship types.
//
// A declaration is verified against the data already in the graph and installed only when the
// data satisfies it; otherwise the violation is handed back and nothing changes (a repeated
// UNIQUE declaration keeps its previous index until the new one is verified). Withdrawals never
// fail; withdrawing what is not installed reports false. NODE KEY has no store of its own: it is
// UNIQUE over the properties plus NOT NULL on each, composed by ddl_create_constraint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// What an install found: the number of tuples indexed (UNIQUE) or nodes examined, or the
// violation that kept it from being installed.
struct DeclarationOutcome {
  std::uint64_t count = 0;
  std::optional<ConstraintViolationRecord> violation;
  bool ok() const noexcept { return !violation.has_value(); }
};

// ---- node labels --------------------------------------------------------------------------------

DeclarationOutcome build_unique_index(DirGraph& graph, ConstraintStores& stores,
                                      std::string_view label,
                                      const std::vector<std::string>& properties);
DeclarationOutcome create_unique_constraint(DirGraph& graph, ConstraintStores& stores,
                                            std::string_view label,
                                            const std::vector<std::string>& properties);
bool drop_unique_constraint(ConstraintStores& stores, std::string_view label,
                            const std::vector<std::string>& properties);
// DROP of a DDL UNIQUE key: the DDL declaration goes; the enforcement goes too unless the
// installed schema declares the same key (its primary key or a unique tuple), which stays
// enforced until the schema itself withdraws it. Whether anything was withdrawn.
bool withdraw_ddl_unique_constraint(const DirGraph& graph, ConstraintStores& stores,
                                    std::string_view label,
                                    const std::vector<std::string>& properties);
void remove_unique_index(ConstraintStores& stores, std::string_view label,
                         const std::vector<std::string>& properties);

DeclarationOutcome create_not_null_constraint(DirGraph& graph, ConstraintStores& stores,
                                              std::string_view label, std::string_view property);
void add_required_property(DirGraph& graph, std::string_view label, std::string_view property);
bool drop_not_null_constraint(DirGraph& graph, ConstraintStores& stores, std::string_view label,
                              std::string_view property);

DeclarationOutcome create_property_type_constraint(DirGraph& graph, ConstraintStores& stores,
                                                   std::string_view label,
                                                   std::string_view property, PropertyType type);
bool drop_property_type_constraint(ConstraintStores& stores, std::string_view label,
                                   std::string_view property);

// ---- relationship types -------------------------------------------------------------------------

// The deadline and cancel flag a relationship scan obeys (checked every 4096 relationships).
struct ScanLimits {
  Deadline deadline = Deadline::none();
  const CancelFlag* cancel = nullptr;
};

// Installed, a violation, or (`interrupted`) the text of a scan stopped by the limits.
struct RelationshipDeclarationOutcome {
  std::optional<ConstraintViolationRecord> violation;
  std::optional<std::string> interrupted;
  bool ok() const noexcept { return !violation && !interrupted; }
};

RelationshipDeclarationOutcome create_relationship_not_null_constraint(
    const DirGraph& graph, ConstraintStores& stores, std::string_view type,
    std::string_view property, const ScanLimits& limits);
RelationshipDeclarationOutcome create_relationship_property_type_constraint(
    const DirGraph& graph, ConstraintStores& stores, std::string_view type,
    std::string_view property, PropertyType declared, const ScanLimits& limits);
bool drop_relationship_not_null_constraint(ConstraintStores& stores, std::string_view type,
                                           std::string_view property);
bool drop_relationship_property_type_constraint(ConstraintStores& stores, std::string_view type,
                                                std::string_view property);

// ---- composed declarations and names ----------------------------------------------------------

// The kind a constraint statement asks for: PROPERTY TYPE with its type, UNIQUE, NOT NULL or
// NODE KEY.
struct RequestedConstraint {
  ConstraintKind kind = ConstraintKind::Unique;
  std::optional<PropertyType> declared_type;  // PROPERTY TYPE only
};

// UNIQUE, with a refusal turned into its text (also left on the graph).
std::optional<std::string> ddl_create_unique(DirGraph& graph, ConstraintStores& stores,
                                             std::string_view label,
                                             const std::vector<std::string>& properties);
// A node-label declaration of any kind; none on success, else the refusal's text. A refused
// declaration leaves nothing of itself installed.
std::optional<std::string> ddl_create_constraint(DirGraph& graph, ConstraintStores& stores,
                                                 const RequestedConstraint& requested,
                                                 std::string_view label,
                                                 const std::vector<std::string>& properties);
// Whether an equivalent node-label declaration is already installed (for IF NOT EXISTS and the
// refusal of a duplicate).
bool constraint_already_declared(const DirGraph& graph, const ConstraintStores& stores,
                                 const RequestedConstraint& requested, std::string_view label,
                                 const std::vector<std::string>& properties);
// None when `name` is free or already names a constraint of the same entity and kind on the
// same label and the same set of properties (a repeated declaration), else the refusal text. A
// name never moves to another declaration: the one it named would lose it.
std::optional<std::string> check_constraint_name(const ConstraintStores& stores,
                                                 std::string_view name, ConstraintEntity entity,
                                                 ConstraintKind kind, std::string_view label,
                                                 const std::vector<std::string>& properties);
void register_constraint_name(ConstraintStores& stores, std::string_view name,
                              NamedConstraint constraint);
void unregister_constraint_name(ConstraintStores& stores, std::string_view name);

// "Person.email" for one property, "Person.(age,name)" for several.
std::string ddl_index_name(std::string_view label, const std::vector<std::string>& properties);
// "relationship:" and the index name for the entity type RELATIONSHIP, else the index name.
std::string canonical_index_name(std::string_view entity_type, std::string_view label,
                                 const std::vector<std::string>& properties);

}  // namespace tovlex::cypher
