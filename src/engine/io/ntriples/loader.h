// The N-Triples loader: a dump (Wikidata truthy dumps above all) streamed into a graph.
//
// One load runs on the calling thread plus a reader thread, parse workers and a writer thread.
// The reader decompresses the input, keeps the lines whose subject is a Wikidata item and hands
// them over in large batches through a bounded channel; the parse workers parse the batches; the
// calling thread takes them back in input order and groups consecutive lines of one subject into
// an entity, and the writer writes each finished entity as a node, in that order (phase 1). Node types are first named
// after the item of the entity's first P31 statement and, once every label of the dump has been
// seen, renamed to that item's label. Edges are buffered, since their targets may come later,
// and created once every node exists (phase 2).
#pragma once

#include <string>
#include <string_view>

#include "engine/io/ntriples/label_journal.h"
#include "engine/io/ntriples/load_records.h"
#include "engine/util/compressed_input.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::ntriples {

// The decoder a path asks for, by its exact ending: ".bz2", ".gz", ".zst" or ".zstd" (an
// upper-case ending is not recognised), anything else plain.
Compression compression_for_path(std::string_view path);

// Loads the dump at `path` into `g`, which the caller holds exclusively: a memory graph, or an
// empty mapped or disk graph (one that holds nodes is refused before anything is read). A disk
// graph gets its edge index built and the load published as a new generation of its
// directory. Failures throw LoadFailure with the load's text ("<cancelled>" when the progress
// reporter asked to stop); what was written by then stays in `g`, so callers load into a copy
// they can drop.
NTriplesLoadStats load_ntriples(DirGraph& g, const std::string& path,
                                const NTriplesLoadOptions& options);

}  // namespace tovlex::ntriples
