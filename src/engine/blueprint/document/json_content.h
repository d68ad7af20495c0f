// Values of a blueprint that are read whole before they are judged.
//
// Two kinds of blueprint value cannot be read field by field off the pull reader: values whose
// form is decided by trying one form after another (time keys, junction targets) and compute
// steps, whose "op" member may stand anywhere among the others. They are buffered as Content
// first: members in document order with repeats kept, so the judging step sees exactly what the
// document holds. Each node remembers where it ended, so a failure found afterwards still names
// a position in the file.
//
// Generic values (the `extra` members of records, filter conditions) are held as JSON values
// whose objects keep ascending key order with the last of repeated keys; they are shared and
// never changed after reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovlex {
class JsonReader;
}

namespace tovlex::blueprint {

struct Content {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Content> seq;
  std::vector<std::pair<std::string, Content>> map;
  // Reader offset just after the value.
  std::size_t end = 0;
};

// Reads one whole value off the reader (its syntax and nesting rules apply).
Content read_content(JsonReader& r);
// The value as type errors describe it ("null", "boolean `true`", "integer `5`", "floating
// point `1.5`", "string \"a\"", "sequence", "map").
std::string describe_content(const Content& c);

using GenericValue = std::shared_ptr<const nlohmann::json>;
// Reads one whole value into a shared JSON value (objects in ascending key order, a repeated
// key keeping its last value; integers stay unsigned or signed, other numbers floats).
GenericValue read_generic_value(JsonReader& r);
// The JSON value of buffered content, by the same rules.
nlohmann::json content_to_json(const Content& c);

}  // namespace tovlex::blueprint
