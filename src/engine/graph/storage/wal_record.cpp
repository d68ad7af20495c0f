/*
 * Turns write-ahead log records into compact bytes and back, and wraps a list of them in a frame
 * payload. A record is its variant index followed by its fields with no names or tags, so the
 * reader has only the order to go by: each case of WalRecord::read_binary must mirror the matching
 * lambda in WalRecord::write_binary field by field. Both sides build on paired put_ and get_
 * helpers. encode_wal_frame puts the sequence number and record count in front, and the two frame
 * readers take them off again. Values a field may not hold are refused while reading, through
 * bad(); keeping to them when writing is up to whoever builds the record.
 */
#include "engine/graph/storage/wal_record.h"

#include <algorithm>

#include "engine/formats/codec/text_mending.h"
#include "engine/formats/codec/value_binary.h"

namespace tovlex {

namespace {

using binary_codec::CompactError;
using binary_codec::CompactErrorKind;
using binary_codec::Reader;
using binary_codec::Writer;

// Reservation caps: a list never reserves more than about 1 MiB ahead of its data, and nothing
// when its count exceeds the unread bytes.
constexpr std::size_t kRecordCap = 3855;
// The caps count elements, not bytes: 18724 elements of 56 bytes come to 1,048,544 bytes, just
// under 1 MiB. An element type that grows needs a smaller cap to stay near that size.
constexpr std::size_t kPropertyListCap = 18724;
constexpr std::size_t kTextListCap = 43690;
constexpr std::size_t kOptVectorListCap = 26214;
constexpr std::size_t kEmbeddingEntryCap = 14563;

// Reads a count, then that many elements with `read_elem`. The cap limits only the first
// reservation, never the length of the list: with a cap of 43690, a list of 100000 texts reserves
// 43690 places and grows from there as elements arrive.
template <class T, class F>
std::vector<T> read_capped(Reader& r, std::size_t cap, F&& read_elem) {
  const std::uint64_t n = r.len();
  std::vector<T> out;
  // The count comes from the payload, so it is compared with the unread bytes before any memory is
  // set aside for it. A count of a million with 20 bytes left reserves nothing. The minimum is
  // taken in 64 bits, before the cast, so a huge count is not cut down to a misleading small one.
  if (n <= r.remaining()) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, cap)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_elem(r));
  return out;
}

// Refuses bytes that decode but break a rule of the record. Being noreturn, it can end a switch
// branch of a function that must return a value, as the default case of read_binary does.
[[noreturn]] void bad() { throw CompactError(CompactErrorKind::ReadCustom); }

// A small enumeration written as its variant index; values past `max` are refused.
std::uint8_t read_small(Reader& r, std::uint32_t max) {
  // The check runs on the full 32 bits before narrowing. Narrowed first, a variant of 257 would
  // become 1 and pass as a valid value.
  const std::uint32_t v = r.variant();
  if (v > max) bad();
  return static_cast<std::uint8_t>(v);
}

// ---- writers ----

