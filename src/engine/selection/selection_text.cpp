/*
 * Renders a selection's levels, its recorded plan, its nodes and the graph's type metadata as
 * plain text. The work is done by appending to one growing string: the public functions walk
 * levels or node indices, look nodes up through the backend, and pass names and values to the
 * small helpers in the unnamed namespace. The functions that walk nodes take a read pin that lasts
 * until they return. A lookup that finds no node leaves out a line, a block or a type, or yields
 * "?", so a selection may outlive some of its nodes.
 */
#include "engine/selection/selection_text.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/selection/selection_retrieval.h"
#include "engine/selection/title_text.h"
#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/formats/records/debug_text.h"

namespace tovlex {

namespace {

// Texts up to this many bytes are shown whole; longer ones keep this many at each end.
constexpr std::size_t kSelTextWholeUpTo = 80;
// Two ends of 37 bytes plus the five of " ... " make 79, so a shortened text never exceeds the 80
// bytes that are shown whole.
constexpr std::size_t kSelTextKeptEachEnd = 37;
// The summary previews this many node indices of a group.
constexpr std::size_t kSelTextPreviewNodes = 5;

// True for a UTF-8 byte of the form 10xxxxxx, which cannot start a character: 0x86 masked with
// 0xC0 gives 0x80, while the lead byte 0xE2 gives 0xC0.
bool sel_text_is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

std::string sel_text_type_name(const DirGraph& graph, const NodeView& view) {
  return graph.interner.resolve(view.record->node_type);
}

// Appends one line for an operation, indented to sit under the "Operations:" heading of
// selection_summary. The last branch takes whatever is left to be a CustomOperation; std::get
// throws std::bad_variant_access otherwise, so a new alternative of the variant needs a branch of
// its own above it.
void sel_text_operation(std::string& out, const SelectionOperation& op) {
  if (const auto* filter = std::get_if<FilterOperation>(&op)) {
    out += "        Filter: ";
    bool first = true;
    for (const ConditionEntry& entry : filter->conditions) {
      if (!first) out += ", ";
      first = false;
      out += entry.property;
      out += '=';
      append_debug(out, entry.condition);
    }
  } else if (const auto* sort = std::get_if<SortOperation>(&op)) {
    out += "        Sort: ";
    // The second half of a key picks the arrow: keys (name, true) and (age, false) read "name ↑,
    // age ↓".
    for (std::size_t i = 0; i < sort->keys.size(); ++i) {
      if (i > 0) out += ", ";
      out += sort->keys[i].first;
      out += sort->keys[i].second ? " \xE2\x86\x91" : " \xE2\x86\x93";  // ↑ ↓
    }
  } else if (const auto* traverse = std::get_if<TraverseOperation>(&op)) {
    out += "        Traverse: type=";
    out += traverse->connection_type;
    if (traverse->direction) fmt::format_to(std::back_inserter(out), ", dir={}", *traverse->direction);
    if (traverse->max_nodes) fmt::format_to(std::back_inserter(out), ", max={}", *traverse->max_nodes);
  } else {
    out += "        Custom: ";
    out += std::get<CustomOperation>(op).description;
  }
  out += '\n';
}

// Appends the parent line and the children line of one group. A parent that is set but does not
// resolve loses only its own line; the children are still listed.
void sel_text_group(std::string& out, const DirGraph& graph,
                    const std::optional<std::uint32_t>& parent,
                    const std::vector<std::uint32_t>& nodes) {
  if (!parent) {
    out += "        Root Selection\n";
  } else if (std::optional<NodeView> view = graph.backend.node_view(*parent)) {
    fmt::format_to(std::back_inserter(out), "        Parent [{}]: {} - {}\n", *parent,
                   sel_text_type_name(graph, *view), title_or_debug_text(view->title()));
  }
  // An empty group ends after its parent line, which also keeps nodes.front() below valid.
  if (nodes.empty()) return;
  // Only the first node is looked up, so the type shown is that node's, and it stays empty when
  // the node does not resolve.
  std::string type_part;
  if (std::optional<NodeView> first = graph.backend.node_view(nodes.front()))
    type_part = fmt::format("({})", sel_text_type_name(graph, *first));
  std::string preview;
  const std::size_t shown = std::min(nodes.size(), kSelTextPreviewNodes);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) preview += ", ";
    append_uint(preview, nodes[i]);
  }
  // Five nodes still print as a complete list. From six on the brackets hold a sample, and the
  // count before them gives the real size.
  if (nodes.size() <= kSelTextPreviewNodes) {
    fmt::format_to(std::back_inserter(out), "            Children: {} {}: [{}]\n", nodes.size(),
                   type_part, preview);
  } else {
    fmt::format_to(std::back_inserter(out), "            Children: {} {}, e.g. [{}, ...]\n",
                   nodes.size(), type_part, preview);
  }
}

