// The structured answer of the graph server's Cypher tools: the result envelope (the record is
// shared with the command line's agent output, cli/agent_response/envelope.h), its published
// output schema and its navigation directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/agent_response/envelope.h"

namespace tovlex::mcp_server {

using Json = nlohmann::json;
// The parts of the record keep their command-line home; only the record itself is named here
// (the served-graph code has a CypherIdentity of its own: the footer builder).
using cli::agent_response::CypherResultEnvelope;

inline constexpr std::string_view kCypherEnvelopeDescription =
    "Complete native evidence retained behind the MCP text presentation.\n\nRows stay positional "
    "so duplicate column names and query order survive.\nThe navigation directory names only "
    "schema paths and observed counts; it\ndoes not infer semantic groups from column names or "
    "values.";

inline constexpr std::string_view kCypherNavigationComposition =
    "Copy one target's json_pointer, offset and response into the framework's advertised "
    "selected_value arguments. Keep its session-specific name and result_id unchanged.";

// The full generated schema of the envelope, with its root title and description.
Json cypher_result_envelope_schema();

// The output schema that Cypher tools publish: the envelope's schema without root title and
// description, built once per process and the same object on every call.
std::shared_ptr<const Json> cypher_result_output_schema();

// The navigation value of an envelope over its column names, its JSON rows and the number of
// rows the text presentation shows (where the rows target continues).
Json build_cypher_navigation(const std::vector<std::string>& columns, const Json& rows,
                             std::uint64_t text_rows);

}  // namespace tovlex::mcp_server
