// The one entry for calls of built-in non-aggregate functions in Cypher expressions.
//
// The expression evaluator hands over the function name as written and the call's arguments;
// the name is normalised once (full Unicode lower case, a leading "tovlex." removed) and routed
// to the family that owns it: string, numeric, temporal, graph, collection, spatial, time
// series, vector, embedding, utility, in that order. The answer is a Value; a refusal throws
// EngineError (CypherExecution) with the message the query reports, and an argument whose
// evaluation fails ends the call with that failure unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex::cypher {

Value call_scalar_function(std::string_view name, FunctionArgs& args);

// Full Unicode lower case, then a leading "tovlex." removed.
std::string normalise_function_name(std::string_view name);

// The families. Each takes the normalised name and answers a Value, throws its failure, or
// answers nothing when the name is not one of its own (whatever the arguments, a family never
// answers nothing for a name it owns).
std::optional<Value> call_string_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_numeric_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_temporal_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_graph_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_collection_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_spatial_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_timeseries_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_vector_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_embedding_function(std::string_view name, FunctionArgs& args);
std::optional<Value> call_utility_function(std::string_view name, FunctionArgs& args);

}  // namespace tovlex::cypher
