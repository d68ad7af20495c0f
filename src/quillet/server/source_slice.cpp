#include "quillet/server/source_slice.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "quillet/server/source.h"

namespace tovlex::quillet::source {

namespace {

// Where the bytes of `data` stop being whole characters: the start of a multi-byte character
// whose last bytes have not come yet, else the end.
std::size_t whole_characters_end(std::string_view data) {
  const std::size_t size = data.size();
  for (std::size_t k = 1; k <= 3 && k <= size; ++k) {
    const auto b = static_cast<unsigned char>(data[size - k]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b < 0xC0) return size;
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return need > k ? size - k : size;
  }
  return size;
}

}  // namespace

SliceRenderer::SliceRenderer(std::string label, const ReadSourceArgs& args, Utf8 utf8,
                             std::optional<AnswerCap> cap)
    : label_(std::move(label)), args_(args), utf8_(utf8), cap_(cap) {
  if (args.start_line || args.end_line) {
    start_ = std::max<std::uint64_t>(args.start_line.value_or(1), 1);
    last_ = args.end_line;
  }
  if (args.grep) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re_.emplace(*args.grep, opts);
    if (!re_->ok()) pattern_error_ = fmt::format("Error: invalid grep pattern: {}", re_->error());
    context_ = args.grep_context.value_or(2);
  }
}

std::optional<std::uint64_t> SliceRenderer::limit() const {
  if (!cap_) return args_.max_chars;
  if (!args_.max_chars) return cap_->text_bytes;
  return std::min(*args_.max_chars, cap_->text_bytes);
}

bool SliceRenderer::room() const {
  const std::optional<std::uint64_t> most = limit();
  return !most || body_.size() <= *most;
}

// Appends to the body what room is left for: the answer is cut at `max_chars` (or at the answer
// cap) anyway, and one byte past it is enough for the cut to come out as it would on the whole
// text.
void SliceRenderer::keep(std::string_view piece) {
  const std::optional<std::uint64_t> most = limit();
  if (!most) {
    body_ += piece;
    return;
  }
  const std::uint64_t budget = *most + 1;
  const std::uint64_t left = body_.size() < budget ? budget - body_.size() : 0;
  if (piece.size() > left) {
    line_cut_ = true;
    piece = piece.substr(0, static_cast<std::size_t>(left));
  }
  body_ += piece;
}

bool SliceRenderer::feed(std::string_view bytes) {
  if (invalid_) return false;
  fed_ += bytes.size();
  std::string joined;
  if (!partial_utf8_.empty()) {
    joined = std::move(partial_utf8_);
    joined += bytes;
    bytes = joined;
  }
  const std::size_t whole = whole_characters_end(bytes);
  partial_utf8_ = std::string(bytes.substr(whole));
  const std::string_view complete = bytes.substr(0, whole);
  if (utf8_ == Utf8::Refuse) {
    if (!is_valid_utf8(complete)) {
      invalid_ = true;
      return false;
    }
    take_valid(complete);
  } else {
    take_valid(utf8_lossy(complete));
  }
  return true;
}

void SliceRenderer::take_valid(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line_bytes(text);
      return;
    }
    line_bytes(text.substr(0, nl));
    end_line(true);
    text.remove_prefix(nl + 1);
  }
}

void SliceRenderer::line_bytes(std::string_view piece) {
  if (piece.empty()) return;
  const std::uint64_t n = lines_ + 1;
  const bool selected = n >= start_ && (!last_ || n <= *last_);
  const bool opening = !open_line_;
  open_line_ = true;
  if (!selected) return;
  if (re_) {
    line_ += piece;
    return;
  }
  if (opening && body_any_) keep("\n");
  body_any_ = true;
  keep(piece);
  line_.assign(1, piece.back());  // of a line not searched, only its last byte matters
}

