/*
 * Delivers image files from the source roots as base64 content blocks, within limits on count and
 * size. Malformed arguments fail the whole call, whereas each listed item is judged on its own:
 * first by its spelling and extension, then by resolving, opening and reading the file. Each item
 * ends as one outcome holding either bytes or a reason. A running total links the items, so what
 * earlier ones delivered reduces the room left for later ones.
 */
#include "mcp_server/tools/fetch_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "quillet/server/logging.h"
#include "quillet/server/source.h"

namespace tovlex::mcp_server {

namespace {

constexpr std::string_view kImagesTarget = "tovlex_mcp_server::fetch_images";
constexpr std::string_view kPathRule = "`fetch_images` takes vault-relative paths or `Image` node ids";
constexpr std::string_view kTypeRule = "only png, jpeg, gif and webp are delivered";

// Accepts 1 and up; 0, -3, 2.0 and "5" all give none. The unsigned test must come first, because
// is_number_integer is true for unsigned values too and a number above the signed range would be
// misread as int64.
std::optional<std::uint64_t> image_positive_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > 0) return v;
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v > 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool image_path_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty string counts as blank, since the loop then finds nothing to object to.
bool blank_item(std::string_view s) {
  for (const char c : s)
    if (!image_path_space(c)) return false;
  return true;
}

bool image_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Covers both separators, a leading "~" and drive paths on any platform: "C:/a" and "C:\a" match,
// while "C:a" does not because its third character is no separator.
bool image_absolute_like(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '/' || s.front() == '\\' || s.front() == '~') return true;
  return s.size() >= 3 && image_ascii_letter(s[0]) && s[1] == ':' && (s[2] == '/' || s[2] == '\\');
}

// Compares whole segments, so "a/../b" and "..\b" match but "a..b" does not. The loop runs one
// step past the last character to check the final segment as well, as in "a/..".
bool image_parent_segment(std::string_view s) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      if (s.substr(begin, i - begin) == "..") return true;
      begin = i + 1;
    }
  }
  return false;
}

// The text after the last '.' of the last '/'-separated component; none when that component has
// no '.' after its first character or ends in '.'.
std::optional<std::string> image_lowered_extension(std::string_view s) {
  // "pics/A.PNG" gives "png". "a.b/c", ".png" and "x." give none: the first has its dot in the
  // directory part, the second starts with it and the third ends with it.
  const std::size_t slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// `mime` is set before the file is opened, so a refused outcome can carry one too; only
// `delivered` tells whether the bytes count.
struct ImageOutcome {
  std::string item;
  bool delivered = false;
  std::string bytes;
  std::string_view mime;
  std::string reason;
};

// Closes the descriptor on each return path of fetch_one_image; -1 means there is nothing to
// close. It must not be copied, or two holders would close the same number.
struct ImageFd {
  int fd = -1;
  ~ImageFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the open file is the one the checked path names: a component swapped for a link
// between the check and the open shows up as another path.
bool image_opened_is(int fd, const std::string& canonical) {
  // Linux shows the real path of an open descriptor as a link under /proc/self/fd. The comparison
  // is exact, so `canonical` must already be free of links, and a link that cannot be read counts
  // as a mismatch.
  std::error_code ec;
  const auto real = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return !ec && real.native() == canonical;
}

// The rules from the lookup on. `cap` is the per-image cap, `total` the running total.
void fetch_one_image(ImageOutcome& out, const std::vector<std::string>& roots, const ImageCaps& caps,
               std::uint64_t cap, std::uint64_t& total) {
  // Shared by a failed lookup, a file that is not regular and a path that changed, so the answer
  // does not tell these apart.
  const char* not_found = "not found under the server's source root (paths are vault-relative)";
  // A NUL would end the path the system sees early, so the file opened would not be the one
  // whose type was checked.
  const std::optional<std::string> found = out.item.find('\0') == std::string::npos
                                               ? quillet::source::resolve_in_root(out.item, roots)
                                               : std::nullopt;
  if (!found) {
    out.reason = not_found;
    return;
  }
  ImageFd file;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from hanging on
  // a FIFO without a writer; such a file is then turned away by the type check below.
  file.fd = ::open(found->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    out.reason = fmt::format("cannot be read: {}", std::strerror(errno));
    return;
  }
  // The type comes from the open descriptor, not from the path, so it belongs to the file that
  // will be read.
  if (!S_ISREG(st.st_mode) || !image_opened_is(file.fd, *found)) {
    out.reason = not_found;
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > cap) {
    out.reason = fmt::format("{} bytes exceeds the per-image cap of {} bytes", size, cap);
    return;
  }
  // With a total cap of 100 and 70 bytes delivered, a 40-byte image is refused but a later one of
  // 30 still fits, since exactly 100 is allowed. Like the per-image check, this runs before a
  // buffer is allocated.
  if (total + size > caps.max_total_bytes) {
    out.reason = fmt::format("{} bytes would take this call past the {}-byte total cap ({} bytes already delivered)",
                             size, caps.max_total_bytes, total);
    return;
  }
  // Read at most one byte past the cap: a file that grew since it was measured is refused.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(cap < size + 1 ? cap + 1 : size + 1));
  std::size_t got = 0;
  // One read may return less than asked for, so it repeats until the buffer is full or the file
  // ends; an interrupted read is simply tried again. The resize afterwards drops the unused tail.
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.reason = fmt::format("cannot be read: {}", std::strerror(errno));
      return;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got > cap) {
    out.reason = fmt::format("cannot be read: the file grew past the per-image cap of {} bytes while it was read", cap);
    return;
  }
  if (total + got > caps.max_total_bytes) {
    out.reason = fmt::format("{} bytes would take this call past the {}-byte total cap ({} bytes already delivered)",
                             got, caps.max_total_bytes, total);
    return;
  }
  // Raised only once all checks have passed, so a refused image uses up none of the total.
  total += got;
  out.delivered = true;
  out.bytes = std::move(bytes);
  quillet::log::event(quillet::log::Level::Info, kImagesTarget, "fetch_images delivered",
                      {{"item", out.item}, {"bytes", std::to_string(got)}});
}

Json image_error_text(std::string text) { return text_tool_result(std::move(text), true); }

}  // namespace