void put_text(Writer& w, const std::string& s) { w.str(s); }
// An absent text and an empty one stay distinct: the first is the none marker alone, the second
// the some marker followed by a text of length zero.
void put_opt_text(Writer& w, const std::optional<std::string>& s) {
  if (!s) return w.none();
  w.some();
  w.str(*s);
}
void put_opt_u64(Writer& w, const std::optional<std::uint64_t>& v) {
  if (!v) return w.none();
  w.some();
  w.u64(*v);
}
void put_texts(Writer& w, const std::vector<std::string>& v) {
  w.len(v.size());
  for (const auto& s : v) w.str(s);
}
void put_floats(Writer& w, const std::vector<float>& v) {
  w.len(v.size());
  for (float f : v) w.f32(f);
}
// Pairs go out in list order and nothing is sorted or merged, so a name that occurs twice is
// written twice and get_props returns both.
void put_props(Writer& w, const WalPropertyList& p) {
  w.len(p.size());
  for (const auto& [name, value] : p) {
    w.str(name);
    binary_codec::write_value(w, value);
  }
}
// Shared by variants 2, 3, 6, 19 and 20, so a change to this layout changes all five, and get_rel
// must change with it.
void put_rel(Writer& w, const WalRelationshipIdentity& r) {
  w.str(r.connection_type);
  w.str(r.source_type);
  binary_codec::write_value(w, r.source_id);
  w.str(r.target_type);
  binary_codec::write_value(w, r.target_id);
}
void put_vector(Writer& w, const EmbeddingVector& v) {
  put_floats(w, v.vector);
  put_opt_u64(w, v.source_hash);
}
// A missing vector still writes its none marker, which keeps every later vector at its position. A
// list of vector, nothing, vector is written with count 3, not 2.
void put_opt_vectors(Writer& w, const std::vector<std::optional<EmbeddingVector>>& v) {
  w.len(v.size());
  for (const auto& x : v) {
    if (!x) {
      w.none();
    } else {
      w.some();
      put_vector(w, *x);
    }
  }
}
// Used by the node and the relationship vector index records (17 and 21). Each unset number is a
// marker of its own, so "not set" is not confused with a setting of 0.
void put_index_settings(Writer& w, const wal::VectorIndexSettings& s) {
  put_opt_text(w, s.metric);
  put_opt_u64(w, s.m);
  put_opt_u64(w, s.ef_construction);
  put_opt_u64(w, s.ef_search);
  put_opt_u64(w, s.auto_refresh_limit);
  w.boolean(s.built);
}

// ---- readers ----

