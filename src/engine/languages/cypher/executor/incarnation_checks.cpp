/*
 * Tells whether a relationship held in a row is still the one that its slot held when the value
 * was stamped. A stamp pairs the statement's nonce with the slot's generation; advancing the
 * generation makes the slot's earlier stamps stale, and the checks compare a stamp with the
 * current pair. Without an identity, capturing gives no stamp and every check passes.
 */
#include "engine/languages/cypher/executor/incarnation_checks.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Nonces are handed out once per write statement and never repeat within the process.
std::atomic<std::uint64_t> g_next_statement_nonce{1};

}  // namespace

Arc<RelationshipIdentity> RelationshipIdentity::for_new_statement() {
  // Relaxed order is enough: the atomic increment alone makes the numbers distinct, and no other
  // data is published through it.
  return make_arc<RelationshipIdentity>(
      g_next_statement_nonce.fetch_add(1, std::memory_order_relaxed));
}

std::uint32_t RelationshipIdentity::generation_in(const Generations& map,
                                                  std::uint32_t slot) noexcept {
  // A slot that was never advanced has no entry and reads as generation 0, so lookups add nothing
  // to the map. The caller must already hold the lock on the map.
  auto it = map.find(slot);
  return it == map.end() ? 0 : it->second;
}

std::uint32_t RelationshipIdentity::generation(std::uint32_t slot) const {
  auto map = generations_.lock();
  return generation_in(*map, slot);
}

std::vector<std::uint32_t> RelationshipIdentity::generations(std::span<const PathStep> steps) const {
  std::vector<std::uint32_t> out;
  out.reserve(steps.size());
  // One lock covers the whole path, so all its generations come from the same moment; the result
  // follows the order of the steps.
  auto map = generations_.lock();
  for (const PathStep& step : steps) out.push_back(generation_in(*map, step.edge));
  return out;
}

void RelationshipIdentity::advance_generation(std::uint32_t slot) {
  auto map = generations_.lock();
  auto [it, inserted] = map->try_emplace(slot, 0);
  // Checked before the increment, since wrapping round to 0 would make the slot's oldest stamps
  // look current again. A new entry starts at 0, so the first advance gives 1.
  if (it->second == std::numeric_limits<std::uint32_t>::max())
    throw EngineError::cypher_execution(
        fmt::format("relationship slot {} incarnation overflow", slot));
  ++it->second;
}

std::optional<RelationshipIncarnation> capture_relationship_incarnation(
    const RelationshipIdentity* identity, std::uint32_t slot) {
  if (identity == nullptr) return std::nullopt;
  return RelationshipIncarnation{identity->statement_nonce(), identity->generation(slot)};
}

std::optional<std::vector<std::optional<RelationshipIncarnation>>>
capture_relationship_incarnations(const RelationshipIdentity* identity,
                                  std::span<const PathStep> steps) {
  // An empty outer optional means there is no identity, which differs from the empty vector that a
  // path without steps gives.
  if (identity == nullptr) return std::nullopt;
  std::vector<std::optional<RelationshipIncarnation>> out;
  out.reserve(steps.size());
  for (std::uint32_t g : identity->generations(steps))
    out.emplace_back(RelationshipIncarnation{identity->statement_nonce(), g});
  return out;
}

bool relationship_incarnation_is_current_at(
    const RelationshipIdentity* identity, std::uint32_t slot,
    const std::optional<RelationshipIncarnation>& incarnation) {
  if (identity == nullptr) return true;
  // Under an identity, a value without a stamp counts as stale, not as unchecked.
  if (!incarnation) return false;
  // A value from another statement is never current, whatever its slot went through.
  if (incarnation->statement_nonce != identity->statement_nonce()) return false;
  // A stamp taken at generation 0 stops matching once the slot advances to 1.
  return incarnation->generation == identity->generation(slot);
}

bool relationship_incarnation_is_current(const RelationshipIdentity* identity,
                                         const RelValue& rel) {
  return relationship_incarnation_is_current_at(identity, rel.id, rel.incarnation);
}

bool relationship_incarnation_is_current(const RelationshipIdentity* identity,
                                         const EdgeBinding& binding) {
  return relationship_incarnation_is_current_at(identity, binding.edge, binding.stamp);
}

void require_current_relationship(const RelationshipIdentity* identity, std::string_view variable,
                                  std::uint32_t slot,
                                  const std::optional<RelationshipIncarnation>& incarnation) {
  if (identity == nullptr) return;
  // Tested ahead of the general check, which also fails for a missing stamp, so that this case
  // gets its own message and not the stale one.
  if (!incarnation)
    throw EngineError::cypher_execution(
        fmt::format("Relationship '{}' has no statement-local identity", variable));
  if (!relationship_incarnation_is_current_at(identity, slot, incarnation))
    throw EngineError::cypher_execution(fmt::format(kStaleRelationshipText, variable));
}

}  // namespace tovlex::cypher
