// The checks, compute run and build stages the driver calls, in the order it calls them. Each
// returns nothing on success or the message that ends the build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blueprint/build/spec_entry.h"
#include "engine/blueprint/document/blueprint.h"

namespace tovlex::blueprint {

// Every `files` entry: a known format, a path where the format reads a file, valid settings.
std::optional<std::string> check_files(const Blueprint& bp);
// One specification (its junction edges and sub-nodes too): a `csv` or `file` that resolves
// without conflict.
std::optional<std::string> resolve_spec_inputs(const Blueprint& bp, std::string_view type_name,
                                               const NodeSpec& spec);
// Appends a warning per key the document holds that no record reads (top level, settings,
// files entries, specifications with their edges and sub-nodes), in document order.
void warn_unknown_document_keys(const Blueprint& bp, std::vector<std::string>& warnings);
// Appends a warning per declared type keyword that is not a column type.
void warn_declared_type_names(const Blueprint& bp, std::vector<std::string>& warnings);

// The source of a `files` entry that names a file (`resolved` is the path opened, `written` the
// path as the blueprint gives it), or the message of its invalid settings.
std::variant<std::unique_ptr<InputSource>, std::string> make_file_source(
    std::string_view name, const FileSpec& spec, const std::string& written,
    const std::string& resolved);

// Runs the compute steps in list order (prepares `computed/` under the input root and takes the
// steps out of the blueprint, which they edit).
std::optional<std::string> run_compute_steps(Blueprint& bp, const std::string& input_root);

// After the build: provisional purge, declared labels, ontology; fills the final counts.
std::optional<std::string> post_build(DirGraph& graph, const Blueprint& bp,
                                      const std::string& base_dir, const JobList& jobs,
                                      BuildReport& report, bool profile);

}  // namespace tovlex::blueprint

namespace tovlex::blueprint::nodes {

// Whether the node, manual-node and foreign-key stages read this specification's input in
// chunks instead of whole.
bool should_stream(const SpecEntry& entry, const InputsMap& inputs);

// Builds the nodes of the given specifications and adds their counts to the report.
std::optional<std::string> build_all(DirGraph& graph, const SpecList& specs,
                                     const InputsMap& inputs, BuildCache& cache,
                                     BuildReport& report);

}  // namespace tovlex::blueprint::nodes

namespace tovlex::blueprint::manual {

// Node types without an input get one node per id that the other types' foreign keys name.
std::optional<std::string> load_manual_nodes(DirGraph& graph, const SpecList& core,
                                             const SpecList& sub, const InputsMap& inputs,
                                             BuildCache& cache, BuildReport& report);

}  // namespace tovlex::blueprint::manual

namespace tovlex::blueprint::fk {

std::optional<std::string> load_fk_edges(DirGraph& graph, const JobList& jobs,
                                         const InputsMap& inputs, BuildCache& cache,
                                         BuildReport& report);

}  // namespace tovlex::blueprint::fk

namespace tovlex::blueprint::junction {

class OpenAhead;

// `ahead` (may be null) holds the tables opened while the phases before this one ran.
std::optional<std::string> load_junction_edges(DirGraph& graph, const JobList& jobs,
                                               const InputsMap& inputs, BuildCache& cache,
                                               BuildReport& report, OpenAhead* ahead);

}  // namespace tovlex::blueprint::junction
