// The blueprint driver: from a parsed blueprint to a filled graph.
//
// The whole document is checked before anything touches the disk or the graph; then the
// compute steps run, the inputs are registered, every distinct input is parsed once in
// parallel, and the stages build manual nodes, core and sub-node types, parent links,
// foreign-key and junction edges, followed by the steps after the build. The first failure
// ends the build with one complete message; whatever does not stop it is a warning of the
// report.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "engine/blueprint/build/cache.h"
#include "engine/blueprint/build/report.h"
#include "engine/blueprint/document/blueprint.h"
#include "engine/datatypes/data_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::blueprint {

// Data frames handed to the build by input name; the build claims each one a `frame` input of
// `files` declares.
using Frames = std::map<std::string, DataFrame, std::less<>>;

struct RunResult {
  BuildReport report;
  std::optional<std::string> output_path;
};

// Builds `bp` into `graph` and pairs the report with the output file the blueprint names
// (computed from the blueprint as given, before any compute step edits it). `base_dir` is the
// blueprint's directory ("" for the working directory).
std::variant<RunResult, std::string> run(DirGraph& graph, Blueprint bp, Frames frames,
                                         const std::string& base_dir);

// The build itself; the report or the message of the first failure.
std::variant<BuildReport, std::string> build(DirGraph& graph, Blueprint bp,
                                             const std::string& base_dir, Frames& frames);

// Serves the CSV file a `csv` text names as an input registered under that text (resolved
// against the input root unless absolute); a key already registered keeps its source.
void register_csv_input(const std::string& input_root, const std::string& key, InputsMap& inputs);

}  // namespace tovlex::blueprint
