/*
 * Reads nodes and edges through a backend and returns texts, numbers and rows that callers can
 * keep. The two sequence classes work lazily: a call to next() moves past entries that cannot be
 * read and stops at the first usable one. They hold their pin as a member, from construction until
 * they are destroyed.
 */
#include "engine/graph/storage/node_readers.h"

#include <fmt/format.h>

namespace tovlex {

std::string node_label_text(const GraphBackend& b, const StringInterner& interner,
                            std::uint32_t i) {
  PinGuard pin = b.pin_reads();
  auto v = b.node_view(i);
  if (!v) return "?";
  return fmt::format("{} id={}", interner.resolve(v->record->node_type),
                     v->id().to_display_string());
}

// The indices are borrowed, so the caller's array must outlive this object. The name is turned
// into a key once, here.
NumericPropertyValues::NumericPropertyValues(const GraphBackend& b,
                                             std::span<const std::uint32_t> indices,
                                             std::string_view name)
    : backend_(&b), indices_(indices), reader_(InternedKey::from_name(name)), pin_(b.pin_reads()) {}

std::optional<double> NumericPropertyValues::next() {
  while (pos_ < indices_.size()) {
    auto v = backend_->node_view(indices_[pos_++]);
    if (!v) continue;
    // Text that parses as a number counts too: stored values "12", "abc" and 3.5 come out as 12
    // and 3.5.
    if (auto d = reader_.read(*v)) return d;
  }
  return std::nullopt;
}

// The hits, the names and the interner are borrowed and must stay alive and unchanged while rows
// are drawn.
RelationshipHitRows::RelationshipHitRows(const GraphBackend& b, const StringInterner& interner,
                                         std::span<const RelationshipHit> hits,
                                         const std::set<std::string>& names)
    : backend_(&b), interner_(&interner), hits_(hits), names_(&names), pin_(b.pin_reads()) {}

std::optional<RelationshipHitRow> RelationshipHitRows::next() {
  while (pos_ < hits_.size()) {
    const RelationshipHit& hit = hits_[pos_++];
    auto ends = backend_->edge_endpoints(hit.edge);
    if (!ends) continue;
    auto s = backend_->node_view(ends->first);
    auto t = backend_->node_view(ends->second);
    if (!s || !t) continue;
    std::optional<Value> property;
    // The property stays unset when the names are empty, the hit's text is not among them, or the
    // edge lacks that property; the row is still returned.
    if (!names_->empty() && names_->contains(hit.text))
      if (const EdgeData* d = backend_->edge_record(hit.edge))
        if (const Value* p = d->property(InternedKey::from_name(hit.text))) property = *p;
    return RelationshipHitRow{hit.text,
                              interner_->resolve(s->record->node_type),
                              s->id(),
                              interner_->resolve(t->record->node_type),
                              t->id(),
                              std::move(property),
                              hit.value};
  }
  return std::nullopt;
}

std::optional<std::string> node_type_name_cached(
    const GraphBackend& b, const StringInterner& interner, std::uint32_t i,
    absl::flat_hash_map<InternedKey, std::string, InternedKeyHash>& cache) {
  auto v = b.node_view(i);
  if (!v) return std::nullopt;
  const InternedKey k = v->record->node_type;
  auto it = cache.find(k);
  if (it == cache.end()) {
    const std::string* name = interner.find(k);
    // A key without a name is not cached, so it is looked up again the next time.
    if (!name) return std::nullopt;
    it = cache.emplace(k, *name).first;
  }
  return it->second;
}

}  // namespace tovlex
