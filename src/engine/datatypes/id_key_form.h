// The one form of an id under which every stored form that an id lookup calls equal meets.
//
// Ids are stored exactly as they came (a frame's integer column as UniqueId, a Cypher integer as
// Int64, a float as Float64), while a lookup by id probes every numeric twin of the value
// (lookup_value_forms.h). A check that compares stored ids among themselves, such as finding the
// ids more than one node holds, compares these forms so that it sees the nodes a lookup finds
// together: UniqueId 5, Int64 5 and Float64 5.0 are one id.
#pragma once

#include "engine/datatypes/value.h"

namespace tovlex {

// UniqueId n and an integral Float64 within the exact range (below 2^53 in magnitude) become
// Int64; a Timestamp at midnight becomes the DateTime of its day; any other value is itself.
Value id_key_form(const Value& id);

}  // namespace tovlex
