// Statement-local identity of relationships.
//
// A relationship is addressed by its slot, and a slot freed by DELETE may be taken by a
// relationship created later in the same statement. A relationship value or binding captured
// before the DELETE would then silently read (or delete) the newcomer. Each write statement
// therefore keeps a RelationshipIdentity: a nonce unique to the statement and, per slot, a
// generation that every deletion of the slot raises. Whatever the executor binds while the
// statement runs records (nonce, generation); a later use first checks that the pair is still the
// live one. Read-only executions keep no identity, and every relationship counts as current there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/arc.h"
#include "engine/util/rwlock.h"

namespace tovlex::cypher {

// The fatal message of a poisoned identity lock.
inline constexpr std::string_view kIdentityLockPoisoned = "identity lock poisoned";

class RelationshipIdentity {
 public:
  explicit RelationshipIdentity(std::uint64_t statement_nonce)
      : statement_nonce_(statement_nonce), generations_(kIdentityLockPoisoned) {}
  RelationshipIdentity(const RelationshipIdentity&) = delete;
  RelationshipIdentity& operator=(const RelationshipIdentity&) = delete;

  std::uint64_t statement_nonce() const noexcept { return statement_nonce_; }

  // The identity of a new write statement: an empty generation map and the next nonce of the
  // process-wide counter (which starts at 1, so no statement gets nonce 0).
  static Arc<RelationshipIdentity> for_new_statement();

  // The generation of `slot`, 0 when it was never deleted in this statement.
  std::uint32_t generation(std::uint32_t slot) const;
  // The generations of the steps' slots, read under one acquisition of the lock.
  std::vector<std::uint32_t> generations(std::span<const PathStep> steps) const;
  // A deleted relationship's slot moves to its next generation. At the last generation the
  // statement fails with "relationship slot {} incarnation overflow" and nothing changes.
  void advance_generation(std::uint32_t slot);

 private:
  using Generations = absl::flat_hash_map<std::uint32_t, std::uint32_t>;
  static std::uint32_t generation_in(const Generations& map, std::uint32_t slot) noexcept;

  const std::uint64_t statement_nonce_;
  mutable Mutex<Generations> generations_;
};

// The incarnation to record for a relationship bound now: none without an identity, else the
// statement's nonce and the slot's current generation.
std::optional<RelationshipIncarnation> capture_relationship_incarnation(
    const RelationshipIdentity* identity, std::uint32_t slot);

// One present incarnation per step, in step order, all read under one acquisition of the lock so
// that a path sees one consistent state; none without an identity.
std::optional<std::vector<std::optional<RelationshipIncarnation>>>
capture_relationship_incarnations(const RelationshipIdentity* identity, std::span<const PathStep> steps);

// Whether a relationship captured with `incarnation` at `slot` is still the live one: always
// without an identity; never when it carries no incarnation; otherwise when both the nonce and the
// slot's generation match.
bool relationship_incarnation_is_current_at(
    const RelationshipIdentity* identity, std::uint32_t slot,
    const std::optional<RelationshipIncarnation>& incarnation);
bool relationship_incarnation_is_current(const RelationshipIdentity* identity, const RelValue& rel);
bool relationship_incarnation_is_current(const RelationshipIdentity* identity,
                                         const EdgeBinding& binding);

// The refusal of a relationship whose slot moved on or that comes from another statement ("{}" is
// the variable).
inline constexpr std::string_view kStaleRelationshipText =
    "Relationship '{}' is stale after its storage slot was reused";

// Refuses to delete the relationship bound to `variable` when it is not the live one (EngineError
// CypherExecution): "Relationship '{}' has no statement-local identity" when it carries no
// incarnation while the statement keeps identities, kStaleRelationshipText when its slot moved on
// or it comes from another statement.
void require_current_relationship(const RelationshipIdentity* identity, std::string_view variable,
                                  std::uint32_t slot,
                                  const std::optional<RelationshipIncarnation>& incarnation);

}  // namespace tovlex::cypher
