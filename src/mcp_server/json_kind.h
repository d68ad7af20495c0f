// A JSON value written with its kind named ("Bool(true)", "String(\"x\")", "Number(3)"), so that
// a refusal of a manifest setting says what it found.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tovlex::mcp_server {

std::string json_kind_notation(const nlohmann::json& v);

}  // namespace tovlex::mcp_server
