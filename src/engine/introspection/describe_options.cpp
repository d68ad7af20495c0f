#include "engine/introspection/describe_options.h"

#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/utf8.h"

namespace tovlex::introspection {

DescribeSurface describe_surface_from_code(std::uint64_t code) noexcept {
  if (code == 0) return DescribeSurface::Python;
  if (code == 1) return DescribeSurface::Cli;
  return DescribeSurface::Mcp;
}

OverviewTier overview_tier_for(std::uint64_t core_type_count) noexcept {
  if (core_type_count < 16) return OverviewTier::Small;
  if (core_type_count <= 200) return OverviewTier::Medium;
  if (core_type_count <= 5000) return OverviewTier::Large;
  return OverviewTier::Huge;
}

std::string describe_call_form(DescribeSurface surface, std::string_view python_args,
                               std::string_view cli_args) {
  switch (surface) {
    case DescribeSurface::Python:
      return fmt::format("describe({})", python_args);
    case DescribeSurface::Cli:
      return fmt::format("tovlex describe GRAPH {}", cli_args);
    case DescribeSurface::Mcp:
      break;
  }
  return fmt::format("graph_overview({})", python_args);
}

namespace {

// Letters outside ASCII that XML readers of either edition of the name rules take, in both
// the first and the later places of a name.
constexpr std::pair<char32_t, char32_t> kNameLetters[] = {
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0xFF},     {0x100, 0x131},   {0x134, 0x13E},
    {0x141, 0x148},   {0x14A, 0x17E},   {0x180, 0x1C3},   {0x391, 0x3A1},   {0x3A3, 0x3CE},
    {0x401, 0x40C},   {0x40E, 0x44F},   {0x451, 0x45C},   {0x45E, 0x481},   {0x3041, 0x3094},
    {0x30A1, 0x30FA}, {0x4E00, 0x9FA5}, {0xAC00, 0xD7A3}};

bool is_name_letter(char32_t c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  for (const auto& [low, high] : kNameLetters)
    if (c >= low && c <= high) return true;
  return false;
}

}  // namespace

bool is_plain_xml_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  if (name.size() >= 3 && ascii_iequals(name.substr(0, 3), "xml")) return false;
  bool first = true;
  while (!name.empty()) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(name, c);
    if (n == 0) return false;
    name.remove_prefix(n);
    const bool later = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!is_name_letter(c) && (first || !later)) return false;
    first = false;
  }
  return true;
}

namespace {

// `keep_layout`: tab and line feed stay as they are (element text keeps them exactly).
std::string escape_for_xml(std::string_view text, bool keep_layout) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      char32_t c = 0;
      const std::size_t n = utf8_decode(text.substr(i), c);
      if (n == 0) {
        // Not UTF-8: the byte is named, as a parser would refuse it.
        out += fmt::format("\\x{:02X}", byte);
        ++i;
      } else if (c == 0xFFFE || c == 0xFFFF) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (byte) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // A reader folds these to spaces in an attribute and a carriage return to a line feed
      // anywhere; a character reference reads back as written.
      case '\t': out += keep_layout ? "\t" : "&#9;"; break;
      case '\n': out += keep_layout ? "\n" : "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // XML 1.0 holds no other control character, not even as a reference: it is named.
        if (byte < 0x20) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(byte));
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string xml_escape(std::string_view text) { return escape_for_xml(text, false); }

std::string xml_escape_text(std::string_view text) { return escape_for_xml(text, true); }

namespace {

constexpr std::string_view kReadOnlyLine =
    "  <read-only>Cypher mutations are disabled</read-only>\n";
constexpr std::string_view kSchemaLockedLine =
    "  <schema-locked>Queries and mutations validated against schema — unknown node "
    "types/properties rejected. A typo'd label in MATCH raises rather than returning zero rows, "
    "and so does a property no node of the type has, read anywhere (WHERE/RETURN/WITH/ORDER BY), "
    "and a comparison against a property's declared IS :: type that no value of that type can "
    "satisfy</schema-locked>\n";

}  // namespace

void describe_state_blocks(const DirGraph& graph, bool read_only, std::string& out) {
  if (read_only) out += kReadOnlyLine;
  if (graph.schema_locked) out += kSchemaLockedLine;
}

}  // namespace tovlex::introspection
