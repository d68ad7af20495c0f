/*
 * Counts, frame by frame, the rows whose key was met before or is missing, then turns the counts
 * into at most two warning texts. note() must see the frames in table order, with skip_rows()
 * standing in for those left out, because the running row offset they share gives keyless rows
 * their numbers. warnings() only reads what has been gathered, so calling it changes nothing.
 */
#include "engine/blueprint/build/key_repeats.h"

#include <fmt/format.h>

namespace tovlex::blueprint::nodes {

namespace {

std::string key_text(const Value& v) {
  if (v.is_string()) return fmt::format("'{}'", v.as_str());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_unique_id()) return std::to_string(v.as_unique_id());
  if (v.is_float64()) return fmt::format("{}", v.as_float64());
  return "?";
}

}  // namespace

void KeyRepeats::note(const DataFrame& frame, std::string_view id_column, bool numbered,
                      const std::function<bool(const Value&)>& earlier) {
  const std::size_t n = frame.row_count();
  const std::optional<std::size_t> at = frame.column_position(id_column);
  if (!at) return;
  const FrameColumn& column = frame.columns()[*at];
  // One filtered frame turns the numbering off for good: with rows dropped, positions no longer
  // match the input's data rows.
  if (!numbered) keyless_numbered_ = false;
  for (std::size_t r = 0; r < n; ++r) {
    std::optional<Value> key = DataFrame::value_at(column, r);
    if (!key || key->is_null()) {
      ++keyless_rows_;
      if (numbered && keyless_named_.size() < kNamed) keyless_named_.push_back(rows_before_ + r + 1);
      continue;
    }
    auto [it, fresh] = rows_of_key_.try_emplace(*key, 0);
    std::uint64_t& rows = it->second;
    // Starting at 1 stands for the earlier chunk's row, so the increment below makes this first
    // sighting a repeat. Without `earlier`, three rows of key 7 count 1, 2, 3: the key is listed
    // once, at 2, and repeat_rows_ grows by two.
    if (fresh && earlier && earlier(*key)) rows = 1;
    if (++rows == 2) repeated_.push_back(*key);
    if (rows >= 2) ++repeat_rows_;
  }
  rows_before_ += n;
}

std::vector<std::string> KeyRepeats::warnings(std::string_view label,
                                              std::string_view id_column) const {
  std::vector<std::string> out;
  if (!repeated_.empty()) {
    std::string named;
    for (std::size_t i = 0; i < repeated_.size() && i < kNamed; ++i) {
      if (!named.empty()) named += ", ";
      named += key_text(repeated_[i]);
    }
    // 13 repeated keys give ten names and "and 3 more".
    if (repeated_.size() > kNamed) named += fmt::format(" and {} more", repeated_.size() - kNamed);
    out.push_back(fmt::format(
        "{}: key column '{}' repeats {} key(s): {}. A repeated key's later rows update the node "
        "its first row made, so {} row(s) make no node of their own; give each row its own key, "
        "or drop the repeated rows, to keep them.",
        label, id_column, repeated_.size(), named, repeat_rows_));
  }
  if (keyless_rows_ > 0) {
    std::string where;
    if (keyless_numbered_ && !keyless_named_.empty()) {
      where = " (data row";
      where += keyless_named_.size() > 1 ? "s " : " ";
      for (std::size_t i = 0; i < keyless_named_.size(); ++i) {
        if (i > 0) where += ", ";
        where += std::to_string(keyless_named_[i]);
      }
      if (keyless_rows_ > keyless_named_.size())
        where += fmt::format(" and {} more", keyless_rows_ - keyless_named_.size());
      where += ")";
    }
    out.push_back(fmt::format("{}: {} row(s) without a key in column '{}' skipped{}.", label,
                              keyless_rows_, id_column, where));
  }
  return out;
}

}  // namespace tovlex::blueprint::nodes