std::string get_text(Reader& r) { return std::string(r.str()); }
std::optional<std::string> get_opt_text(Reader& r) {
  if (!r.option()) return std::nullopt;
  return get_text(r);
}
std::optional<std::uint64_t> get_opt_u64(Reader& r) {
  if (!r.option()) return std::nullopt;
  return r.u64();
}
// get_text serves directly as the element reader; each string in the result owns its characters.
std::vector<std::string> get_texts(Reader& r) {
  return read_capped<std::string>(r, kTextListCap, get_text);
}
std::vector<float> get_floats(Reader& r) {
  return binary_codec::read_list<float>(r, [](Reader& rr) { return rr.f32(); });
}
WalPropertyList get_props(Reader& r) {
  return read_capped<std::pair<std::string, Value>>(r, kPropertyListCap, [](Reader& rr) {
    // The name is read into a local so that it surely comes before the value, as put_props wrote
    // them. Two reads placed in one call's argument list could run in either order.
    std::string name = get_text(rr);
    return std::pair{std::move(name), binary_codec::read_value(rr)};
  });
}
WalRelationshipIdentity get_rel(Reader& r) {
  WalRelationshipIdentity out;
  out.connection_type = get_text(r);
  out.source_type = get_text(r);
  out.source_id = binary_codec::read_value(r);
  out.target_type = get_text(r);
  out.target_id = binary_codec::read_value(r);
  return out;
}
EmbeddingVector get_vector(Reader& r) {
  EmbeddingVector v;
  v.vector = get_floats(r);
  v.source_hash = get_opt_u64(r);
  return v;
}
// The inverse of put_opt_vectors: the result has as many places as the count says, with nullopt
// where no vector was written.
std::vector<std::optional<EmbeddingVector>> get_opt_vectors(Reader& r) {
  return read_capped<std::optional<EmbeddingVector>>(
      r, kOptVectorListCap, [](Reader& rr) -> std::optional<EmbeddingVector> {
        // The lambda spells out its return type because its two returns, nullopt and an
        // EmbeddingVector, would otherwise deduce different types and not compile.
        if (!rr.option()) return std::nullopt;
        return get_vector(rr);
      });
}
wal::VectorIndexSettings get_index_settings(Reader& r) {
  wal::VectorIndexSettings s;
  s.metric = get_opt_text(r);
  s.m = get_opt_u64(r);
  s.ef_construction = get_opt_u64(r);
  s.ef_search = get_opt_u64(r);
  s.auto_refresh_limit = get_opt_u64(r);
  s.built = r.boolean();
  return s;
}
// A digest has no length in front: it is exactly 32 raw bytes, which must equal the size of
// wal::Digest because the copy fills the array from whatever raw returns.
wal::Digest get_digest(Reader& r) {
  binary_codec::ByteView b = r.raw(32);
  wal::Digest d;
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

// Joins a set of lambdas into one callable with an overload per record type. std::visit needs a
// match for every alternative, so a new record type without a lambda in write_binary does not
// compile. The switch in read_binary gives no such warning: a forgotten case there shows only when
// such a record is read and refused.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace

// Writes the index first because it alone tells read_binary which fields follow. The index is the
// alternative's position in Variant, so moving an alternative would make existing logs read as
// other record types.
void WalRecord::write_binary(Writer& w) const {
  w.variant(variant_index());
  std::visit(
      Overload{
          [&](const wal::NodeUpsert& x) {
            put_text(w, x.node_type);
            binary_codec::write_value(w, x.id);
            binary_codec::write_value(w, x.title);
            put_props(w, x.properties);
          },
          [&](const wal::NodeDelete& x) {
            put_text(w, x.node_type);
            binary_codec::write_value(w, x.id);
          },
          [&](const wal::EdgeUpsert& x) {
            put_rel(w, x.rel);
            put_props(w, x.properties);
          },
          [&](const wal::EdgeDelete& x) { put_rel(w, x.rel); },
          [&](const wal::NodeLabels& x) {
            put_text(w, x.node_type);
            binary_codec::write_value(w, x.id);
            put_texts(w, x.labels);
          },
          [&](const wal::NodeState& x) {
            put_text(w, x.node_type);
            binary_codec::write_value(w, x.id);
            binary_codec::write_value(w, x.title);
            put_props(w, x.properties);
            put_texts(w, x.labels);
            w.boolean(x.created);
          },
          [&](const wal::EdgeGroup& x) {
            put_rel(w, x.rel);
            // Two levels of counts: the number of members, then within each member its own
            // property count. A member without properties still takes its place as a list of
            // length zero.
            w.len(x.members.size());
            for (const auto& m : x.members) put_props(w, m);
          },
          [&](const wal::TypeFieldAliases& x) {
            put_text(w, x.node_type);
            put_opt_text(w, x.id_alias);
            put_opt_text(w, x.title_alias);
          },
          [&](const wal::ParentType& x) {
            put_text(w, x.node_type);
            put_opt_text(w, x.parent);
          },
          [&](const wal::Ontology& x) { put_text(w, x.ontology); },
          [&](const wal::SchemaVersion& x) { w.u32(x.version); },
          [&](const wal::SpatialConfig& x) {
            put_text(w, x.node_type);
            put_text(w, x.config);
          },
          [&](const wal::IndexChange& x) {
            put_text(w, x.node_type);
            put_texts(w, x.properties);
            // The enumerator's number is what goes into the log, so the values in IndexChangeKind
            // are part of the format and may not be reassigned.
            w.variant(static_cast<std::uint32_t>(x.kind));
            w.boolean(x.created);
          },
          [&](const wal::ConstraintChange& x) {
            put_opt_text(w, x.name);
            w.variant(x.entity);
            w.variant(x.kind);
            put_text(w, x.type_name);
            put_texts(w, x.properties);
            // Written by hand because no helper covers an optional variant index; the marker
            // convention is the same as in put_opt_text.
            if (!x.property_type) {
              w.none();
            } else {
              w.some();
              w.variant(*x.property_type);
            }
            w.boolean(x.created);
          },
          [&](const wal::NodeTimeseries& x) {
            put_text(w, x.node_type);
            binary_codec::write_value(w, x.id);
            x.series.write_binary(w);
          },
          [&](const wal::TimeseriesConfig& x) {
            put_text(w, x.node_type);
            put_text(w, x.config);
          },
          [&](const wal::EmbeddingStoreChange& x) {
            put_text(w, x.node_type);
            put_text(w, x.text_column);
            w.u64(x.dimension);
            put_opt_text(w, x.metric);
            put_opt_text(w, x.model_id);
            w.len(x.entries.size());
            for (const auto& e : x.entries) {
              binary_codec::write_value(w, e.id);
              put_floats(w, e.vector);
              put_opt_u64(w, e.source_hash);
            }
            // The kind of change comes after the entries, so a reader knows whether they were set,
            // added or removed only once it has read them all.
            w.variant(static_cast<std::uint32_t>(x.change));
          },
          [&](const wal::NodeVectorIndex& x) {
            put_text(w, x.node_type);
            put_text(w, x.text_column);
            put_index_settings(w, x.index);
          },
          [&](const wal::RelationshipEmbeddingStore& x) {
            put_text(w, x.relationship_type);
            put_text(w, x.text_column);
            // An absent store ends the record here, with the marker as its last byte. A field
            // added to this record after the store would have to be written on this path as well.
            if (!x.store) return w.none();
            w.some();
            w.u64(x.store->dimension);
            put_opt_text(w, x.store->metric);
            put_opt_text(w, x.store->model_id);
          },
          [&](const wal::EdgeGroupEmbeddings& x) {
            put_rel(w, x.rel);
            w.u64(x.member_count);
            w.len(x.columns.size());
            for (const auto& c : x.columns) {
              put_text(w, c.text_column);
              put_opt_vectors(w, c.vectors);
            }
          },
          [&](const wal::EdgeGroupEmbeddingPatch& x) {
            put_rel(w, x.rel);
            // Both digests are written raw, without lengths, to match get_digest. The first always
            // precedes the second; nothing in the bytes tells them apart.
            w.raw(x.first_digest);
            w.raw(x.second_digest);
            put_texts(w, x.first_columns);
            put_texts(w, x.second_columns);
            w.len(x.members.size());
            for (const auto& m : x.members) {
              // The member's form is its index in EmbeddingMemberChange: 0 for Patch, 1 for Full.
              // A Patch of member 5 with the cells Keep and Clear is written as 0, 5, the count 2,
              // then 0 and 2.
              w.variant(static_cast<std::uint32_t>(m.index()));
              if (const auto* p = std::get_if<embedding_member::Patch>(&m)) {
                w.u32(p->member);
                w.len(p->cells.size());
                for (const auto& c : p->cells) {
                  w.variant(static_cast<std::uint32_t>(c.index()));
                  // Only Set carries data. Keep and Clear are complete with their index, so
                  // nothing follows them.
                  if (const auto* set = std::get_if<embedding_cell::Set>(&c))
                    put_vector(w, set->value);
                }
              } else {
                put_opt_vectors(w, std::get<embedding_member::Full>(m).vectors);
              }
            }
          },
          [&](const wal::RelationshipVectorIndex& x) {
            put_text(w, x.relationship_type);
            put_text(w, x.text_column);
            put_index_settings(w, x.index);
          },
          [&](const wal::SchemaDefinitionChange& x) { put_opt_text(w, x.definition); },
          [&](const wal::NodeTypeKinds& x) {
            put_text(w, x.node_type);
            put_texts(w, x.properties);
            put_texts(w, x.kinds);
            w.boolean(x.present);
          },
          [&](const wal::TemporalDeclaration& x) {
            put_text(w, x.type_name);
            w.boolean(x.relationship);
            put_texts(w, x.valid_from);
            put_texts(w, x.valid_to);
          },
          [&](const wal::TextIndexDeclaration& x) {
            put_text(w, x.type_name);
            put_text(w, x.property);
            w.boolean(x.relationship);
            w.boolean(x.built);
            w.u64(x.auto_refresh_limit);
          },
      },
      v);
}

// Picks the alternative by index and fills it one statement per field, which fixes the order of
// the reads. The case labels are positions in WalRecord::Variant and have to be kept in step with
// it by hand. Each returned alternative becomes a WalRecord through the converting constructor.
WalRecord WalRecord::read_binary(Reader& r) {
  const std::uint32_t index = r.variant();
  switch (index) {
    case 0: {
      wal::NodeUpsert x;
      x.node_type = get_text(r);
      x.id = binary_codec::read_value(r);
      x.title = binary_codec::read_value(r);
      x.properties = get_props(r);
      return x;
    }
    case 1: {
      wal::NodeDelete x;
      x.node_type = get_text(r);
      x.id = binary_codec::read_value(r);
      return x;
    }
    case 2: {
      wal::EdgeUpsert x;
      x.rel = get_rel(r);
      x.properties = get_props(r);
      return x;
    }
    case 3: return wal::EdgeDelete{get_rel(r)};
    case 4: {
      wal::NodeLabels x;
      x.node_type = get_text(r);
      x.id = binary_codec::read_value(r);
      x.labels = get_texts(r);
      return x;
    }
    case 5: {
      wal::NodeState x;
      x.node_type = get_text(r);
      x.id = binary_codec::read_value(r);
      x.title = binary_codec::read_value(r);
      x.properties = get_props(r);
      x.labels = get_texts(r);
      x.created = r.boolean();
      return x;
    }
    case 6: {
      wal::EdgeGroup x;
      x.rel = get_rel(r);
      // get_props reads one whole member per call, its count included, so the members need no
      // separators.
      x.members = binary_codec::read_list<WalPropertyList>(r, get_props);
      return x;
    }
    case 7: {
      wal::TypeFieldAliases x;
      x.node_type = get_text(r);
      x.id_alias = get_opt_text(r);
      x.title_alias = get_opt_text(r);
      return x;
    }
    case 8: {
      wal::ParentType x;
      x.node_type = get_text(r);
      x.parent = get_opt_text(r);
      return x;
    }
    case 9: return wal::Ontology{get_text(r)};
    case 10: return wal::SchemaVersion{r.u32()};
    case 11: {
      wal::SpatialConfig x;
      x.node_type = get_text(r);
      x.config = get_text(r);
      return x;
    }
    case 12: {
      wal::IndexChange x;
      x.node_type = get_text(r);
      x.properties = get_texts(r);
      // The bound is the highest enumerator, Composite = 2. A new kind needs a higher bound here,
      // or its records are refused on reading. The same holds for the embedding store change in
      // case 16.
      x.kind = static_cast<IndexChangeKind>(read_small(r, 2));
      x.created = r.boolean();
      return x;
    }
    case 13: {
      wal::ConstraintChange x;
      x.name = get_opt_text(r);
      // entity and kind are plain bytes in the record, so these bounds, 0 to 1 and 0 to 3, are
      // what keeps other numbers from reaching replay.
      x.entity = read_small(r, 1);
      x.kind = read_small(r, 3);
      x.type_name = get_text(r);
      x.properties = get_texts(r);
      if (r.option()) x.property_type = read_small(r, 7);
      x.created = r.boolean();
      return x;
    }
    case 14: {
      wal::NodeTimeseries x;
      x.node_type = get_text(r);
      x.id = binary_codec::read_value(r);
      x.series = TimeSeries::read_binary(r);
      return x;
    }
    case 15: {
      wal::TimeseriesConfig x;
      x.node_type = get_text(r);
      x.config = get_text(r);
      return x;
    }
    case 16: {
      wal::EmbeddingStoreChange x;
      x.node_type = get_text(r);
      x.text_column = get_text(r);
      x.dimension = r.u64();
      x.metric = get_opt_text(r);
      x.model_id = get_opt_text(r);
      x.entries = read_capped<EmbeddingEntry>(r, kEmbeddingEntryCap, [](Reader& rr) {
        EmbeddingEntry e;
        e.id = binary_codec::read_value(rr);
        e.vector = get_floats(rr);
        e.source_hash = get_opt_u64(rr);
        return e;
      });
      x.change = static_cast<EmbeddingStoreChangeKind>(read_small(r, 2));
      return x;
    }
    case 17: {
      wal::NodeVectorIndex x;
      x.node_type = get_text(r);
      x.text_column = get_text(r);
      x.index = get_index_settings(r);
      return x;
    }
    case 18: {
      wal::RelationshipEmbeddingStore x;
      x.relationship_type = get_text(r);
      x.text_column = get_text(r);
      // Without the some marker, x.store stays empty and the record is complete. A store present
      // with dimension 0 is a different state from no store.
      if (r.option()) {
        wal::RelationshipStoreSettings s;
        s.dimension = r.u64();
        s.metric = get_opt_text(r);
        s.model_id = get_opt_text(r);
        x.store = std::move(s);
      }
      return x;
    }
    case 19: {
      wal::EdgeGroupEmbeddings x;
      x.rel = get_rel(r);
      x.member_count = r.u64();
      x.columns = binary_codec::read_list<wal::EdgeGroupEmbeddingColumn>(r, [](Reader& rr) {
        wal::EdgeGroupEmbeddingColumn c;
        c.text_column = get_text(rr);
        c.vectors = get_opt_vectors(rr);
        return c;
      });
      return x;
    }
    case 20: {
      wal::EdgeGroupEmbeddingPatch x;
      x.rel = get_rel(r);
      x.first_digest = get_digest(r);
      x.second_digest = get_digest(r);
      x.first_columns = get_texts(r);
      x.second_columns = get_texts(r);
      x.members = binary_codec::read_list<EmbeddingMemberChange>(r, [](Reader& rr) {
        // 1 is Full; 0 falls through to the Patch below; anything higher has already thrown inside
        // read_small.
        if (read_small(rr, 1) == 1)
          return EmbeddingMemberChange(embedding_member::Full{get_opt_vectors(rr)});
        embedding_member::Patch p;
        p.member = rr.u32();
        p.cells = binary_codec::read_list<EmbeddingCellChange>(rr, [](Reader& r3) {
          switch (read_small(r3, 2)) {
            case 0: return EmbeddingCellChange(embedding_cell::Keep{});
            case 1: return EmbeddingCellChange(embedding_cell::Set{get_vector(r3)});
            // Reached only for 2, since read_small refuses larger values. Writing it as default
            // also gives every path of the lambda a return.
            default: return EmbeddingCellChange(embedding_cell::Clear{});
          }
        });
        return EmbeddingMemberChange(std::move(p));
      });
      return x;
    }
    case 21: {
      wal::RelationshipVectorIndex x;
      x.relationship_type = get_text(r);
      x.text_column = get_text(r);
      x.index = get_index_settings(r);
      return x;
    }
    case 22: return wal::SchemaDefinitionChange{get_opt_text(r)};
    case 23: {
      wal::NodeTypeKinds x;
      x.node_type = get_text(r);
      x.properties = get_texts(r);
      x.kinds = get_texts(r);
      x.present = r.boolean();
      // The lists are parallel: kinds[i] belongs to properties[i]. Two names with one kind would
      // leave a property without its kind, so the record is refused.
      if (x.properties.size() != x.kinds.size()) bad();
      return x;
    }
    case 24: {
      wal::TemporalDeclaration x;
      x.type_name = get_text(r);
      x.relationship = r.boolean();
      x.valid_from = get_texts(r);
      x.valid_to = get_texts(r);
      if (x.valid_from.size() != x.valid_to.size()) bad();
      // A relationship type may declare several validity pairs, a node type at most one. Two names
      // in each list pass when `relationship` is true and are refused when it is false; two empty
      // lists pass for both. The check above makes it enough to look at one list.
      if (!x.relationship && x.valid_from.size() > 1) bad();
      return x;
    }
    case 25: {
      wal::TextIndexDeclaration x;
      x.type_name = get_text(r);
      x.property = get_text(r);
      x.relationship = r.boolean();
      x.built = r.boolean();
      x.auto_refresh_limit = r.u64();
      // A dropped index has no limit to keep, so `built` false with a limit of 500 is refused.
      // This leaves one form for a drop, with the limit 0.
      if (!x.built && x.auto_refresh_limit != 0) bad();
      return x;
    }
    // Indices from 26 up, which no alternative has, are refused. Fields carry no overall length,
    // so an unknown record could not be skipped to reach the next one.
    default: bad();
  }
}

// Writes no count of its own, so a caller that leaves it out produces bytes the frame readers
// cannot split into records.
void write_wal_records(Writer& w, const std::vector<WalRecord>& records) {
  for (const WalRecord& rec : records) rec.write_binary(w);
}

// The payload is the sequence number as u64, the record count, then the records back to back. The
// count must come first because read_capped reads it before the first record. An empty list gives
// a payload with the count 0.
binary_codec::Bytes encode_wal_frame(std::uint64_t lsn, const std::vector<WalRecord>& records) {
  return binary_codec::encode(
      [&](Writer& w) {
        w.u64(lsn);
        w.len(records.size());
        write_wal_records(w, records);
      },
      kWalPayloadLimit);
}

namespace binary_codec {

std::pair<std::uint64_t, std::vector<WalRecord>> read_wal_frame(ByteView payload,
                                                                std::uint64_t payload_length,
                                                                std::uint64_t allocation_size,
                                                                std::uint64_t allocation_limit) {
  // The stated length is checked before any decoding starts. The limit itself is allowed:
  // 4294967295 passes and 4294967296 is refused.
  if (payload_length > kWalPayloadLimit)
    throw BinaryCodecError::payload_too_large(payload_length, kWalPayloadLimit);
  return decode(payload, kWalPayloadLimit, allocation_size, allocation_limit, [](Reader& r) {
    const std::uint64_t lsn = r.u64();
    std::vector<WalRecord> records = read_capped<WalRecord>(r, kRecordCap, WalRecord::read_binary);
    return std::pair{lsn, std::move(records)};
  });
}

std::pair<std::uint64_t, std::vector<WalRecord>> read_wal_frame_mending(
    ByteView payload, std::vector<std::uint32_t>& mended) {
  // `mending` is passed to nothing, yet its count moves as texts are read, so it has to exist
  // before decode starts and outlast it.
  TextMending mending;
  std::vector<std::uint32_t> found;
  auto out = decode(payload, kWalPayloadLimit, payload.size(), kWalPayloadLimit, [&](Reader& r) {
    const std::uint64_t lsn = r.u64();
    std::uint32_t index = 0;
    std::vector<WalRecord> records = read_capped<WalRecord>(r, kRecordCap, [&](Reader& rr) {
      // A record is listed when the running count differs after reading it, so it appears once
      // however many of its texts were mended. If the count stands at 0, 2, 2 and 3 after four
      // records, `found` is {1, 3}: zero-based positions in the frame, in ascending order.
      const std::size_t before = mending.mended();
      WalRecord record = WalRecord::read_binary(rr);
      if (mending.mended() != before) found.push_back(index);
      ++index;
      return record;
    });
    return std::pair{lsn, std::move(records)};
  });
  // Handed over only after decode has succeeded, so a refused payload leaves the caller's list as
  // it was. On success the old contents are replaced, with an empty list if no text needed
  // mending.
  mended = std::move(found);
  return out;
}

}  // namespace binary_codec
}  // namespace tovlex
