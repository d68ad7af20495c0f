// Reading rules shared by the blueprint's object records: members in document order, a record
// key given twice refused naming its main key (also when the second uses an alias), undeclared
// members kept with their values (or skipped), and the first missing required key, in
// declaration order, refused once the object has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "engine/blueprint/document/node_spec.h"
#include "engine/formats/json/json_reader.h"

namespace tovlex::blueprint::detail {

// Expects an object (else "invalid type: {}, expected struct {struct_name}"). Undeclared
// members go to `extra`, or are skipped when it is null.
void read_object_record(JsonReader& r, std::string_view struct_name,
                        std::span<const RecordField> fields, ExtraMap* extra,
                        const std::function<void(std::size_t)>& read_field);

}  // namespace tovlex::blueprint::detail
