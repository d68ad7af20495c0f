// The fixed XML quickstart for serving a graph over the Model Context Protocol.
#pragma once

#include <string_view>

namespace tovlex::introspection {

std::string_view mcp_quickstart_text();

}  // namespace tovlex::introspection