std::variant<ImageCaps, std::string> image_caps_from_extensions(const Json* extensions) {
  ImageCaps caps;
  // No extensions, or none for this tool, leaves the default caps. An entry that is present but is
  // not an object, null included, is an error.
  if (extensions == nullptr || !extensions->is_object()) return caps;
  const auto it = extensions->find("fetch_images");
  if (it == extensions->end()) return caps;
  if (!it->is_object()) return std::string("extensions.fetch_images must be a mapping of cap names to integers");
  // Visited in ascending key order (the object keeps its keys sorted).
  for (const auto& [key, value] : it->items()) {
    // The value is checked before the name, so an unknown key set to 0 is reported for its value
    // and the same key set to 5 for its name. The first error ends the loop and no caps are
    // returned.
    const std::optional<std::uint64_t> v = image_positive_integer(value);
    if (!v) return fmt::format("extensions.fetch_images.{} must be a positive integer; found {}", key, value.dump());
    if (key == "max_items") {
      caps.max_items = *v;
    } else if (key == "max_bytes_per_image") {
      caps.max_bytes_per_image = *v;
    } else if (key == "max_total_bytes") {
      caps.max_total_bytes = *v;
    } else {
      return fmt::format("extensions.fetch_images: unknown key `{}` (max_items, max_bytes_per_image, max_total_bytes)",
                         key);
    }
  }
  return caps;
}

// A cap as the description shows it: whole MiB from 1 MiB on, bytes below.
std::string cap_size_text(std::uint64_t bytes) {
  // The division rounds down: 1572864 bytes show as "1 MiB", while 1048575 still show as bytes.
  if (bytes >= 1048576) return fmt::format("{} MiB", bytes / 1048576);
  return fmt::format("{} bytes", bytes);
}

std::string fetch_images_description(const ImageCaps& caps) {
  return fmt::format(
      "Fetch image files as image content blocks. Takes vault-relative paths or `Image` node ids "
      "\xE2\x80\x94 query `Image` nodes with `cypher_query` first and fetch only the ones you need. At "
      "most {} per call, {} each, {} total; png, jpeg, gif and webp only. Over-cap or "
      "non-image items are refused with the reason named, never resized or truncated.",
      caps.max_items, cap_size_text(caps.max_bytes_per_image), cap_size_text(caps.max_total_bytes));
}

