// The exploration digest: one Markdown answer to "how does X work" over a graph built from a
// code base. It ranks the code entities whose title, signature or docstring mention the query,
// walks a few steps along the code relationships from the best of them, and cuts their source
// lines out of the files on disk, within a byte budget.
//
// The digest only reads: the graph under its read guard, and source files. A file is read only
// when its real path (links resolved) lies inside the current directory (unless that is "/") or
// one of the caller's source roots, since the paths come from node properties that anyone who
// can write the graph controls; every other path is reported as unreadable. No input makes the
// digest fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::explore {

// The node types that are ranked and listed, in scan order.
inline constexpr std::array<std::string_view, 8> kExploreEntityTypes = {
    "Function", "Class", "Struct", "Mixin", "Interface", "Trait", "Protocol", "Enum"};
// The relationship types the walk follows, in both directions.
inline constexpr std::array<std::string_view, 5> kExploreRelationshipTypes = {
    "CALLS", "USES_TYPE", "HAS_METHOD", "DEFINES", "REFERENCES_FN"};

// Bytes of formatted source lines the front ends allow one digest.
inline constexpr std::uint64_t kExploreSourceBudget = 32768;

struct ExploreOptions {
  std::uint64_t max_entities = 10;
  std::uint64_t max_depth = 2;
  std::uint64_t source_budget = kExploreSourceBudget;
  bool include_source = true;
  // Whether files under the current directory may be read besides the source roots. A server
  // whose graph may come from elsewhere reads inside its configured roots only.
  bool read_current_directory = true;
};

// One ranked or related node.
struct ExploreCandidate {
  std::optional<std::int64_t> line_number;
  std::optional<std::int64_t> end_line;
  std::string qualified_name;
  std::string title;
  std::string node_type;
  std::optional<std::string> file_path;
  std::optional<std::string> signature;
  std::uint32_t score = 0;
  std::uint32_t node = 0;
};

// One merged line range of one file (1-based, inclusive) and the titles it covers.
struct SourceSlice {
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::vector<std::string> titles;
};

// The name part of a node's score against the lower-cased query: 100 for an equal title,
// 30 plus 40 / (title bytes) for a title of at most 40 bytes containing it, 30 for a longer one,
// else 0. `title` is the rendered title, `lowered_title` its lower-cased form.
std::uint32_t explore_title_score(std::string_view title, std::string_view lowered_title,
                                  std::string_view lowered_query);

// The ranges of one file's entry points merged: a range starting at most one line after the
// previous merged range joins it. `ranges` are (start, end, title) in rank order.
struct LineRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string title;
};
std::vector<SourceSlice> merge_source_ranges(std::vector<LineRange> ranges);

std::string explore_digest(const DirGraph& graph, std::string_view query,
                           const ExploreOptions& options,
                           const std::vector<std::string>& source_roots);

}  // namespace tovlex::explore
