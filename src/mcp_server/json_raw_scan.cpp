/*
 * Blanks overflowing float tokens in a copy of the line while the base walk reads the original, so
 * its offsets keep fitting the copy.
 */
#include "mcp_server/json_raw_scan.h"

#include "engine/param/raw_json.h"

namespace tovlex::mcp_server {
namespace {

class Rewriter final : public RawJsonWalk {
 public:
  Rewriter(std::string_view text, const std::vector<std::string>& key_path)
      : RawJsonWalk(text, key_path), out_(text) {}

  std::optional<std::string> rewrite() {
    if (!run()) return std::nullopt;
    return std::move(out_);
  }

 private:
  void on_number(std::string_view token, std::size_t offset, bool integer) override {
    if (integer || !float_token_overflows(token)) return;
    // 1e999 becomes "0" and four spaces, still five bytes, so the offsets of later numbers stay
    // right.
    out_[offset] = '0';
    for (std::size_t i = 1; i < token.size(); ++i) out_[offset + i] = ' ';
  }

  std::string out_;
};

}  // namespace

std::optional<std::string> rescan_line(std::string_view text,
                                       const std::vector<std::string>& key_path) {
  return Rewriter(text, key_path).rewrite();
}

}  // namespace tovlex::mcp_server
