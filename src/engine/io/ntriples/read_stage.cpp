#include "engine/io/ntriples/read_stage.h"

#include <cstring>
#include <new>

#include <fmt/format.h>

namespace tovlex::ntriples::load_stages {

bool accepted_line(const char* p, std::size_t n) noexcept {
  return n >= kItemLineStart.size() && std::memcmp(p, kItemLineStart.data(), kItemLineStart.size()) == 0;
}

// The reader thread's body: the decompressed input, cut into lines; only the lines of item
// subjects go on, in batches. The input is read straight into the batch's buffer and lines of
// other subjects are squeezed out in place, so an accepted line is never copied on its way.
void read_entity_lines(ByteSource& input, LineChannel& channel) {
  const BatchShape& shape = channel.shape();
  EntityLineBatch batch = channel.fresh_batch();
  std::size_t kept = 0;     // bytes of accepted lines at the front of batch.bytes
  std::size_t scanned = 0;  // bytes after `kept` already known to hold no line break
  ByteBuffer& buf = batch.bytes;
  // Sends the batch and moves the bytes [from, end) not yet cut into lines into the next one.
  auto send = [&](std::size_t from, std::size_t end) -> bool {
    EntityLineBatch next = channel.fresh_batch();
    next.bytes.append(batch.bytes.data() + from, end - from);
    batch.bytes.resize(kept);
    const bool ok = channel.send(ReaderMessage{std::move(batch), std::nullopt});
    batch = std::move(next);
    kept = 0;
    scanned = 0;
    return ok;
  };
  try {
    for (;;) {
      std::size_t end = buf.size();
      // Room to read into: the batch's reserve, grown only for a line longer than a batch.
      if (buf.capacity() - end < shape.slack) buf.reserve(std::max(buf.capacity() * 2, end + shape.bytes));
      const std::size_t got = input.read(buf.data() + end, buf.capacity() - end);
      buf.resize(end + got);
      end += got;
      if (got == 0) break;
      std::size_t line = kept;
      std::size_t from = kept + scanned;
      for (;;) {
        const void* nl = std::memchr(buf.data() + from, '\n', end - from);
        if (nl == nullptr) break;
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        const std::size_t n = stop - line;
        if (accepted_line(buf.data() + line, n)) {
          if (line != kept) std::memmove(buf.data() + kept, buf.data() + line, n);
          batch.line_starts.push_back(static_cast<std::uint32_t>(kept));
          kept += n;
        }
        line = from = stop;
        if (batch.line_starts.size() >= shape.lines || kept + shape.slack >= shape.bytes) {
          if (!send(line, end)) return;
          line = from = 0;
          end = buf.size();
        }
      }
      // The unfinished line moves down next to the kept ones.
      if (line != kept) {
        std::memmove(buf.data() + kept, buf.data() + line, end - line);
        buf.resize(kept + (end - line));
      }
      scanned = buf.size() - kept;
      if (channel.receiver_gone()) return;
    }
    // A last line without a line break.
    if (buf.size() > kept) {
      const std::size_t n = buf.size() - kept;
      if (accepted_line(buf.data() + kept, n)) {
        batch.line_starts.push_back(static_cast<std::uint32_t>(kept));
        kept += n;
      }
    }
    buf.resize(kept);
    if (!batch.empty()) channel.send(ReaderMessage{std::move(batch), std::nullopt});
  } catch (const ByteSourceError& e) {
    const std::string text = fmt::format("N-Triples reader error: {}", e.what());
    buf.resize(kept);
    if (!batch.empty() && !channel.send(ReaderMessage{std::move(batch), std::nullopt})) return;
    channel.send(ReaderMessage{EntityLineBatch{}, LoadFailure{text}});
  } catch (const std::bad_alloc&) {
    channel.send(ReaderMessage{EntityLineBatch{}, reader_out_of_memory()});
  }
}

}  // namespace tovlex::ntriples::load_stages
