// libbz2 as the reference for our bzip2 decoder, shared by its tests and its fuzzer.
#pragma once

#include <bzlib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tovlex::bz2_reference {

// `text` as one bzip2 stream of the given block size (1-9).
inline std::string compress(const std::string& text, int level) {
  std::string out(text.size() + text.size() / 50 + 1024, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(text.data()), static_cast<unsigned>(text.size()),
                               level, 0, 0) != BZ_OK)
    std::abort();
  out.resize(len);
  return out;
}

// libbz2's text of the first stream of `bytes`, nothing when it reports an error.
inline std::optional<std::string> first_stream(const std::string& bytes) {
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return std::nullopt;
  std::string out;
  std::vector<char> buf(1 << 16);
  bz.next_in = const_cast<char*>(bytes.data());
  bz.avail_in = static_cast<unsigned>(bytes.size());
  std::optional<std::string> result;
  for (;;) {
    bz.next_out = buf.data();
    bz.avail_out = static_cast<unsigned>(buf.size());
    const int rc = BZ2_bzDecompress(&bz);
    out.append(buf.data(), buf.size() - bz.avail_out);
    if (rc == BZ_STREAM_END) {
      result = out;
      break;
    }
    if (rc != BZ_OK || (bz.avail_in == 0 && bz.avail_out != 0)) break;
  }
  BZ2_bzDecompressEnd(&bz);
  return result;
}

}  // namespace tovlex::bz2_reference
