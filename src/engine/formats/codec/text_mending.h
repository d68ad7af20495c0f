// Mending texts that are not UTF-8 while a payload an earlier release wrote is read. The graph
// keeps only UTF-8 text and a compact read refuses any other; while a TextMending lives on a
// thread, such a text read on that thread comes back with U+FFFD in place of its bad bytes and
// is counted instead.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

namespace tovlex::binary_codec {

class TextMending {
 public:
  TextMending() noexcept;
  ~TextMending();
  TextMending(const TextMending&) = delete;
  TextMending& operator=(const TextMending&) = delete;

  // Texts mended so far.
  std::size_t mended() const noexcept { return kept_.size(); }

  // The mending in force on this thread, if any.
  static TextMending* current() noexcept;
  // Keeps the mended form of `bad` for as long as the mending lives and gives a view of it.
  std::string_view keep(std::string_view bad);

 private:
  TextMending* outer_;
  // A list: a mending that mends nothing allocates nothing (one is set up around every read of
  // a stored record), and the texts kept never move.
  std::list<std::string> kept_;
};

}  // namespace tovlex::binary_codec
