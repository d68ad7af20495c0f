#include "cli/typed_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "cli/shell.h"

namespace tovlex::cli {

namespace {

// How often a wait for a key looks at the Ctrl-C flag.
constexpr int kCancelLookMs = 50;

// One byte of the terminal: 1 with it, 0 at the end of input, -1 on a failed read (errno set),
// or with errno EINTR once Ctrl-C came as a signal. The terminal is in its normal mode for a
// moment between two lines of an entry, where Ctrl-C is a signal rather than a key; the handler
// only raises the flag and the read it lands before is restarted, so the wait itself looks at
// the flag: the entry is dropped at once, not when some next line is typed.
int next_byte(TypedBytes& in, unsigned char& byte) {
  if (in.held >= 0) {
    byte = static_cast<unsigned char>(in.held);
    in.held = -1;
    return 1;
  }
  for (;;) {
    if (shell_cancel_flag().is_cancelled()) {
      errno = EINTR;
      return -1;
    }
    pollfd wait{in.fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, kCancelLookMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return -1;
    const ssize_t n = ::read(in.fd, &byte, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return -1;
  }
}

// The number of bytes of the UTF-8 character `lead` starts, 0 when it starts none.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` as the character's second byte (the first continuation byte
// is narrower after E0, ED, F0 and F4: no overlong form, no surrogate, nothing past U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char byte) {
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return byte >= lo && byte <= hi;
}

void refuse(TypedBytes& in, unsigned char byte) {
  if (!in.refused) in.refused = byte;
}

int read_character(EditLine* el, wchar_t* out) {
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  TypedBytes& in = *static_cast<TypedBytes*>(data);
  for (;;) {
    unsigned char lead = 0;
    const int got = next_byte(in, lead);
    if (got <= 0) {
      *out = L'\0';
      return got;
    }
    const int length = sequence_length(lead);
    if (length == 0 || lead == 0) {
      // Not handed on: the editor would drop it, or take a NUL as a key.
      refuse(in, lead);
      continue;
    }
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool whole = true;
    for (int k = 1; k < length; ++k) {
      unsigned char next = 0;
      const int more = next_byte(in, next);
      if (more < 0) return more;
      const bool fits = more == 1 && (k == 1 ? second_byte_fits(lead, next)
                                             : next >= 0x80 && next <= 0xBF);
      if (!fits) {
        // The character breaks off: its first byte is named, the byte that broke it starts
        // what comes next.
        refuse(in, lead);
        if (more == 1) in.held = next;
        whole = false;
        break;
      }
      code = (code << 6) | (next & 0x3F);
    }
    if (!whole) continue;
    *out = static_cast<wchar_t>(code);
    return 1;
  }
}

}  // namespace

void read_typed_characters(EditLine* el, TypedBytes& bytes) {
  el_set(el, EL_CLIENTDATA, &bytes);
  el_set(el, EL_GETCFN, read_character);
}

std::string typed_byte_refusal(unsigned char byte) {
  if (byte == 0)
    return "error: the line holds a NUL byte (0x00), which a statement typed here cannot — "
           "nothing of it was run";
  return fmt::format("error: {} (byte 0x{:02X}) — nothing of the line was run", kNotUtf8Text,
                     byte);
}

}  // namespace tovlex::cli