void sel_text_property_lines(std::string& out, const TextMap& properties) {
  if (properties.empty()) return;
  out += "    Properties:\n";
  // TextMap is ordered by std::string's comparison, which is byte order.
  for (const auto& [name, type] : properties)
    fmt::format_to(std::back_inserter(out), "      - {}: {}\n", name, type);
}

template <class Set>
std::string sel_text_join(const Set& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The collection form of a value with timestamps to the second, cut when long.
std::string sel_text_block_value(const Value& v) {
  return shorten_long_text(format_collection_value(v, kDateTimeSecondsPattern));
}

// The chains of a traversed selection from the root level to the last one, depth first (the
// last stored child of a node first), at most `limit` of them.
std::vector<std::vector<std::uint32_t>> sel_text_chains(const CurrentSelection& selection,
                                                        std::uint64_t limit) {
  // A stack entry pairs a path with the index of the level holding the children of its last node.
  // A start node therefore enters with 1, and a path is complete once its index equals the number
  // of levels. The caller must pass at least one level, since front() is read without a test.
  std::vector<std::vector<std::uint32_t>> chains;
  const std::size_t depth = selection.levels.size();
  for (std::uint32_t start : selection.levels.front().all_nodes()) {
    std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> stack;
    stack.emplace_back(1, std::vector<std::uint32_t>{start});
    while (!stack.empty()) {
      if (chains.size() >= limit) return chains;
      // The entry is moved out because pop_back destroys it and the pushes below may reallocate
      // the stack; a reference into the stack would dangle.
      auto [level, path] = std::move(stack.back());
      stack.pop_back();
      if (level == depth) {
        chains.push_back(std::move(path));
        continue;
      }
      const SelectionLevel::Groups& groups = selection.levels[level].groups;
      auto group = groups.find(std::optional<std::uint32_t>(path.back()));
      // A path whose last node has no group at the next level is dropped, so chains that stop
      // early never reach the output.
      if (group == groups.end()) continue;
      for (std::uint32_t child : group->second) {
        std::vector<std::uint32_t> longer = path;
        longer.push_back(child);
        // With children 4 and 5 under node 1 in a two-level selection, the paths [1, 4] and [1, 5]
        // are pushed in that order and come off as [1, 5], then [1, 4].
        stack.emplace_back(level + 1, std::move(longer));
      }
    }
    if (chains.size() >= limit) break;
  }
  return chains;
}

}  // namespace

std::string selection_summary(const DirGraph& graph, const CurrentSelection& selection) {
  PinGuard pin = graph.backend.pin_reads();
  std::string out = "Selection State:\n";
  if (selection.levels.empty()) {
    out += "    No active selections\n";
    return out;
  }
  for (std::size_t i = 0; i < selection.levels.size(); ++i) {
    const SelectionLevel& level = selection.levels[i];
    fmt::format_to(std::back_inserter(out), "\nLevel {}:\n", i);
    if (!level.operations.empty()) {
      out += "    Operations:\n";
      for (const SelectionOperation& op : level.operations) sel_text_operation(out, op);
    }
    out += "    Selections:\n";
    for (const auto* group : level.ordered_groups())
      sel_text_group(out, graph, group->first, group->second);
  }
  return out;
}

std::string schema_text(const DirGraph& graph) {
  std::string out = "Graph Schema:\n";
  const NodeTypeMetadata& nodes = *graph.node_type_metadata;
  const auto& connections = *graph.connection_type_metadata;
  // Set only for types that are really printed, so a graph holding nothing but its own skill and
  // recipe types still gets the "No schema metadata found." line.
  bool listed = false;
  for (const auto& [name, properties] : nodes) {
    // The graph's own skill and recipe types are no part of the user's schema.
    if (name == kSkillNodeType || name == kRecipeNodeType) continue;
    listed = true;
    fmt::format_to(std::back_inserter(out), "  Node Type: {}\n", name);
    sel_text_property_lines(out, properties);
    out += '\n';
  }
  for (const auto& [name, meta] : connections) {
    listed = true;
    fmt::format_to(std::back_inserter(out), "  Connection Type: {} ({} -> {})\n", name,
                   sel_text_join(meta.source_types), sel_text_join(meta.target_types));
    sel_text_property_lines(out, meta.property_types);
    out += '\n';
  }
  if (!listed) out += "  No schema metadata found.\n";
  return out;
}

std::string explain_text(const CurrentSelection& selection) {
  if (selection.execution_plan.empty()) return std::string(kNoPlanText);
  std::string out;
  for (const PlanStep& step : selection.execution_plan) {
    if (!out.empty()) out += " -> ";
    out += step.operation;
    if (step.detail) {
      out += ' ';
      out += *step.detail;
    }
    // The number is the step's result count, or its input count when no result was recorded: input
    // 500 without a result reads "(500 nodes)".
    fmt::format_to(std::back_inserter(out), " ({} nodes)",
                   step.result_count.value_or(step.input_count));
  }
  return out;
}

