#include "engine/languages/cypher/executor/scalar_functions/list_column_warnings.h"

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

constexpr std::size_t kListCellSampleChars = 80;

// The sample cut to its first 80 characters (not bytes), with an ellipsis when it was longer.
std::string list_cell_sample(std::string sample) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < sample.size(); ++chars) {
    if (chars == kListCellSampleChars) {
      sample.resize(pos);
      sample += "…";
      return sample;
    }
    // A byte that starts no well-formed sequence counts as one character.
    const std::size_t len = utf8_sequence_length(std::string_view(sample).substr(pos));
    pos += len == 0 ? 1 : len;
  }
  return sample;
}

}  // namespace

std::vector<std::string> format_list_column_warnings(std::vector<ListCellIssue> issues,
                                                     std::string_view context) {
  std::vector<std::string> out;
  out.reserve(issues.size());
  for (ListCellIssue& issue : issues) {
    out.push_back(fmt::format(
        "{}: column '{}' is declared list but {} cell(s) are not a JSON array and contain a "
        "separator ('|', ';' or ','); each was kept whole as a one-element list. First at row {}: "
        "'{}'. Write list cells as JSON arrays, e.g. [\"a\",\"b\"].",
        context, issue.column, issue.cells, issue.first_row,
        list_cell_sample(std::move(issue.sample))));
  }
  return out;
}

}  // namespace tovlex::cypher
