// What every part of the graph description shares: the option record of one describe() call,
// the front end it is written for, the size class of a graph, the call forms of the hints that
// tell an agent what to ask next, the escaping of graph text and the state lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::introspection {

// The front end a description is written for; it decides the form of every "ask for more"
// hint. Codes above 2 come from callers that only know newer front ends: they read as Mcp.
enum class DescribeSurface : std::uint8_t { Python = 0, Cli = 1, Mcp = 2 };

DescribeSurface describe_surface_from_code(std::uint64_t code) noexcept;

// One axis of a describe() call: off, the compact form, or the named topics. An empty topic list
// still asks for the axis.
struct DescribeDetail {
  enum class Kind : std::uint8_t { Off, Compact, Topics };
  Kind kind = Kind::Off;
  std::vector<std::string> topics;

  static DescribeDetail off() { return {}; }
  static DescribeDetail compact() { return {Kind::Compact, {}}; }
  static DescribeDetail named(std::vector<std::string> names) {
    return {Kind::Topics, std::move(names)};
  }
  bool requested() const noexcept { return kind != Kind::Off; }
};

inline constexpr std::uint64_t kDefaultMaxPairs = 50;

struct DescribeOptions {
  // Source and target type pairs listed per connection type; absent means kDefaultMaxPairs.
  std::optional<std::uint64_t> max_pairs;
  // Absent: sample values are printed whole.
  std::optional<std::uint64_t> sample_truncate;
  DescribeDetail connections;
  DescribeDetail cypher;
  DescribeDetail fluent;
  // In the caller's order; a name given twice stays twice.
  std::optional<std::vector<std::string>> types;
  std::optional<std::string> type_search;
  DescribeSurface surface = DescribeSurface::Python;

  // True when the call asks for one of the axis documents rather than the overview or the
  // focused document.
  bool axis_requested() const noexcept {
    return type_search.has_value() || connections.requested() || cypher.requested() ||
           fluent.requested();
  }
};

// The size class that picks the overview document, by the number of core node types.
enum class OverviewTier : std::uint8_t { Small = 0, Medium = 1, Large = 2, Huge = 3 };

OverviewTier overview_tier_for(std::uint64_t core_type_count) noexcept;

// "describe({py})", "tovlex describe GRAPH {cli}" or "graph_overview({py})"; the arguments are
// inserted as given.
std::string describe_call_form(DescribeSurface surface, std::string_view python_args,
                               std::string_view cli_args);

// Graph text made safe for an attribute or element: "&", "<", ">" and the double quote as
// entities, tab, line feed and carriage return as character references (so a name reads back
// exactly), and what XML 1.0 cannot hold at all (other control characters, U+FFFE, U+FFFF, bytes
// that are not UTF-8) as a readable escape: a backslash, "u" and four hex digits for a
// character, a backslash, "x" and two hex digits for a byte. Apostrophes stay.
std::string xml_escape(std::string_view text);

// The same for the text of an element that keeps its layout: tab and line feed stay as they are.
std::string xml_escape_text(std::string_view text);

// Whether a user's type, property or relationship type name can stand as an element or
// attribute name as it is: an XML name without a colon (a namespace prefix to a namespace-aware
// reader), not starting with "xml" in any case (reserved, "xmlns" declares a namespace), made of
// ASCII letters, digits, "_", "-" and "." and the letters of the common alphabets and scripts
// that every XML reader takes. Other names are written as attribute values instead.
bool is_plain_xml_name(std::string_view name) noexcept;

// The read-only line, then the schema-locked line, each only when its flag is set. The read-only
// mode lives on the Python handle, so the caller passes it.
void describe_state_blocks(const DirGraph& graph, bool read_only, std::string& out);

}  // namespace tovlex::introspection
