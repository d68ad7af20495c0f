// What a caller hands to the two statement entries, and what it gets back.
//
// Every front end (Python, the command line, the MCP server, recipes) fills one ExecuteOptions
// per statement and passes it by reference; the entries never keep it beyond the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/embeddings/embedding_model.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_access.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/value_codecs.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/param/json_params.h"
#include "engine/util/deadline.h"

namespace tovlex::session {

// Which files LOAD CSV may open.
using LoadCsvAccess = cypher::LoadCsvAccess;

// Embeds the query texts a statement names (text_score(), the `.query` procedures) and returns
// the parameters extended with their vectors. Callers without an embedding model leave it empty.
using QueryTextEmbedder =
    std::function<ParamMap(const ParamMap& params, const std::vector<std::string>& texts)>;

struct ExecuteOptions {
  // Work budget of the statement (not a row cap): exceeding it fails the statement.
  std::optional<std::uint64_t> max_work_units;
  // Result rows kept; the statement still runs in full.
  std::optional<std::uint64_t> row_limit;
  LoadCsvAccess load_csv;
  // Not set: no deadline.
  Deadline deadline;
  // When the statement started, for a caller that read the clock already (its limits); the
  // entries read it themselves otherwise. The diagnostics' elapsed time counts from here.
  std::optional<std::chrono::steady_clock::time_point> started;
  // The statement's parameters; null means none.
  const ParamMap* params = nullptr;
  // Optimizer passes to skip; null means none.
  const cypher::NameSet* disabled_passes = nullptr;
  QueryTextEmbedder embedder;
  // The registered model itself, for the procedures that generate stored vectors; null without.
  std::shared_ptr<EmbeddingModel> embedding_model;
  std::optional<std::vector<cypher::ValueCodec>> value_codecs;
  std::optional<CancelFlag> cancel;
  // Node types the statement may write: null is unrestricted, an empty set refuses every write.
  const cypher::NameSet* write_scope = nullptr;
  // Write provenance stamped beside `updated_at` on types that ask for it.
  std::optional<std::string> git_sha;
  std::optional<std::string> modified_by;
  bool streaming = true;
  bool parallel = false;
  // The graph is marked read-only: reads leave derived indexes (text indexes) as they are.
  bool read_only_graph = false;
  // Set by a caller that refuses write statements (`tovlex query`, a read-only tool server):
  // where such a statement runs instead (say, "`tovlex write <graph> … --save`"). A stale
  // index's warning then names it beside the refresh call, which this caller would refuse.
  std::string writable_road;
  // The caller publishes no change events (the command line, the tool server): a write
  // statement may not switch change capture on, as it would record nothing.
  bool keeps_no_change_log = false;

  const ParamMap& param_map() const;
  const CancelFlag* cancel_flag() const noexcept { return cancel ? &*cancel : nullptr; }
};

struct ExecuteOutcome {
  cypher::QueryResult result;
  // The statement holds a clause that changes the graph or its schema.
  bool mutated = false;
  // The statement ends in FORMAT CSV.
  bool csv_output = false;
  // The rows are EXPLAIN plan rows; nothing ran.
  bool explained = false;
};

}  // namespace tovlex::session
