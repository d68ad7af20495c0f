#include "engine/introspection/describe_options.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::introspection {

DescribeSurface describe_surface_from_code(std::uint64_t code) noexcept {
  if (code == 0) return DescribeSurface::Python;
  if (code == 1) return DescribeSurface::Cli;
  return DescribeSurface::Mcp;
}

OverviewTier overview_tier_for(std::uint64_t core_type_count) noexcept {
  if (core_type_count < 16) return OverviewTier::Small;
  if (core_type_count <= 200) return OverviewTier::Medium;
  if (core_type_count <= 5000) return OverviewTier::Large;
  return OverviewTier::Huge;
}

std::string describe_call_form(DescribeSurface surface, std::string_view python_args,
                               std::string_view cli_args) {
  switch (surface) {
    case DescribeSurface::Python:
      return fmt::format("describe({})", python_args);
    case DescribeSurface::Cli:
      return fmt::format("tovlex describe GRAPH {}", cli_args);
    case DescribeSurface::Mcp:
      break;
  }
  return fmt::format("graph_overview({})", python_args);
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

constexpr std::string_view kReadOnlyLine =
    "  <read-only>Cypher mutations are disabled</read-only>\n";
constexpr std::string_view kSchemaLockedLine =
    "  <schema-locked>Queries and mutations validated against schema — unknown node "
    "types/properties rejected. A typo'd label in MATCH raises rather than returning zero rows, "
    "and so does a property no node of the type has, read anywhere (WHERE/RETURN/WITH/ORDER BY), "
    "and a comparison against a property's declared IS :: type that no value of that type can "
    "satisfy</schema-locked>\n";

}  // namespace

void describe_state_blocks(const DirGraph& graph, bool read_only, std::string& out) {
  if (read_only) out += kReadOnlyLine;
  if (graph.schema_locked) out += kSchemaLockedLine;
}

}  // namespace tovlex::introspection
