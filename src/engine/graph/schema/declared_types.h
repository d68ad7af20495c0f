// Declared property types: the words a schema, the type catalogue and a table-property shape use
// to name a kind of value, and what each word accepts.
//
// Declared types are free texts, so every reader needs the same answer to "does this value fit
// this text". The vocabularies are kept here as explicit tables, one per kind of declaration:
//   - declared texts of a schema and of the type catalogue (kDeclaredTypeWords): compared after
//     the full Unicode lower-case mapping; a float accepts integers, a date accepts only the
//     calendar-date kind, and an unknown text accepts every value;
//   - scalar words of a table-property shape (kShapeScalarWords): compared case-sensitively;
//     date and datetime are one kind;
//   - type words of an ontology's property_types (kOntologyTypeWords): the declared texts above
//     less null, plus any, compared after the same lower-casing; the ontology refuses every other
//     word instead of letting it accept everything. Its checks judge values with the declared
//     text rows, where any, having no row, accepts every value as the word says.
// The value types of PROPERTY TYPE constraints are a closed enumeration of their own
// (PropertyType in formats/records/schema_records.h): a constraint refuses, a declared text
// only describes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/formats/records/schema_records.h"
#include "engine/formats/records/text_map.h"
#include "engine/formats/records/type_config_records.h"

namespace tovlex {

// One row of the declared-text vocabulary: the lower-cased words, the value kinds they accept
// and the spelling messages use for them (empty: the declared text as given).
struct DeclaredTypeRow {
  std::span<const std::string_view> words;
  std::span<const ValueTag> accepts;
  std::string_view canonical;
};
std::span<const DeclaredTypeRow> declared_type_rows() noexcept;

// The row of a declared text (lower-cased with the full mapping, whole text, no trimming), or
// none for a text outside the vocabulary.
const DeclaredTypeRow* declared_type_row(std::string_view declared);

// Whether a value of kind `kind` satisfies the declared text; true for every unknown text.
bool value_matches_declared_type(ValueTag kind, std::string_view declared);
// The same against a row looked up once (none: an unknown text), for scans over many values.
bool declared_row_accepts(const DeclaredTypeRow* row, ValueTag kind) noexcept;
// The canonical spelling of a declared text's row, or the text exactly as given when its row has
// none (timestamp, list, array, null) or it has no row.
std::string canonical_declared_type(std::string_view declared);
// The name a finding or a message gives a value's kind: "integer" for UniqueId and Int64,
// "float", "string", "boolean", "datetime", "point", "null", "noderef", "duration", "node",
// "relationship", "path", "list", "map", "timestamp".
std::string schema_type_name(ValueTag kind);

// The catalogue's property types of `type` when a write of `property` with a value of `kind`
// must be checked against them; none for the names id, name, type and title, for a Null value,
// for an empty catalogue and for a type the catalogue does not hold.
const TextMap* checked_property_types(std::string_view type, std::string_view property,
                                      ValueTag kind, const NodeTypeMetadata& catalogue);

// Whether the declared schema's declaration of `type` names `property` (required, optional, a
// declared type, the primary key or a member of a unique tuple).
bool schema_declares_property(std::string_view type, std::string_view property,
                              const SchemaDefinition* schema);

// Whether an ontology may declare a property with this type word (compared after the full
// lower-case mapping).
bool ontology_type_word_known(std::string_view word);

// The scalar words of table-property shapes.
struct ShapeScalarWord {
  std::string_view word;
  ScalarKind kind;
};
std::span<const ShapeScalarWord> shape_scalar_words() noexcept;
std::optional<ScalarKind> shape_scalar_from_word(std::string_view word) noexcept;
// "string", "integer", "float", "boolean", "datetime".
std::string_view shape_scalar_canonical_name(ScalarKind kind) noexcept;

}  // namespace tovlex
