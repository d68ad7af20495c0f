// The table of contents of one source file in a code graph: the entities a "File" node (its id
// is the file's path) points to through "DEFINES" relationships, in line order, with a count
// per entity type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex {

class DirGraph;

struct FileTocEntry {
  std::string type;
  std::string name;            // the title when a string, else empty
  std::string qualified_name;  // the id when a string, else empty
  std::int64_t line_number = 0;  // 0 when missing or not an integer
  std::int64_t end_line = 0;     // likewise
  std::optional<std::string> signature;  // when a string
};

struct FileToc {
  std::vector<FileTocEntry> entries;  // by line_number; equal lines keep edge order
  std::vector<std::pair<std::string, std::uint64_t>> summary;  // per type name, names ascending
};

// None when no node of type "File" has `file_path` as its id (the first in type-index order
// that does is used).
std::optional<FileToc> file_toc(const DirGraph& graph, std::string_view file_path);

}  // namespace tovlex
