// Debug text of values and of the engine records defined beside them.
//
// The form is generated from each type's declaration: a record with named fields prints
// Name { field: value, ... }, a variant with unnamed payloads Name(payload, ...), a variant
// without payload its bare name. Enumerations print the variant only (Int64(3), never
// Value::Int64(3)); a value nested anywhere keeps its variant name. Texts are quoted and
// escaped, dates and date-times unquoted, floats in the debug layout (1.0, 1e16, 1e-5, NaN).
// Error messages quote offending values in this text, so its bytes are fixed.
#pragma once

#include <optional>
#include <string>

#include "engine/io/file/records/schema_records.h"

namespace tovlex {

class Value;
class PropMap;
struct NodeValue;
struct RelValue;
struct PathValue;
struct RelationshipIncarnation;
struct InternedKey;
struct InternerCollision;

namespace binary_codec {
class BinaryCodecError;
}

void append_debug(std::string& out, const Value& v);
void append_debug(std::string& out, const PropMap& m);
void append_debug(std::string& out, const NodeValue& n);
void append_debug(std::string& out, const RelValue& r);
void append_debug(std::string& out, const PathValue& p);
void append_debug(std::string& out, const RelationshipIncarnation& i);
void append_debug(std::string& out, InternedKey k);
void append_debug(std::string& out, const InternerCollision& c);
void append_debug(std::string& out, PropertyType t);
// The failures of the compact encoding: Encode { codec, message }, Decode { .. },
// SizeLimit { actual, limit }, AllocationLimit { .. }, TrailingBytes { remaining },
// UnknownCodecVersion(n).
void append_debug(std::string& out, const binary_codec::BinaryCodecError& e);

template <class T>
std::string debug_text(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace tovlex
