// `fetch_images`: image files of the served vault or source root handed to the agent as image
// content blocks, within the server's caps.
//
// Items are vault-relative paths (an `Image` node's id is its path). Absolute paths, "~",
// `file:` URLs and `..` segments are refused before any lookup; what is left is looked up
// inside the source roots on canonical paths, so a symbolic link cannot lead out of a root, and
// the file actually opened is checked again. A file is read with a bound of its cap plus one
// byte, so one that grows after it was measured is refused, never loaded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp_server/tools/code_tools.h"

namespace tovlex::mcp_server {

struct ImageCaps {
  std::uint64_t max_items = 4;
  std::uint64_t max_bytes_per_image = 4194304;
  std::uint64_t max_total_bytes = 12582912;
  bool operator==(const ImageCaps&) const = default;
};

// The caps of the manifest's `extensions` mapping (null or absent: the defaults), or the
// configuration error that stops the server start.
std::variant<ImageCaps, std::string> image_caps_from_extensions(const Json* extensions);

// The tool description with the caps in force.
std::string fetch_images_description(const ImageCaps& caps);

// The MIME type of an extension (lower case) and whether it is delivered; none when unknown.
struct ImageType {
  std::string_view mime;
  bool delivered = false;
};
std::optional<ImageType> image_type_of(std::string_view lowered_extension);

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

// One call: the tool result (image blocks, then the summary text; or one error text).
Json fetch_images_result(const std::optional<Json>& arguments, const ImageCaps& caps,
                         const std::vector<std::string>& roots);

}  // namespace tovlex::mcp_server
