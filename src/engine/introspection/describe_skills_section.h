// The overview's list of the skills and recipe collections a graph carries, with how to read
// one. Bodies and queries are never shown here.
#pragma once

#include <string>
#include <string_view>

#include "engine/introspection/describe_options.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// Appends the `skills` and `recipes` elements, each only when there is such a node; nothing on
// the MCP surface, whose tools serve skills and recipes themselves.
void describe_skills_section(std::string& out, const DirGraph& graph, DescribeSurface surface);

// The first sentence of a text on one line, or its first 160 bytes (cut on a character
// boundary) and "…".
std::string one_line_summary(std::string_view text);

}  // namespace tovlex::introspection
