// The ontology document: the map (or JSON text) in which a user declares classes and
// relationship semantics, read into an OntologyStore with exact refusal texts.
//
// Every map of the document is walked in key order, so the first failure reported for a
// document is the same on every run. The last step is ontology::validate, which checks the
// rules that span declarations.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine/formats/records/ontology_records.h"

namespace tovlex {

class Value;

// The store the document declares, or the text of the first failure met.
std::variant<OntologyStore, std::string> parse_ontology_document(const Value& document);

// The same from JSON text; text the JSON reader refuses gives "ontology JSON parse: ..." with the
// reader's own message.
std::variant<OntologyStore, std::string> ontology_from_json(std::string_view text);

}  // namespace tovlex
