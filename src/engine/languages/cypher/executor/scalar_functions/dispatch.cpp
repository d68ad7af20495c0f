#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"

#include <fmt/format.h>

#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"

namespace tovlex::cypher {

namespace {

constexpr std::string_view kNamespacePrefix = "tovlex.";

// Already lower-case ASCII without the prefix: the usual case, served without a copy.
bool is_normal_form(std::string_view name) noexcept {
  for (const char c : name) {
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return name.substr(0, kNamespacePrefix.size()) != kNamespacePrefix;
}

using Family = std::optional<Value> (*)(std::string_view, FunctionArgs&);

// The routing order: the first family that claims the name answers the call.
constexpr Family kFamilies[] = {
    call_string_function,     call_numeric_function,  call_temporal_function,
    call_graph_function,      call_collection_function, call_spatial_function,
    call_timeseries_function, call_vector_function,   call_embedding_function,
    call_utility_function,
};

Value route(std::string_view name, FunctionArgs& args) {
  for (const Family family : kFamilies) {
    if (std::optional<Value> answer = family(name, args)) return std::move(*answer);
  }
  function_failure(fmt::format("Unknown function: {}", name));
}

}  // namespace

// Lower-cases an ASCII name in place of the full Unicode mapping, which gives the same letters
// for ASCII at many times the cost; `false` when the name holds any other byte.
static bool lower_ascii_function_name(std::string_view name, std::string& out) {
  out.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

std::string normalise_function_name(std::string_view name) {
  std::string lower;
  if (!lower_ascii_function_name(name, lower)) lower = to_lower_full(name);
  if (std::string_view(lower).substr(0, kNamespacePrefix.size()) == kNamespacePrefix) {
    lower.erase(0, kNamespacePrefix.size());
  }
  return lower;
}

Value call_scalar_function(std::string_view name, FunctionArgs& args) {
  if (is_normal_form(name)) return route(name, args);
  const std::string normal = normalise_function_name(name);
  return route(normal, args);
}

}  // namespace tovlex::cypher
