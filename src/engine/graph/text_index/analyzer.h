// The text analyzer of the BM25 indexes: text in, terms out.
//
// A term is a maximal run of word characters (ASCII letters and digits; above U+007F the
// Alphabetic characters and the numeric categories Nd, Nl and No), lower-cased one character at
// a time with that character's full lower-case mapping alone. No context rule applies, so a
// capital sigma is always U+03C3 and U+0130 becomes "i" followed by U+0307. Everything else
// separates words: spaces, punctuation, underscore, apostrophes, symbols, emoji, and bytes that
// are not valid UTF-8. There are no stop words, no stemming and no length limits.
//
// Tokens come out lazily and in text order. A token that is already lower case is handed out as
// a view into the text; only tokens that change are built, in a buffer the tokenizer reuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class TextTokenizer {
 public:
  explicit TextTokenizer(std::string_view text) noexcept : text_(text) {}

  // The next term, valid until the following call; false when the text is used up.
  bool next(std::string_view& term);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string lowered_;
};

// Every term of `text`, in order (tests and small callers; the index walks a TextTokenizer).
std::vector<std::string> text_analyzer_tokenize(std::string_view text);

}  // namespace tovlex
