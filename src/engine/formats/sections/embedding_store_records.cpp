/*
 * Writes embedding stores as nested counted lists: the store loop writes a record's own fields,
 * then hands its entries to the entry encoder. Fields carry no names, so a reader must take them
 * in exactly this order.
 */
#include "engine/formats/sections/embedding_store_records.h"

#include "engine/formats/codec/value_binary.h"

namespace tovlex {
namespace {

void embedding_record_optional_text(binary_codec::Writer& w, const std::optional<std::string>& s) {
  if (!s) {
    w.none();
    return;
  }
  w.some();
  w.str(*s);
}

}  // namespace

void embedding_section_encode_store(std::span<const EmbeddingEntryRecord> entries,
                                    binary_codec::Writer& w) {
  w.len(entries.size());
  for (const EmbeddingEntryRecord& e : entries) {
    binary_codec::write_value(w, e.id);
    w.len(e.vector.size());
    for (float f : e.vector) w.f32(f);
    // An absent number and a zero stay distinct: absent writes the none mark alone, while 0 writes
    // the some mark and then the number.
    if (e.extra) {
      w.some();
      w.u64(*e.extra);
    } else {
      w.none();
    }
  }
}

void embedding_section_encode_stores(std::span<const EmbeddingStoreRecord> stores,
                                     binary_codec::Writer& w) {
  w.len(stores.size());
  for (const EmbeddingStoreRecord& s : stores) {
    w.str(s.type_name);
    w.str(s.text_column);
    w.u64(s.number);
    embedding_record_optional_text(w, s.first_text);
    embedding_record_optional_text(w, s.second_text);
    embedding_section_encode_store(s.entries, w);
  }
}

}  // namespace tovlex
