// The variant-tagged JSON of values that the graph exports write.
//
// A value with a payload is an object whose single member is named after its variant
// ({"Int64":-5}, {"List":[...]}); Null is the bare string "Null". Node, relationship and map
// payloads are objects of their own ({"id":..,"labels":[..],"properties":{..}}). The text is
// compact (no whitespace) and every byte of it is fixed: exports are compared byte for byte.
// Floats use the query-result layout (1.0, 1e+16, 1e-6; null when not finite), dates and times
// the shared date layouts.
#pragma once

#include <string>

namespace tovlex {

class Value;
class PropMap;
struct NodeValue;
struct RelValue;

void append_result_json(std::string& out, const Value& v);
std::string value_result_json(const Value& v);

void append_node_result_json(std::string& out, const NodeValue& n);
void append_rel_result_json(std::string& out, const RelValue& r);
void append_prop_map_result_json(std::string& out, const PropMap& m);

}  // namespace tovlex