// Expects the extension in lower case and without its dot. The entries marked false are there so
// that a refusal can name the type: "svg" is refused as image/svg+xml, whereas "txt" is simply not
// in the table.
std::optional<ImageType> image_type_of(std::string_view ext) {
  static const std::map<std::string_view, ImageType> table = {
      {"png", {"image/png", true}},       {"jpg", {"image/jpeg", true}},
      {"jpeg", {"image/jpeg", true}},     {"gif", {"image/gif", true}},
      {"webp", {"image/webp", true}},     {"svg", {"image/svg+xml", false}},
      {"pdf", {"application/pdf", false}}, {"bmp", {"image/bmp", false}},
      {"tif", {"image/tiff", false}},     {"tiff", {"image/tiff", false}},
      {"avif", {"image/avif", false}},    {"heic", {"image/heic", false}},
      {"ico", {"image/vnd.microsoft.icon", false}},
  };
  const auto it = table.find(ext);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to uint8_t comes before the widening, because a plain char of 0x80 or more may be
    // negative and would fill the upper bits with ones. "Man" becomes "TWFu".
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes left over are padded to a full group: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Json fetch_images_result(const std::optional<Json>& arguments, const ImageCaps& caps,
                         const std::vector<std::string>& roots) {
  // Arguments that are absent or not an object become an empty one, so they get the message about
  // `items`.
  const Json args = arguments && arguments->is_object() ? *arguments : Json::object();
  const auto items = args.find("items");
  if (items == args.end() || !items->is_array())
    return image_error_text("fetch_images: `items` must be a list of vault-relative paths or `Image` ids");
  if (items->empty()) return image_error_text("fetch_images: `items` must name at least one image");
  // All entries are checked before the first file is opened, so a wrong type late in the list does
  // not waste reads.
  for (const Json& item : *items) {
    if (!item.is_string())
      return image_error_text(fmt::format("fetch_images: `items` entries must be strings; found {}", item.dump()));
  }
  std::uint64_t cap = caps.max_bytes_per_image;
  const auto max_bytes = args.find("max_bytes");
  if (max_bytes != args.end() && !max_bytes->is_null()) {
    const std::optional<std::uint64_t> v = image_positive_integer(*max_bytes);
    if (!v)
      return image_error_text(fmt::format("fetch_images: `max_bytes` must be a positive integer; found {}", max_bytes->dump()));
    // A caller can only lower the cap: with 5000 configured, asking for 9000 gives 5000 and asking
    // for 2000 gives 2000. A null counts as absent.
    cap = std::min(cap, *v);
  }

  std::vector<ImageOutcome> outcomes;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < items->size(); ++i) {
    ImageOutcome out;
    out.item = (*items)[i].get<std::string>();
    const std::string& s = out.item;
    // Counts positions in the list, not deliveries: with a limit of 3, the fourth and fifth items
    // are refused even if the first three failed. The tests that follow work on the string alone,
    // so the file system is reached only by items that pass them all.
    if (i >= caps.max_items) {
      out.reason = fmt::format("over the per-call limit of {} images; request it in another call", caps.max_items);
    } else if (blank_item(s)) {
      out.reason = fmt::format("empty path: {}", kPathRule);
    } else if (s.starts_with("file:")) {
      out.reason = fmt::format("`file:` URLs are refused: {}", kPathRule);
    } else if (image_absolute_like(s)) {
      out.reason = fmt::format("absolute paths are refused: {}", kPathRule);
    } else if (image_parent_segment(s)) {
      out.reason = fmt::format("`..` path segments are refused: {}", kPathRule);
    } else if (const std::optional<std::string> ext = image_lowered_extension(s); !ext) {
      out.reason = fmt::format("no file extension, so the type is unknown: {}", kTypeRule);
    } else if (const std::optional<ImageType> type = image_type_of(*ext); !type) {
      out.reason = fmt::format("`.{}` is not a delivered image type: {}", *ext, kTypeRule);
    } else if (!type->delivered) {
      out.reason = fmt::format("`{}` is not delivered: {}", type->mime, kTypeRule);
    } else {
      out.mime = type->mime;
      fetch_one_image(out, roots, caps, cap, total);
    }
    outcomes.push_back(std::move(out));
  }

  std::size_t delivered = 0;
  for (const ImageOutcome& o : outcomes) delivered += o.delivered ? 1 : 0;
  // The result is an error only when nothing was delivered; a single delivered image makes it a
  // success, with the refusals listed in the text.
  if (delivered == 0) {
    std::string text = "fetch_images: no image was delivered.\n";
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i > 0) text += '\n';
      text += fmt::format("- refused `{}`: {}", outcomes[i].item, outcomes[i].reason);
    }
    return image_error_text(std::move(text));
  }
  Json content = Json::array();
  std::string text = fmt::format("fetch_images: {} delivered, {} refused.\n", delivered, outcomes.size() - delivered);
  for (ImageOutcome& o : outcomes) {
    if (o.delivered) {
      text += fmt::format("- delivered `{}` ({}, {} bytes)\n", o.item, o.mime, o.bytes.size());
      content.push_back({{"type", "image"}, {"data", base64_encode(o.bytes)}, {"mimeType", std::string(o.mime)}});
      // Frees the raw bytes as soon as they are encoded, so that the two forms of all images are
      // not in memory together; clear() could keep the capacity.
      std::string().swap(o.bytes);
    } else {
      text += fmt::format("- refused `{}`: {}\n", o.item, o.reason);
    }
  }
  // The text block goes last, after the images in request order, because the loop above was still
  // adding lines to it.
  content.push_back({{"type", "text"}, {"text", std::move(text)}});
  return Json{{"content", std::move(content)}, {"isError", false}};
}

}  // namespace tovlex::mcp_server
