// The rows of one node table that make no node of their own: a row repeating a key an earlier
// row gave (its cells go to that node) and a row without a key (skipped). The build names them
// in a warning instead of counting every row as a node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/data_frame.h"

namespace tovlex::blueprint::nodes {

class KeyRepeats {
 public:
  // Notes the rows of `frame` (the table's rows in order, after those of the frames noted
  // before); `numbered` when the frame's rows are the input's data rows one for one (no
  // filter), so that a row without a key is named by its place.
  // `earlier`, when given, tells whether a key not noted before is one that rows not noted
  // here gave (an earlier chunk of a streamed input): its row is then a repeat too.
  void note(const DataFrame& frame, std::string_view id_column, bool numbered,
            const std::function<bool(const Value&)>& earlier = {});
  // Rows that were not noted (a chunk in which every row made a node) still take their places.
  void skip_rows(std::uint64_t rows) { rows_before_ += rows; }
  // The warnings for `label` ("node 'X'"), none when every row made a node of its own.
  std::vector<std::string> warnings(std::string_view label, std::string_view id_column) const;

 private:
  static constexpr std::size_t kNamed = 10;
  absl::flat_hash_map<Value, std::uint64_t, std::hash<Value>> rows_of_key_;
  std::vector<Value> repeated_;  // in the order their repeating rows came
  std::uint64_t repeat_rows_ = 0;
  std::uint64_t keyless_rows_ = 0;
  std::vector<std::uint64_t> keyless_named_;  // 1-based data rows
  bool keyless_numbered_ = true;
  std::uint64_t rows_before_ = 0;
};

}  // namespace tovlex::blueprint::nodes
