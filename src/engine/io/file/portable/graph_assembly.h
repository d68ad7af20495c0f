// Assembling a loaded graph object, and the metadata record's two-way mapping onto it.
//
// A portable load builds the storage backend first (topology section), then makes the graph
// object around it, installs the names the file used as its interner and applies the file's
// metadata record: declared schema, type metadata, aliases, ontology, configurations,
// provenance and the cached statistics. A save reads the same members back into a record.
//
// Members the record carries that this graph object has no place for (named constraints, the
// schema DDL constraint tables, table property metadata, property shapes, the log position
// and change-feed hand-off, relationship temporal configurations) are dropped by a load.
#pragma once

#include "engine/io/file/portable/graph_records.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/io/file/portable/topology_section.h"

namespace tovlex::graph_file {

// The graph object around a decoded topology: a memory backend holding the decoded slots and
// the decoded name table as the graph's interner. Everything else starts empty.
DirGraph assemble_graph(DecodedTopology topology);

// Installs the record's declared state into `g` and sets its format version to 6. With
// `derive_connectivity`, a missing (or stale) type-connectivity list is derived from the
// connection-type metadata and the recorded relationship counts; nothing is ever computed from
// the relationships themselves. A stale list is a non-empty list whose counts are all 0 while
// the graph holds relationships. Cannot fail.
void apply_file_metadata(FileMetadata metadata, DirGraph& g, bool derive_connectivity);

// The declared state of `g` as a record, with the cached statistics it holds (nothing is
// computed for the save). Section bookkeeping, versions and storage mode are left to the
// writer. The declared index key lists are taken from the live index registries together with
// the declarations a deferred load has not built yet, sorted and without repeats.
FileMetadata declared_file_metadata(const DirGraph& g);

// The state a save of `g` writes, with the checkpoint identities of `m` set for it: a state read
// from a checkpoint, or one saved before, under that checkpoint's identity and parent; any other
// state with no identity yet and, as its parent, the nearest checkpoint it descends from. A
// graph file's writer then names its head by what it holds (see portable_format.h).
std::shared_ptr<const StateNode> state_to_save(const DirGraph& g, FileMetadata& m);

// state_to_save for a disk generation whose other files are written, `contents` describing them
// (disk::generation_contents): a state without a checkpoint yet is named by the digest of the
// generation's metadata written without the identity and of `contents`, recorded on the state.
// `contents` is asked only then: a state that has its identity already (read from a checkpoint,
// or saved before) is the content that identity names, and its files are not read again.
void name_generation_checkpoint(const DirGraph& g, FileMetadata& m,
                                const std::function<std::string()>& contents);

// Builds the unique index of every key the graph's constraint stores list (unique_index_keys)
// over its current nodes, replacing what the stores held for those keys. Run once the nodes and
// their columns are in place; the declarations themselves come with the metadata.
void rebuild_unique_constraint_indexes(DirGraph& g);

// (node type, property) pairs the declared schema requires: each node schema's required fields
// and its primary key, sorted byte-wise by type then property, without repeats.
std::vector<std::pair<std::string, std::string>> required_property_pairs(const DirGraph& g);

}  // namespace tovlex::graph_file
