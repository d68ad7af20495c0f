// The embedding store records of the embeddings file and of the write-ahead log: a store's type
// and text column, three settings and its entries, each entry an id, its vector and an optional
// number, in the compact binary form (variable-length unsigned integers, no field names).
//
// What the number and the two optional texts of a store and the entry's number stand for is the
// business of the embeddings file and the vector store; here only their order and form are fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/formats/codec/compact.h"

namespace tovlex {

struct EmbeddingEntryRecord {
  Value id;
  std::vector<float> vector;
  std::optional<std::uint64_t> extra;
};

struct EmbeddingStoreRecord {
  std::string type_name;
  std::string text_column;
  std::uint64_t number = 0;
  std::optional<std::string> first_text;
  std::optional<std::string> second_text;
  std::vector<EmbeddingEntryRecord> entries;
};

// The count of records, then each record with its entries. A value the binary form cannot hold
// throws the codec's error, and nothing after it is written.
void embedding_section_encode_stores(std::span<const EmbeddingStoreRecord> stores,
                                     binary_codec::Writer& w);
// The count of entries, then per entry: the id, the vector (count, then 4 little-endian bytes per
// element), the optional number (byte 0, or byte 1 and the number).
void embedding_section_encode_store(std::span<const EmbeddingEntryRecord> entries,
                                    binary_codec::Writer& w);

}  // namespace tovlex
