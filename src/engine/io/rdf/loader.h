// Loading a Turtle, N-Triples, N-Quads or TriG file into a fresh in-memory graph.
//
// The file is read statement by statement and folded (fold.h); the graph is written only once
// the whole file was read, so a file that fails to parse leaves the graph exactly as it was.
// Nodes are created in term order with UniqueId ids 0, 1, 2 … and their properties inline,
// then the edges in statement order. Very large N-Triples dumps belong to load_ntriples, which
// streams into a disk graph; this loader holds the whole file's statements in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "engine/io/rdf/fold.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::rdf {

struct RdfLoadReport {
  std::uint64_t nodes_created = 0;
  std::uint64_t edges_created = 0;
  std::uint64_t statements_read = 0;
  // What the load kept in another form than the file's, each a sentence for the user.
  std::vector<std::string> warnings;
};

struct RdfLoadError {
  enum class Kind : std::uint8_t {
    // The graph is not one a load may fill (storage kind, or not fresh).
    Graph,
    // The path's extension names no supported syntax.
    Extension,
    // An option the load cannot take.
    Options,
    // The file could not be opened.
    Open,
    // The reader refused the file.
    Parse,
    // The cancel flag was raised while the file was read.
    Cancelled,
  };
  Kind kind;
  std::string message;
};

inline constexpr const char* kRdfBackendRefusal =
    "load_rdf currently supports the in-memory (Default) backend only; mapped/disk graphs are "
    "not yet supported";
inline constexpr const char* kRdfEmptyDefaultTypeText =
    "default_type must name a node type: give a non-empty name, or None for 'Resource'";
inline constexpr const char* kRdfCancelledText = "load_rdf interrupted";
inline constexpr const char* kRdfFreshGraphRefusal =
    "load_rdf requires a fresh empty in-memory graph without schema, indexes, constraints, "
    "identity aliases or mutation capture; load into DirGraph::new() instead";

// The lower-cased extension of the path's file name; empty when there is none (a name without
// '.', or a dot file like ".ttl").
std::string rdf_extension(std::string_view path);

// Fills `graph`, which must be a fresh in-memory graph, from the file at `path`.
std::variant<RdfLoadReport, RdfLoadError> load_rdf(DirGraph& graph, const std::string& path,
                                                   const RdfLoadOptions& options);

}  // namespace tovlex::rdf
