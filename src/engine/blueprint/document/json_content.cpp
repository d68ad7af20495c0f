/*
 * Buffers one JSON value as a Content tree, so it can be judged after it has been read, and turns
 * such a tree into error wording or a JSON value. read_content picks a branch from the next
 * character and calls itself for nested values. Generic values take the same route: they are
 * buffered first and then converted.
 */
#include "engine/blueprint/document/json_content.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/formats/json/json_reader.h"

namespace tovlex::blueprint {

Content read_content(JsonReader& r) {
  Content c;
  int ch = r.peek();
  switch (ch) {
    case 'n':
    case 't':
    case 'f': {
      // The literal is told apart by the words the reader uses to describe it, so these
      // comparisons depend on that exact wording.
      std::string what = r.describe_value();
      if (what == "null") {
        c.kind = Content::Kind::Null;
      } else {
        c.kind = Content::Kind::Bool;
        c.b = what == "boolean `true`";
      }
      break;
    }
    case '"':
      c.kind = Content::Kind::String;
      c.s = r.read_string_token();
      break;
    case '[': {
      c.kind = Content::Kind::Seq;
      r.open('[');
      // Tells the reader that no separator is due yet, so every container, nested ones included,
      // needs its own flag.
      bool first = true;
      while (r.next_element(first)) c.seq.push_back(read_content(r));
      break;
    }
    case '{': {
      c.kind = Content::Kind::Map;
      r.open('{');
      bool first = true;
      std::string key;
      while (r.next_key(first, key)) {
        Content v = read_content(r);
        // Appending rather than assigning keeps repeated keys, which the compute steps rely on to
        // detect duplicate fields.
        c.map.emplace_back(std::move(key), std::move(v));
      }
      break;
    }
    default:
      if (ch == '-' || (ch >= '0' && ch <= '9')) {
        JsonReader::Number n = r.read_number();
        switch (n.kind) {
          case JsonReader::Number::Kind::Unsigned:
            c.kind = Content::Kind::Unsigned;
            c.u = n.u;
            break;
          case JsonReader::Number::Kind::Negative:
            c.kind = Content::Kind::Negative;
            c.i = n.i;
            break;
          case JsonReader::Number::Kind::Float:
            c.kind = Content::Kind::Float;
            c.f = n.f;
            break;
        }
      } else {
        // Let the reader word the failure (end of input, unexpected byte).
        r.skip_value();
      }
  }
  // Taken after the value is consumed. In ["a",5] starting at offset 0, "a" ends at 4, 5 at 6 and
  // the list at 7.
  c.end = r.offset();
  return c;
}

std::string describe_content(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null: return "null";
    case Content::Kind::Bool: return c.b ? "boolean `true`" : "boolean `false`";
    case Content::Kind::Unsigned: return fmt::format("integer `{}`", c.u);
    case Content::Kind::Negative: return fmt::format("integer `{}`", c.i);
    case Content::Kind::Float:
      return fmt::format("floating point `{}`", format_float_type_error(c.f));
    case Content::Kind::String: return "string " + json_message_quote(c.s);
    case Content::Kind::Seq: return "sequence";
    case Content::Kind::Map: return "map";
  }
  return "value";
}

nlohmann::json content_to_json(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null: return nullptr;
    case Content::Kind::Bool: return c.b;
    case Content::Kind::Unsigned: return c.u;
    case Content::Kind::Negative: return c.i;
    case Content::Kind::Float: return c.f;
    case Content::Kind::String: return c.s;
    case Content::Kind::Seq: {
      // Starting from an explicit array keeps an empty list as [], since a default json value is
      // null. The object case below does the same for {}.
      nlohmann::json out = nlohmann::json::array();
      for (const Content& e : c.seq) out.push_back(content_to_json(e));
      return out;
    }
    case Content::Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning by key makes the last repeat win: {"a":1,"a":2} becomes {"a":2}.
      for (const auto& [k, v] : c.map) out[k] = content_to_json(v);
      return out;
    }
  }
  return nullptr;
}

GenericValue read_generic_value(JsonReader& r) {
  // The pointee is const, so copies of a record can share one value without affecting each other.
  return std::make_shared<const nlohmann::json>(content_to_json(read_content(r)));
}

}  // namespace tovlex::blueprint
