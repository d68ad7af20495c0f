// The saved vector and text indexes of a portable graph file.
//
// Four optional sections carry indexes that are expensive to build: the HNSW indexes of node
// and relationship embedding stores ("vector_index", "edge_vector_index") and the BM25 indexes
// of node and relationship properties ("text_index", "edge_text_index"). They are caches: a load
// restores every index it can verify and leaves out the rest without a word, and an index left
// out is simply absent afterwards. None of the restore functions throws.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/formats/codec/compact.h"
#include "engine/formats/sections/vector_index_section.h"

namespace tovlex {

class DirGraph;
class EmbeddingStore;

namespace graph_file {

using binary_codec::Bytes;
using binary_codec::ByteView;

// Property pairs whose stored values a load rewrote: a text index over one of them indexes text
// that is no longer there and is dropped. Node pairs by names, relationship pairs by the
// interned keys of the type and property names.
struct RewrittenProperties {
  std::set<std::pair<std::string, std::string>> node;
  std::set<std::pair<std::uint64_t, std::uint64_t>> relationship;
};

// The vector-index section of the node stores, uncompressed; none when no node store has an
// index. Throws EngineError (I/O) when the payload cannot be encoded.
std::optional<Bytes> encode_hnsw_section(const DirGraph& g);
// The same for the relationship stores, already compressed as a section.
std::optional<Bytes> encode_hnsw_section_zstd(const DirGraph& g);
// The relationship stores' vector-index section, uncompressed; none without an index.
std::optional<Bytes> encode_relationship_hnsw_section(const DirGraph& g);

// The node text indexes under "TVXTIDX1", uncompressed; none when there are none.
std::optional<Bytes> encode_node_text_indexes(const DirGraph& g);
// The relationship text indexes under "TVXRTIDX", already compressed; none when there are none.
std::optional<Bytes> encode_relationship_text_indexes(const DirGraph& g);

// Attaches the index of `record` to `store` when every check holds; false, with the store's
// index and change tracking untouched, otherwise.
bool install_hnsw_index(EmbeddingStore& store, const VectorIndexRecord& record);

void restore_node_vector_indexes(ByteView payload, DirGraph& g);
void restore_relationship_vector_indexes(ByteView payload, DirGraph& g);
// The indexes of a decoded vector-index section (`relationships`: of the relationship stores)
// attached to their stores, every one of them or none: the text of the first record whose store
// is missing or that fails the checks of install_hnsw_index, else nothing. Unlike a portable
// file's cache sections, a disk generation's index file is refused whole when it does not fit.
std::optional<std::string> install_vector_index_records(const std::vector<VectorIndexRecord>& records,
                                                        DirGraph& g, bool relationships);
void restore_node_text_indexes(ByteView payload, DirGraph& g,
                               const RewrittenProperties& rewritten);
void restore_relationship_text_indexes(ByteView payload, DirGraph& g,
                                       const RewrittenProperties& rewritten);

}  // namespace graph_file
}  // namespace tovlex
