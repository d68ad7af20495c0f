#include "engine/introspection/describe.h"

#include <optional>

#include "engine/introspection/describe_reference.h"
#include "engine/util/error.h"

namespace tovlex::introspection {

namespace {

constexpr std::size_t kAxisBufferBytes = 4096;

[[noreturn]] void refuse_view(std::string_view view) {
  throw EngineError::invalid_argument(
      std::string(view) +
      " is not available in this build of describe(); ask for cypher= or fluent= instead");
}

void raise_if_failed(std::optional<std::string> error) {
  if (error) throw EngineError::invalid_argument(std::move(*error));
}

// The sections follow each other in a fixed order whatever the order of the arguments, and the
// document has no root element of its own; `types` plays no part once an axis is on.
std::string axis_document(const DescribeOptions& options) {
  if (options.type_search) refuse_view("The type search view (type_search=...)");
  if (options.connections.requested())
    refuse_view(options.connections.kind == DescribeDetail::Kind::Compact
                    ? "The connection listing (connections=True)"
                    : "The connection deep-dive (connections=[...])");
  std::string out;
  out.reserve(kAxisBufferBytes);
  switch (options.cypher.kind) {
    case DescribeDetail::Kind::Off: break;
    case DescribeDetail::Kind::Compact: describe_cypher_overview(out, options.surface); break;
    case DescribeDetail::Kind::Topics:
      raise_if_failed(describe_reference_cypher(out, options.cypher.topics, options.surface));
      break;
  }
  switch (options.fluent.kind) {
    case DescribeDetail::Kind::Off: break;
    case DescribeDetail::Kind::Compact: describe_fluent_overview(out, options.surface); break;
    case DescribeDetail::Kind::Topics:
      raise_if_failed(describe_reference_fluent(out, options.fluent.topics, options.surface));
      break;
  }
  return out;
}

}  // namespace

std::string describe(const DirGraph& /*graph*/, const DescribeOptions& options,
                     bool /*read_only*/) {
  if (options.axis_requested()) return axis_document(options);
  if (options.types && !options.types->empty())
    refuse_view("The node type detail (types=[...])");
  refuse_view("The graph overview (describe() without an axis)");
}

}  // namespace tovlex::introspection
