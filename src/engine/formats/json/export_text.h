// The two text forms the graph-drawing exports share.
//
// export_value_text writes one property value as the JSON value text that follows its name in
// the property objects of the GraphML and D3 JSON documents: compact, no spaces, floats in the
// shortest positional form (1 for 1.0, 0.0000001, -0) with null for NaN and the infinities,
// dates and timestamps as JSON strings, durations and points as small objects, and structured
// values (nodes, relationships, paths, lists, maps) in their tagged result JSON.
//
// export_xml_escape turns a text into XML character data for the GraphML and GEXF documents.
// It is strict: a character an XML 1.0 document cannot carry (most C0 controls, U+FFFE,
// U+FFFF) is refused with a message instead of being dropped or replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

class Value;

// The refusal of export_xml_escape ("{:04X}" is the code point).
inline constexpr std::string_view kXmlUnrepresentableText =
    "XML export cannot represent character U+{:04X}";

void append_export_value_text(std::string& out, const Value& v);
std::string export_value_text(const Value& v);

// Appends the escaped `text` to `out`. On a refused character returns the message; `out` then
// holds a partial text the caller discards.
std::optional<std::string> append_xml_escaped(std::string& out, std::string_view text);

// The escaped text, or the message naming the first character XML cannot carry.
struct XmlEscaped {
  std::string text;
  std::optional<std::string> error;
};
XmlEscaped export_xml_escape(std::string_view text);

}  // namespace tovlex