std::string shorten_long_text(std::string_view text) {
  // Past this test the text has at least 81 bytes, so text[37] exists and the tail starts at byte
  // 44 or later. The head ends at 37 at most, so the two pieces cannot overlap.
  if (text.size() <= kSelTextWholeUpTo) return std::string(text);
  // If the byte at the cut is a continuation byte, the cut would split a character, so it moves
  // back to that character's start: a three-byte character beginning at 36 moves the head's end
  // from 37 to 36. The tail moves forward instead, past the rest of a split character.
  std::size_t head = kSelTextKeptEachEnd;
  while (head > 0 && sel_text_is_continuation(text[head])) --head;
  std::size_t tail = text.size() - kSelTextKeptEachEnd;
  while (tail < text.size() && sel_text_is_continuation(text[tail])) ++tail;
  std::string out;
  out.reserve(head + 5 + (text.size() - tail));
  out.append(text.substr(0, head));
  out += " ... ";
  out.append(text.substr(tail));
  return out;
}

std::string selection_to_str(const DirGraph& graph, const CurrentSelection& selection,
                             std::uint64_t limit) {
  const std::vector<std::uint32_t> nodes = level_node_indices(selection);
  if (nodes.empty()) return "(empty selection)";
  PinGuard pin = graph.backend.pin_reads();
  std::string out;
  bool any = false;
  // The minimum is taken in 64 bits; it is no larger than nodes.size(), so the cast back loses
  // nothing even for a huge limit.
  const std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, nodes.size()));
  for (std::size_t i = 0; i < shown; ++i) {
    std::optional<NodeView> view = graph.backend.node_view(nodes[i]);
    // A node that does not resolve prints nothing but still uses up one place of the limit.
    if (!view) continue;
    // Blocks already end in a newline, so this one makes the blank line between them. It depends
    // on a block having been written, not on i, because the first nodes may have been skipped.
    if (any) out += '\n';
    any = true;
    fmt::format_to(std::back_inserter(out), "[{}] {} (id: {})\n", sel_text_type_name(graph, *view),
                   sel_text_block_value(view->title()), sel_text_block_value(view->id()));
    std::vector<NamedValue> properties = view->named_properties(graph.interner);
    std::stable_sort(properties.begin(), properties.end(),
                     [](const NamedValue& a, const NamedValue& b) { return a.name < b.name; });
    for (const NamedValue& p : properties)
      fmt::format_to(std::back_inserter(out), "  {}: {}\n", p.name, sel_text_block_value(p.value));
  }
  // Counts the nodes beyond the limit: 12 nodes with a limit of 10 end in "... and 2 more nodes".
  if (nodes.size() > shown)
    fmt::format_to(std::back_inserter(out), "\n... and {} more nodes\n", nodes.size() - shown);
  return out;
}

std::string show_node_text(const DirGraph& graph, const std::vector<std::string>& columns,
                           std::uint32_t node) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return "?";
  const std::string type = sel_text_type_name(graph, *view);
  std::string out;
  out.reserve(64);
  out += type;
  out += '(';
  bool first = true;
  for (const std::string& column : columns) {
    ValueRef value = view->property_by_name(graph.resolve_property_alias(type, column));
    // A property the node lacks and a stored Null are both passed over. The values carry no column
    // names, so with columns name, age, city and a Null age the text reads "Person(Ann, Oslo)".
    if (!value || value->is_null()) continue;
    if (!first) out += ", ";
    first = false;
    out += shorten_long_text(format_plain_text(*value));
  }
  out += ')';
  return out;
}

std::string selection_show(const DirGraph& graph, const CurrentSelection& selection,
                           const std::vector<std::string>& columns, std::uint64_t limit) {
  PinGuard pin = graph.backend.pin_reads();
  std::string out;
  // Covers a selection without levels too; it prints the empty text when level_node_indices finds
  // nothing.
  if (selection.levels.size() <= 1) {
    const std::vector<std::uint32_t> nodes = level_node_indices(selection);
    if (nodes.empty()) return "(empty selection)";
    const std::size_t shown =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, nodes.size()));
    for (std::size_t i = 0; i < shown; ++i) {
      out += show_node_text(graph, columns, nodes[i]);
      out += '\n';
    }
    if (nodes.size() > shown)
      fmt::format_to(std::back_inserter(out), "... and {} more\n", nodes.size() - shown);
    return out;
  }
  // From here on the limit counts chains, not nodes, and the walk stops as soon as it has that
  // many. How many were left out is not known, so no "more" line follows.
  const std::vector<std::vector<std::uint32_t>> chains = sel_text_chains(selection, limit);
  if (chains.empty()) return "(no traversal results)";
  for (const std::vector<std::uint32_t>& chain : chains) {
    // A chain holds one node per level, so its line has as many parts as the selection has levels.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i > 0) out += " -> ";
      out += show_node_text(graph, columns, chain[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tovlex
