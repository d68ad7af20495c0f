// The text `read_source` answers, built while the file streams past: the lines are counted as
// they come, and only the lines of the slice (and, under `max_chars`, only as much of them as the
// answer can show) are kept, so reading a few lines of a file of any size takes memory for those
// lines only. A `grep` keeps its context lines in a window of `grep_context` lines.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "quillet/server/source.h"
#include "quillet/server/tool_args.h"

namespace tovlex::quillet::source {

class SliceRenderer {
 public:
  // How bytes that are not UTF-8 are taken: the whole text refused, or each replaced by U+FFFD.
  enum class Utf8 : std::uint8_t { Refuse, Replace };

  SliceRenderer(std::string label, const ReadSourceArgs& args, Utf8 utf8,
                std::optional<AnswerCap> cap = std::nullopt);

  // The pattern's error text when `grep` does not compile ("Error: invalid grep pattern: ...").
  const std::optional<std::string>& pattern_error() const { return pattern_error_; }

  // The next bytes of the file. False once the text was found not to be UTF-8 (Refuse).
  bool feed(std::string_view bytes);

  // The answer once every byte was fed; none when the text was not UTF-8 (Refuse).
  std::optional<std::string> finish();

 private:
  void take_valid(std::string_view text);
  void line_bytes(std::string_view piece);
  void end_line(bool terminated);
  void keep(std::string_view piece);
  bool room() const;
  // What the body keeps at most: the smaller of `max_chars` and the answer cap.
  std::optional<std::uint64_t> limit() const;
  // The answer cut at the cap, with the note that names the file's size and the arguments that
  // read on from where it stops.
  std::string cut_to_cap(std::string text, std::uint64_t total) const;

  std::string label_;
  const ReadSourceArgs& args_;
  Utf8 utf8_;
  std::optional<std::string> pattern_error_;
  std::optional<RE2> re_;
  std::optional<AnswerCap> cap_;
  std::uint64_t fed_ = 0;  // bytes of the file seen
  bool invalid_ = false;
  std::string partial_utf8_;  // the start of a character the next bytes complete

  std::uint64_t start_ = 1;            // the slice's first line (1-based)
  std::optional<std::uint64_t> last_;  // its last line as asked, none: to the end
  std::uint64_t lines_ = 0;            // complete lines seen
  bool open_line_ = false;             // bytes of a line not yet ended
  std::string line_;                   // the open line, when it is kept
  bool line_cut_ = false;              // bytes of the open line dropped for want of room

  std::string body_;
  bool body_any_ = false;  // a line or group was written into the body
  // grep: matches seen, the window of the lines before, the last line of the open group.
  std::uint64_t matches_ = 0;
  std::uint64_t context_ = 2;
  std::deque<std::pair<std::uint64_t, std::string>> window_;
  std::optional<std::uint64_t> group_end_;  // index within the slice
};

}  // namespace tovlex::quillet::source