void SliceRenderer::end_line(bool terminated) {
  const std::uint64_t n = lines_ + 1;
  const bool selected = n >= start_ && (!last_ || n <= *last_);
  // A line feed's carriage return is no part of the line; a last line without a line feed keeps
  // its own.
  const bool drop_cr = terminated && open_line_ && !line_.empty() && line_.back() == '\r';
  if (selected && !re_) {
    if (!open_line_) {
      if (body_any_) keep("\n");
      body_any_ = true;
    } else if (drop_cr && !line_cut_) {
      body_.pop_back();
    }
  }
  if (selected && re_) {
    if (drop_cr) line_.pop_back();
    const std::uint64_t i = n - start_;
    const bool match = RE2::PartialMatch(line_, *re_);
    if (match) ++matches_;
    const auto emit = [&](std::uint64_t index, std::string_view text) {
      keep(fmt::format("\n{:>6}: ", start_ + index));
      keep(text);
    };
    if (match && matches_ <= args_.max_matches.value_or(matches_)) {
      const std::uint64_t lo = i > context_ ? i - context_ : 0;
      const bool merged = group_end_ && lo <= *group_end_ + 1;
      if (!merged && body_any_) keep("\n--");
      for (const auto& [index, text] : window_) {
        if (index >= lo && (!group_end_ || index > *group_end_)) emit(index, text);
      }
      emit(i, line_);
      body_any_ = true;
      const std::uint64_t reach = std::min(context_, std::numeric_limits<std::uint64_t>::max() - i);
      group_end_ = std::max(group_end_.value_or(0), i + reach);
    } else if (group_end_ && i <= *group_end_) {
      emit(i, line_);
    }
    // The lines a later match may show before it; none are needed once the answer is full.
    if (context_ > 0 && room()) {
      window_.emplace_back(i, std::move(line_));
      while (window_.size() > context_) window_.pop_front();
    }
  }
  ++lines_;
  open_line_ = false;
  line_cut_ = false;
  line_.clear();
}

std::optional<std::string> SliceRenderer::finish() {
  if (!partial_utf8_.empty()) {
    if (utf8_ == Utf8::Refuse) invalid_ = true;
    if (invalid_) return std::nullopt;
    take_valid(utf8_lossy(partial_utf8_));
    partial_utf8_.clear();
  }
  if (invalid_) return std::nullopt;
  if (open_line_) end_line(false);  // a last line without a line feed
  const std::uint64_t total = lines_;
  if (!re_) {
    std::string text;
    if (args_.start_line || args_.end_line) {
      const std::uint64_t end = std::min(last_.value_or(total), total);
      text = fmt::format("{}  (lines {}-{} of {})\n{}", label_, start_, end, total, body_);
    } else {
      text = fmt::format("{}  ({} lines)\n{}", label_, total, body_);
    }
    truncate_to_max_chars(text, args_.max_chars, 0);
    return cut_to_cap(std::move(text), total);
  }
  const std::uint64_t shown = std::min(matches_, args_.max_matches.value_or(matches_));
  const std::string summary = shown < matches_
                                  ? fmt::format("showing {} of {} matches", shown, matches_)
                                  : fmt::format("{} matches", matches_);
  std::string text = fmt::format("{}  ({} in {} lines)", label_, summary, total);
  if (!body_any_) return text;
  text += body_;
  truncate_to_max_chars(text, args_.max_chars, matches_);
  return cut_to_cap(std::move(text), total);
}

std::string SliceRenderer::cut_to_cap(std::string text, std::uint64_t total) const {
  // The note takes at most this much of the cap; the rest is the answer's start.
  constexpr std::uint64_t kNoteRoom = 600;
  if (!cap_ || json_text_size(text) <= cap_->text_bytes) return text;
  const std::uint64_t room = cap_->text_bytes > kNoteRoom ? cap_->text_bytes - kNoteRoom : 0;
  text.resize(json_fit(text, room));
  const std::uint64_t end = std::min(last_.value_or(total), total);
  // The first line the answer does not show whole: the next one to read.
  std::uint64_t next = start_;
  if (!re_) {
    const std::size_t header = text.find('\n');
    if (header != std::string::npos)
      next = start_ + static_cast<std::uint64_t>(
                          std::count(text.begin() + static_cast<std::ptrdiff_t>(header) + 1,
                                     text.end(), '\n'));
  } else {
    // Search lines read "\n<number>: <line>"; the last one may be cut, the one before is whole.
    std::vector<std::uint64_t> shown;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      std::size_t i = at + 1;
      while (i < text.size() && text[i] == ' ') ++i;
      std::uint64_t n = 0;
      std::size_t digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19) {
        n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
        ++digits;
      }
      if (digits > 0 && i + 1 < text.size() && text[i] == ':' && text[i + 1] == ' ')
        shown.push_back(n);
    }
    if (shown.size() >= 2) next = shown[shown.size() - 2] + 1;
    else if (shown.size() == 1) next = shown[0];
  }
  const std::string what = next > start_
                               ? fmt::format("lines {}-{} are shown", start_, next - 1)
                               : fmt::format("line {} alone is past it, and its start is shown",
                                             start_);
  if (next == start_) next = start_ + 1;
  text += fmt::format(
      "\n\n[... cut to keep to the response budget of {} bytes: {} is {} bytes in {} lines, and "
      "{}. Read the rest with start_line={}, end_line={}, max_chars={}{}]",
      cap_->budget, label_, fed_, total, what, next, end, cap_->text_bytes,
      re_ ? " and the same grep" : "");
  return text;
}

}  // namespace tovlex::quillet::source
