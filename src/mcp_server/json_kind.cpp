/*
 * Names the kind of a JSON value by one switch on its type, calling itself for the elements of an
 * array, while an object is dumped whole with no kinds inside.
 */
#include "mcp_server/json_kind.h"

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"

namespace tovlex::mcp_server {

std::string json_kind_notation(const nlohmann::json& v) {
  using Json = nlohmann::json;
  switch (v.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return fmt::format("Bool({})", v.get<bool>());
    case Json::value_t::string:
      return fmt::format("String({})", debug_quote(v.get_ref<const std::string&>()));
    case Json::value_t::array: {
      std::string out = "Array [";
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        out += json_kind_notation(item);
      }
      return out + "]";
    }
    case Json::value_t::object:
      return "Object " + v.dump();
    default:
      // Signed, unsigned and floating numbers share this branch: 3 gives Number(3), 1.5 gives
      // Number(1.5).
      return fmt::format("Number({})", v.dump());
  }
}

}  // namespace tovlex::mcp_server
