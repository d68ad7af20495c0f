// Runs a serve loop over two pipes: `input` is written to the one it reads (all at once, then
// closed), and everything it writes to the other is collected until it closes its end.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tovlex::test_support {

// `serve` gets the read end of the input pipe and the write end of the output pipe, and returns
// when the loop has ended. The output is read `read_chunk` bytes at a time; `seen`, when given,
// is called with the output so far after each read (on the reading thread).
inline std::string serve_over_pipes(const std::function<void(int in_fd, int out_fd)>& serve,
                                    const std::string& input, std::size_t read_chunk = 65536,
                                    const std::function<void(const std::string&)>& seen = {}) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    std::string buf(read_chunk, '\0');
    for (;;) {
      const ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      output.append(buf.data(), static_cast<std::size_t>(n));
      if (seen) seen(output);
    }
  });
  serve(in[0], out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  return output;
}

}  // namespace tovlex::test_support
