// The N-Triples line parser of the loader.
//
// Dumps such as Wikidata's truthy dumps have one triple per line, the three terms separated by
// single spaces and the line closed by a full stop. The parser recognises exactly that layout and
// never reports an error: a line that does not fit is skipped (nothing is returned). Subject,
// predicate and entity identifiers are slices of the line; only literal values are copied.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::ntriples {

inline constexpr std::string_view kEntityPrefix = "http://www.wikidata.org/entity/";
inline constexpr std::string_view kDirectPropertyPrefix = "http://www.wikidata.org/prop/direct/";
// The bytes that open every line the reader keeps: "<", the entity prefix and "Q".
inline constexpr std::string_view kItemLineStart = "<http://www.wikidata.org/entity/Q";

enum class PredicateKind : std::uint8_t { Direct, Label, Description, AltLabel, InstanceOf, Other };

struct ObjectTerm {
  enum class Kind : std::uint8_t { Entity, Plain, LangTagged, Typed, Other };
  Kind kind = Kind::Other;
  // Entity: the identifier ("Q5"); LangTagged: the tag; Typed: the datatype IRI. Slices of the
  // object text.
  std::string_view text;
  // The unescaped value of a literal.
  std::string value;
  // The first escape of the literal that names no character (half of a surrogate pair alone, or
  // a value past U+10FFFF), as written.
  std::optional<std::string> bad_escape;
};

struct ParsedTriple {
  // The subject's identifier ("Q42"), or none when the subject is not a Wikidata item.
  std::optional<std::string_view> subject;
  PredicateKind predicate = PredicateKind::Other;
  // Direct: the property id ("P31").
  std::string_view property;
  std::string_view object_text;
  ObjectTerm object;
};

// The line grammar; `line` may still carry its line break (it is trimmed away).
std::optional<ParsedTriple> parse_triple_line(std::string_view line);

// The typed term of an object text.
ObjectTerm parse_object(std::string_view text);

// The text of a literal that may serve as a label or description under the language filter
// (none: every tag passes; a set: exactly its tags).
std::optional<std::string> literal_text(const ObjectTerm& term,
                                        const std::set<std::string, std::less<>>* languages);

// Whether every byte is below 0x80 (checked a word at a time).
bool is_ascii_text(std::string_view s) noexcept;

// The number of an entity id "Q" followed by an unsigned 32-bit decimal (one "+" after the "Q"
// accepted), or none.
std::optional<std::uint32_t> parse_q_number(std::string_view id);

// The property value of a typed literal: numbers and booleans of the XSD types become numbers
// and booleans when their lexical form reads as one, everything else stays text.
Value typed_literal_value(std::string_view lexical, std::string_view datatype);

}  // namespace tovlex::ntriples
