// The characters the shell's line editor gets from the terminal, decoded here from the bytes
// typed. The editor's own reader drops a byte that starts no UTF-8 character, and takes a NUL
// as an editing key, without a word: a statement typed with such a byte would run as another
// statement. This reader passes every character of valid UTF-8 on and notes the first byte of
// a line that is none, so that the shell refuses the line and names the byte, as it refuses a
// file that is no UTF-8 text.
#pragma once

#include <histedit.h>

#include <optional>
#include <string>

namespace tovlex::cli {

struct TypedBytes {
  int fd = 0;
  // The first byte of the line being typed that is not text (a NUL, or no part of a UTF-8
  // character); the shell clears it before each line.
  std::optional<unsigned char> refused;
  // A byte read past an unfinished character: it starts the next one.
  int held = -1;
};

// Makes `el` read its characters through `bytes` (which must outlive the editor's use).
void read_typed_characters(EditLine* el, TypedBytes& bytes);

// The refusal of a line that held `byte`.
std::string typed_byte_refusal(unsigned char byte);

}  // namespace tovlex::cli
