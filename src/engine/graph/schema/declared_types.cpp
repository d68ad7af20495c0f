/*
 * Maps free-text type words to value kinds through constant tables, and judges values and property
 * names against them. A declared text is lower-cased, matched to a row, and the row then gives
 * both the accepted kinds and the canonical spelling. Shape words take a separate path with their
 * own table and no lower-casing. Two further lookups tell callers which catalogue entry a write
 * must be checked against and whether a schema names a property. The tables are immutable and
 * static, so returned rows and spans stay valid for the whole run.
 */
#include "engine/graph/schema/declared_types.h"

#include <algorithm>
#include <array>

#include "engine/datatypes/unicode_case.h"

namespace tovlex {

namespace {

using VTag = ValueTag;

// Words in these lists must be lower case, since the text compared with them has already been
// lower-cased; an entry with a capital would never match.
constexpr std::string_view kStringWords[] = {"str", "string"};
constexpr std::string_view kIntegerWords[] = {"int", "i64", "int64", "integer", "uniqueid"};
constexpr std::string_view kFloatWords[] = {"f64", "float", "float64", "double", "number"};
constexpr std::string_view kBooleanWords[] = {"bool", "boolean"};
constexpr std::string_view kDateWords[] = {"date"};
constexpr std::string_view kDateTimeWords[] = {"datetime"};
constexpr std::string_view kTimestampWords[] = {"timestamp"};
constexpr std::string_view kListWords[] = {"list", "array"};
constexpr std::string_view kPointWords[] = {"point"};
constexpr std::string_view kNullWords[] = {"null"};

constexpr ValueTag kStringKinds[] = {VTag::String};
constexpr ValueTag kIntegerKinds[] = {VTag::UniqueId, VTag::Int64};
// A declared float takes integers too: a whole number stored as an integer is still a number.
constexpr ValueTag kFloatKinds[] = {VTag::UniqueId, VTag::Int64, VTag::Float64};
constexpr ValueTag kBooleanKinds[] = {VTag::Boolean};
constexpr ValueTag kDateKinds[] = {VTag::DateTime};
// The wider word takes both kinds, while timestamp refuses a DateTime value and date refuses a
// Timestamp value.
constexpr ValueTag kDateTimeKinds[] = {VTag::DateTime, VTag::Timestamp};
constexpr ValueTag kTimestampKinds[] = {VTag::Timestamp};
constexpr ValueTag kListKinds[] = {VTag::List};
constexpr ValueTag kPointKinds[] = {VTag::Point};
constexpr ValueTag kNullKinds[] = {VTag::Null};

// The first row holding a word wins, so a word belongs in one row only. An empty third field makes
// canonical_declared_type return the caller's own text. The rows hold spans into the arrays above,
// which therefore need static storage.
constexpr DeclaredTypeRow kDeclaredTypeRows[] = {
    {kStringWords, kStringKinds, "string"},
    {kIntegerWords, kIntegerKinds, "integer"},
    {kFloatWords, kFloatKinds, "float"},
    {kBooleanWords, kBooleanKinds, "boolean"},
    {kDateWords, kDateKinds, "datetime"},
    {kDateTimeWords, kDateTimeKinds, "datetime"},
    {kTimestampWords, kTimestampKinds, ""},
    {kListWords, kListKinds, ""},
    {kPointWords, kPointKinds, "point"},
    {kNullWords, kNullKinds, ""},
};

// By ValueTag number.
constexpr std::array<std::string_view, kValueTagCount> kKindNames = {
    "integer",  "integer", "float", "string",       "boolean", "datetime", "point", "null",
    "noderef",  "duration", "node", "relationship", "path",    "list",     "map",   "timestamp",
};

// No word here maps to a timestamp, list or point, so those texts are not shape scalars.
constexpr ShapeScalarWord kShapeScalarWords[] = {
    {"str", ScalarKind::String},     {"string", ScalarKind::String},
    {"int", ScalarKind::Integer},    {"integer", ScalarKind::Integer},
    {"float", ScalarKind::Float},    {"bool", ScalarKind::Boolean},
    {"boolean", ScalarKind::Boolean}, {"date", ScalarKind::DateTime},
    {"datetime", ScalarKind::DateTime},
};

// By ScalarKind number.
constexpr std::string_view kShapeScalarNames[] = {"string", "integer", "float", "boolean",
                                                  "datetime"};

// Every word of the declared rows except null, plus any.
constexpr std::string_view kOntologyTypeWords[] = {
    "str",   "string", "int",     "integer", "i64",      "int64",     "uniqueid",
    "f64",   "float",  "float64", "double",  "number",   "bool",      "boolean",
    "date",  "datetime", "timestamp", "point", "list",   "array",     "any"};

// Compared case-sensitively: "Name" is not exempt.
constexpr std::string_view kExemptPropertyNames[] = {"id", "name", "type", "title"};

bool contains_name(const TextList& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::span<const DeclaredTypeRow> declared_type_rows() noexcept { return kDeclaredTypeRows; }

bool ontology_type_word_known(std::string_view word) {
  const std::string lowered = to_lower_full(word);
  return std::find(std::begin(kOntologyTypeWords), std::end(kOntologyTypeWords), lowered) !=
         std::end(kOntologyTypeWords);
}

// The pointer refers to the static table, so a scan can look the row up once and reuse it for each
// value.
const DeclaredTypeRow* declared_type_row(std::string_view declared) {
  const std::string lowered = to_lower_full(declared);
  for (const DeclaredTypeRow& row : kDeclaredTypeRows) {
    if (std::find(row.words.begin(), row.words.end(), lowered) != row.words.end()) return &row;
  }
  return nullptr;
}

bool declared_row_accepts(const DeclaredTypeRow* row, ValueTag kind) noexcept {
  // A text outside the vocabulary describes nothing checkable: it accepts every value.
  if (row == nullptr) return true;
  return std::find(row->accepts.begin(), row->accepts.end(), kind) != row->accepts.end();
}

bool value_matches_declared_type(ValueTag kind, std::string_view declared) {
  return declared_row_accepts(declared_type_row(declared), kind);
}

// "Double" becomes "float" and "date" becomes "datetime", while "Array" and an unknown word come
// back with their original case.
std::string canonical_declared_type(std::string_view declared) {
  const DeclaredTypeRow* row = declared_type_row(declared);
  if (row == nullptr || row->canonical.empty()) return std::string(declared);
  return std::string(row->canonical);
}

std::string schema_type_name(ValueTag kind) {
  // The tag number is the index, so a new or reordered ValueTag needs the same change in
  // kKindNames.
  return std::string(kKindNames[static_cast<std::size_t>(kind)]);
}

// The returned pointer refers into the catalogue and must not outlive it or a change to it. A null
// result means there is nothing to check, not that the check failed.
const TextMap* checked_property_types(std::string_view type, std::string_view property,
                                      ValueTag kind, const NodeTypeMetadata& catalogue) {
  if (std::find(std::begin(kExemptPropertyNames), std::end(kExemptPropertyNames), property) !=
      std::end(kExemptPropertyNames))
    return nullptr;
  if (kind == ValueTag::Null || catalogue.empty()) return nullptr;
  auto it = catalogue.find(std::string(type));
  return it == catalogue.end() ? nullptr : &it->second;
}

// Names are matched exactly, and a missing schema or an undeclared type gives false.
bool schema_declares_property(std::string_view type, std::string_view property,
                              const SchemaDefinition* schema) {
  if (schema == nullptr) return false;
  auto it = schema->node_schemas.find(std::string(type));
  if (it == schema->node_schemas.end()) return false;
  const NodeSchemaDefinition& d = it->second;
  if (contains_name(d.required_fields, property) || contains_name(d.optional_fields, property))
    return true;
  if (d.field_types.contains(std::string(property))) return true;
  if (d.primary_key && *d.primary_key == property) return true;
  if (d.unique) {
    // Membership in one tuple is enough: with a unique tuple (a, b), b alone counts as declared.
    for (const TextList& tuple : *d.unique)
      if (contains_name(tuple, property)) return true;
  }
  return false;
}

std::span<const ShapeScalarWord> shape_scalar_words() noexcept { return kShapeScalarWords; }

// Case matters here: "int" gives Integer, but "Int" gives none, although declared_type_row would
// accept it.
std::optional<ScalarKind> shape_scalar_from_word(std::string_view word) noexcept {
  for (const ShapeScalarWord& w : kShapeScalarWords)
    if (w.word == word) return w.kind;
  return std::nullopt;
}

std::string_view shape_scalar_canonical_name(ScalarKind kind) noexcept {
  // Indexed by the enum's number, so kShapeScalarNames must keep the order of ScalarKind.
  return kShapeScalarNames[static_cast<std::size_t>(kind)];
}

}  // namespace tovlex
