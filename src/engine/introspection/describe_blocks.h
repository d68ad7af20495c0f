// The blocks of a describe document that speak of the graph as a whole: the owner's
// instructions, the owner's schema version, the declared ontology, the conventions line and the
// extensions block. None fails or changes the graph.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/records/ontology_records.h"
#include "engine/introspection/describe_options.h"
#include "engine/introspection/describe_values.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// The channel's instructions, else the default channel's, else none.
std::optional<std::string> instructions_for_channel(const DirGraph& graph,
                                                    std::optional<std::string_view> channel);

// `  <instructions>...</instructions>` of the default channel, escaped; nothing without one.
void describe_instructions_block(std::string& out, const DirGraph& graph);

// `  <user-schema-version>N</user-schema-version>` when the version is not 0.
void describe_user_schema_version(std::string& out, const DirGraph& graph);

// The declared classes and relationships; with a filter only those related to the named types
// through is_a (relationships by their domain, else their range). Nothing when nothing is
// declared.
void describe_ontology_block(std::string& out, const DirGraph& graph,
                             const std::vector<std::string>* filter);

// "advisory", "warn" or "error", then "; rule=mode, ..." for the per-rule modes.
std::string ontology_enforcement_text(EnforcementLevel level,
                                      const std::map<std::string, EnforcementLevel>& overrides);

// `  <conventions>...</conventions>` naming the capabilities some types have.
void describe_conventions_block(std::string& out, const CapabilityMap& caps);

// The `<extensions>` block: which query extensions this graph can serve and where their
// reference lives, the call forms following the surface.
void describe_extensions_block(std::string& out, const DirGraph& graph, DescribeSurface surface);

// The fixed hint texts the huge overview's shorter extensions block shares.
std::string_view describe_algorithms_hint();
std::string_view describe_rules_hint();
std::string_view describe_indexing_hint();

}  // namespace tovlex::introspection
