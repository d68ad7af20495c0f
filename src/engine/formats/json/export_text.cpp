/*
 * Builds the text pieces of the graph exports by appending to a string the caller owns.
 * append_export_value_text picks the form by the value's tag, writes scalars itself and passes
 * structured values to append_result_json. append_xml_escaped works apart from it, copying
 * stretches of plain text with character references between them, and export_xml_escape wraps it
 * so that a refused text yields no partial output.
 */
#include "engine/formats/json/export_text.h"

#include <cmath>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value.h"
#include "engine/formats/json/json_sink.h"
#include "engine/formats/json/result_json.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {

// JSON has no spelling for NaN or the infinities, hence the null. In a point the rule applies to
// each coordinate alone, as in {"lat":null,"lon":2}.
void append_export_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float_shortest(out, v);
}

}  // namespace

void append_export_value_text(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Null: out += "null"; return;
    case ValueTag::Boolean: out += v.as_bool() ? "true" : "false"; return;
    case ValueTag::UniqueId: append_uint(out, v.as_unique_id()); return;
    case ValueTag::NodeRef: append_uint(out, v.as_node_ref()); return;
    case ValueTag::Int64: append_int(out, v.as_int64()); return;
    case ValueTag::Float64: append_export_float(out, v.as_float64()); return;
    case ValueTag::String: append_json_string(out, v.as_str()); return;
    case ValueTag::DateTime:
      out.push_back('"');
      append_date(out, v.as_date().days);
      out.push_back('"');
      return;
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      out.push_back('"');
      append_date_time(out, t.date.days, t.seconds, t.nanos, 'T');
      out.push_back('"');
      return;
    }
    case ValueTag::Duration: {
      const Duration& d = v.as_duration();
      out += "{\"months\":";
      append_int(out, d.months);
      out += ",\"days\":";
      append_int(out, d.days);
      out += ",\"seconds\":";
      append_int(out, d.seconds);
      out.push_back('}');
      return;
    }
    case ValueTag::Point: {
      const Point p = v.as_point();
      out += "{\"lat\":";
      append_export_float(out, p.lat);
      out += ",\"lon\":";
      append_export_float(out, p.lon);
      out.push_back('}');
      return;
    }
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: {
      // The tagged writer has no failure of its own; one that ran out of memory half-way would
      // leave a broken text, so the whole value degrades to null instead.
      const std::size_t mark = out.size();
      try {
        append_result_json(out, v);
      } catch (const std::exception&) {
        // Cuts off whatever the writer had appended and keeps the text that stood in out before
        // this value.
        out.resize(mark);
        out += "null";
      }
      return;
    }
  }
  out += "null";
}

std::string export_value_text(const Value& v) {
  std::string out;
  append_export_value_text(out, v);
  return out;
}

std::optional<std::string> append_xml_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      char32_t c = 0;
      std::size_t n = utf8_decode(text.substr(i), c);
      if (n == 0) {
        // Not a well-formed sequence: the engine's texts are UTF-8, so this byte is copied as
        // it is, like any other.
        ++i;
        continue;
      }
      // UTF-8 can encode these two, yet XML 1.0 does not allow them, even as character references.
      if (c == 0xFFFE || c == 0xFFFF)
        return fmt::format(fmt::runtime(kXmlUnrepresentableText), static_cast<unsigned>(c));
      i += n;
      continue;
    }
    const char* ref = nullptr;
    switch (byte) {
      // XML parsers turn a raw tab or line break in an attribute into a space, and a raw carriage
      // return in content into a line feed; as references all three survive.
      case '\t': ref = "&#9;"; break;
      case '\n': ref = "&#10;"; break;
      case '\r': ref = "&#13;"; break;
      case '"': ref = "&quot;"; break;
      case '&': ref = "&amp;"; break;
      case '\'': ref = "&apos;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      default:
        // The remaining C0 controls end the call, so byte 0x01 is reported as U+0001. Byte 0x7F
        // passes, as XML 1.0 allows it.
        if (byte < 0x20)
          return fmt::format(fmt::runtime(kXmlUnrepresentableText), static_cast<unsigned>(byte));
        ++i;
        continue;
    }
    // For a<b this runs at i = 1: it copies "a", the reference follows and run becomes 2, so the
    // append after the loop copies "b".
    out.append(text.data() + run, i - run);
    out += ref;
    ++i;
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  return std::nullopt;
}

XmlEscaped export_xml_escape(std::string_view text) {
  XmlEscaped r;
  // Escaping never shortens a text, so this is a lower bound and the string may still grow.
  r.text.reserve(text.size());
  r.error = append_xml_escaped(r.text, text);
  if (r.error) r.text.clear();
  return r;
}

}  // namespace tovlex
