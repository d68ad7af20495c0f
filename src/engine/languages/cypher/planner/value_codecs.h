// Value codecs: per-property rules, declared by the tool server, between the form in which agents
// write and read a value (the text Q42) and the form stored in the graph (the integer 42).
//
// Planning decodes the literals that a statement compares with or writes into a codec property,
// and picks the codec of each returned column so that results can be encoded back. Decoding never
// fails a query: a value that does not decode stays as written.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

struct ValueCodec {
  enum class Kind : std::uint8_t { Prefix, Map, Regex };
  enum class StoredType : std::uint8_t { Int, Float, Str };

  std::string property;
  Kind kind = Kind::Prefix;
  // Prefix
  std::string prefix;
  StoredType stored_type = StoredType::Str;
  // Map: agent-facing text -> stored value, one to one
  std::map<std::string, Value> map;
  // Regex
  std::string match;
  std::string decode;
  std::string encode_match;
  std::string encode_replace;

  bool operator==(const ValueCodec&) const = default;
};

// Property name -> codec, for one planning call.
using CodecMap = std::map<std::string, ValueCodec, std::less<>>;

// A later codec for the same property replaces an earlier one.
CodecMap codec_map_from_list(const std::vector<ValueCodec>& codecs);

// The stored form of an agent-facing value, or nothing (only strings decode).
std::optional<Value> decode_codec_value(const ValueCodec& codec, const Value& value);

void decode_query_literals(std::vector<Clause>& clauses, const CodecMap& codecs);
void decode_predicate_literals(Predicate& p, const CodecMap& codecs);
void decode_create_property_literals(std::vector<CreateElement>& elements, const CodecMap& codecs);

// One entry per item of the last top-level RETURN: the codec of `p` for an item `v.p`.
std::vector<std::optional<ValueCodec>> result_codecs_for_return(const std::vector<Clause>& clauses,
                                                                const CodecMap& codecs);

// When `pattern` matches `text` and its first match (leftmost, in the engine's order of
// preference) covers the whole text, `templ` expanded with that match's groups; else nothing
// (also for a pattern that does not compile). Decoding and encoding both rewrite this way.
std::optional<std::string> regex_rewrite_full_match(std::string_view pattern,
                                                    std::string_view templ,
                                                    std::string_view text);

// Expands a replacement template with the groups of a match: $1 and $name (the longest run of
// letters, digits and underscores), ${name} and ${1}, $$ for a dollar sign. A group that did not
// take part expands to nothing; a $ followed by anything else stays as written.
std::string expand_replacement_template(
    std::string_view templ, const std::function<std::optional<std::string>(std::string_view)>& group);

}  // namespace tovlex::cypher
