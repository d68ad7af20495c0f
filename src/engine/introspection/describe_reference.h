// The static reference texts describe() gives agents: the compact and the detailed reference of
// the Cypher dialect and of the chained-method (fluent) Python API.
//
// The texts are fixed and stored already escaped for XML; nothing in them depends on the graph.
// The front end only chooses the closing hint of the compact forms.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/introspection/describe_options.h"

namespace tovlex::introspection {

// Appends the one-screen Cypher reference (root element "cypher") with the hint that names the
// detailed topics for `surface`.
void describe_cypher_overview(std::string& out, DescribeSurface surface);

// Appends the named detailed Cypher topics inside one "cypher" root, in the caller's order,
// repeats included; an empty list appends the compact reference. A name is matched after full
// upper-casing and nothing else (no trimming). On an unknown name it stops and returns the
// error message; what was appended before stays in `out` (the caller discards it).
std::optional<std::string> describe_reference_cypher(std::string& out,
                                                     std::span<const std::string> topics,
                                                     DescribeSurface surface);

// The fluent API counterparts: the compact overview of every method group, and the detailed
// blocks, matched after full lower-casing.
void describe_fluent_overview(std::string& out, DescribeSurface surface);
std::optional<std::string> describe_reference_fluent(std::string& out,
                                                     std::span<const std::string> topics,
                                                     DescribeSurface surface);

}  // namespace tovlex::introspection
