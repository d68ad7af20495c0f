#include "quillet/response_budget.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/utf8.h"
#include "quillet/retained.h"

namespace tovlex::quillet {

std::optional<std::string> check_response_options(const ResponseOptions& options) {
  if (options.max_bytes && *options.max_bytes < response_budget::kMinMaxBytes) {
    return fmt::format("max_bytes must be at least {}", response_budget::kMinMaxBytes);
  }
  if (options.max_bytes && options.mode == ResponseMode::Full) {
    return std::string("full mode cannot also specify max_bytes");
  }
  return std::nullopt;
}

Json text_tool_result_json(std::string text, bool is_error) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  Json out = Json::object();
  out["content"] = Json::array({std::move(block)});
  out["isError"] = is_error;
  return out;
}

namespace response_budget {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Counts what the serializer writes and drops it; past the cap it stops the serialisation, so
// that a test of "does this fit" on a large value costs no more than the cap.
struct CapReached {};

class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CountingOutput(std::uint64_t cap) : cap_(cap) {}
  void write_character(char) override { add(1); }
  void write_characters(const char*, std::size_t length) override { add(length); }
  std::uint64_t count() const { return count_; }

 private:
  void add(std::uint64_t n) {
    count_ += n;
    if (count_ > cap_) throw CapReached{};
  }
  std::uint64_t cap_;
  std::uint64_t count_ = 0;
};

// Strings that are not valid UTF-8 are written with U+FFFD in place of the bad bytes, the same
// way the size is counted, so measuring and sending always agree.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A text nested deeper than this is previewed as text, not parsed: measuring and writing JSON
// recurse once per level, and a tool's text (a file read by an agent, say) may be nothing but
// brackets.
constexpr std::uint64_t kMaxPayloadNesting = 128;


bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The number of continuation bytes (10xxxxxx) among the eight bytes at `p`. Texts of a megabyte
// are counted on every step of the budget fitting, so they are read a word at a time.
std::uint64_t continuation_count(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const std::uint64_t high_bits = x & ~(x << 1) & 0x8080808080808080ull;
  // One bit per byte: the multiplication sums them into the top byte.
  return ((high_bits >> 7) * 0x0101010101010101ull) >> 56;
}

std::uint64_t char_count(std::string_view s) {
  std::uint64_t continuation = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) continuation += continuation_count(s.data() + i);
  for (; i < s.size(); ++i) continuation += is_continuation(static_cast<unsigned char>(s[i])) ? 1 : 0;
  return s.size() - continuation;
}

// Byte position where character number `index` starts (the string's length when it has fewer
// characters). Bytes before the first character start (stray continuation bytes) are skipped
// together with it.
std::size_t char_start(std::string_view s, std::uint64_t index) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t starts = 8 - continuation_count(s.data() + i);
    if (seen + starts > index) break;
    seen += starts;
  }
  for (; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    if (seen == index) return i;
    ++seen;
  }
  return s.size();
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kU64Max / b) ? kU64Max : a * b;
}

bool is_priority_key(std::string_view k) {
  static constexpr std::string_view kKeys[] = {"coverage", "diagnostics", "error", "errors",
                                               "status",   "summary",     "warning", "warnings"};
  return std::find(std::begin(kKeys), std::end(kKeys), k) != std::end(kKeys);
}

Json whole_node(const Json& value, std::string_view path) {
  Json node = Json::object();
  node["path"] = path;
  node["complete"] = true;
  node["value"] = value;
  return node;
}

Preview string_excerpt(const std::string& s, std::string_view path, std::uint64_t offset,
                       std::uint64_t budget) {
  const std::uint64_t limit = budget / 8;
  const std::size_t from = char_start(s, offset);
  std::size_t to = from;
  std::uint64_t taken = 0;
  // Copy character by character: stop at the limit or the end.
  while (to < s.size() && taken < limit) {
    ++to;
    while (to < s.size() && is_continuation(static_cast<unsigned char>(s[to]))) ++to;
    ++taken;
  }
  std::string_view text(s.data() + from, to - from);
  // A cut at the last line feed keeps whole lines, unless that would drop more than half.
  const std::size_t lf = text.rfind('\n');
  if (lf != std::string_view::npos && lf >= text.size() / 2) text = text.substr(0, lf + 1);
  const std::uint64_t kept = char_count(text);
  Json node = Json::object();
  node["path"] = path;
  node["complete"] = false;
  node["unit"] = "characters";
  node["total"] = char_count(s);
  node["offset"] = offset;
  node["end"] = offset + kept;
  node["excerpt"] = std::string(text);
  return {std::move(node), offset + kept};
}

// An array or object page: `children` shown from `offset` on, the rest counted as omitted.
Preview page_node(std::string_view path, const char* unit, std::uint64_t total, std::uint64_t offset,
                  Json children) {
  const std::uint64_t shown = children.size();
  Json node = Json::object();
  node["path"] = path;
  node["complete"] = false;
  node["unit"] = unit;
  node["total"] = total;
  node["offset"] = offset;
  node["end"] = offset + shown;
  node[fmt::format("omitted_{}", unit)] = total - shown;
  node[unit] = std::move(children);
  return {std::move(node), offset + shown};
}

Preview array_page(const Json& arr, std::string_view path, std::uint64_t offset,
                   std::uint64_t budget, std::uint64_t depth) {
  const std::uint64_t n = arr.size();
  const std::uint64_t remaining = offset < n ? n - offset : 0;
  const std::uint64_t sample = std::min<std::uint64_t>(remaining, kArraySample);
  // An item at least this large makes the average reach the ceiling on its own, so measuring
  // further cannot change the clamped estimate.
  constexpr std::uint64_t kMeasureCap = kMaxPerItem * kArraySample;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < sample; ++i) {
    sum = sat_add(sum, serialized_len_capped(arr[offset + i], kMeasureCap) + kItemOverhead);
  }
  const std::uint64_t average = sum / std::max<std::uint64_t>(sample, 1);
  const std::uint64_t per_item = std::clamp(average, kMinPerItem, kMaxPerItem);
  const std::uint64_t count = budget < per_item ? 1 : std::min(budget / per_item, kMaxPageItems);
  const std::uint64_t shown = std::min(remaining, count);
  Json items = Json::array();
  for (std::uint64_t i = 0; i < shown; ++i) {
    const std::uint64_t index = offset + i;
    items.push_back(build_preview(arr[index], pointer_child(path, std::to_string(index)), 0,
                                  budget / shown, depth + 1)
                        .node);
  }
  return page_node(path, "items", n, offset, std::move(items));
}

Preview object_page(const Json& obj, std::string_view path, std::uint64_t offset,
                    std::uint64_t budget, std::uint64_t depth) {
  const std::uint64_t n = obj.size();
  const std::uint64_t remaining = offset < n ? n - offset : 0;
  const std::uint64_t count = budget < kPerField ? 1 : std::min(budget / kPerField, kMaxPageFields);
  const std::uint64_t shown = std::min(remaining, count);
  // The object's members are already in key order; a stable partition puts the priority group
  // first and keeps key order inside both groups.
  std::vector<Json::const_iterator> order;
  order.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) order.push_back(it);
  std::stable_partition(order.begin(), order.end(),
                        [](const Json::const_iterator& it) { return is_priority_key(it.key()); });
  Json fields = Json::array();
  for (std::uint64_t i = 0; i < shown; ++i) {
    const auto& it = order[offset + i];
    fields.push_back(
        build_preview(it.value(), pointer_child(path, it.key()), 0, budget / shown, depth + 1)
            .node);
  }
  return page_node(path, "fields", n, offset, std::move(fields));
}

std::string tail_characters(const std::string& s, std::uint64_t n) {
  const std::uint64_t total = char_count(s);
  if (n >= total) return s;
  return s.substr(char_start(s, total - n));
}

Json overview(const Json& value, std::uint64_t budget) {
  Json node = build_preview(value, "", 0, budget, 0).node;
  rename_path_to_location(node);
  return node;
}

}  // namespace

Json response_schema() {
  return Json{
      {"additionalProperties", false},
      {"description",
       "Default 16384 serialized result bytes. Use mode=full for complete inline output, or "
       "max_bytes for a larger one-call budget. Tool/query limits still apply."},
      {"properties",
       {{"max_bytes", {{"minimum", kMinMaxBytes}, {"type", "integer"}}},
        {"mode",
         {{"default", "bounded"}, {"enum", Json::array({"bounded", "full"})}, {"type", "string"}}}}},
      {"type", "object"}};
}

namespace {

std::uint64_t serializer_len(const Json& value, std::uint64_t cap) {
  auto out = std::make_shared<CountingOutput>(cap);
  try {
    nlohmann::detail::serializer<Json> s(out, ' ', Json::error_handler_t::replace);
    s.dump(value, false, false, 0);
  } catch (const CapReached&) {
  }
  return out->count();
}

// The compact form of a valid UTF-8 text: quotes, two-byte escapes for the quote, the backslash
// and \b \f \n \r \t, six bytes (\u00XX) for the other control characters.
std::uint64_t escaped_len(std::string_view s) {
  std::uint64_t n = s.size() + 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      n += 1;
    } else if (c < 0x20) {
      n += (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
    }
  }
  return n;
}

std::uint64_t key_len(const std::string& key, std::uint64_t cap) {
  return is_valid_utf8(key) ? escaped_len(key) : serializer_len(Json(key), cap);
}

std::uint64_t decimal_digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The serializer's count, reached without it for texts, arrays, objects, integers and the
// literals (the serializer decodes every character, which is several times slower on large
// texts, and costs a set-up per value). Texts that are not UTF-8 and floating-point numbers go
// through the serializer, so replacement characters and number spellings count as they are
// written.
std::uint64_t measure(const Json& value, std::uint64_t cap) {
  switch (value.type()) {
    case Json::value_t::null:
      return 4;
    case Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_unsigned:
      return decimal_digits(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // The magnitude in unsigned arithmetic, so the smallest integer has one too.
      return v < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(v))
                   : decimal_digits(static_cast<std::uint64_t>(v));
    }
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      if (s.size() > 4 && s.size() - 4 > cap) {
        // Far longer than the cap: whole characters of valid UTF-8 past it are written as they
        // are, so the text is past the cap without a look at the rest.
        std::size_t k = cap + 4;
        while (k > 0 && is_continuation(static_cast<unsigned char>(s[k]))) --k;
        if (k > cap && is_valid_utf8(std::string_view(s).substr(0, k))) return cap + 1;
      }
      return is_valid_utf8(s) ? escaped_len(s) : serializer_len(value, cap);
    }
    case Json::value_t::array: {
      std::uint64_t n = value.empty() ? 2 : value.size() + 1;
      for (const Json& item : value) {
        if (n > cap) return n;
        n = sat_add(n, measure(item, cap - n));
      }
      return n;
    }
    case Json::value_t::object: {
      std::uint64_t n = value.empty() ? 2 : 2 * value.size() + 1;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (n > cap) return n;
        n = sat_add(n, key_len(it.key(), cap - n));
        if (n > cap) return n;
        n = sat_add(n, measure(it.value(), cap - n));
      }
      return n;
    }
    default:
      return serializer_len(value, cap);
  }
}

}  // namespace

std::uint64_t serialized_len_capped(const Json& value, std::uint64_t cap) {
  const std::uint64_t n = measure(value, cap);
  // Past the cap the exact figure is not needed, only that it is past.
  return n > cap ? cap + 1 : n;
}

std::uint64_t serialized_len(const Json& value) { return serialized_len_capped(value, kU64Max); }

std::uint64_t nesting_depth(std::string_view text, std::uint64_t stop_above) {
  std::uint64_t depth = 0;
  std::uint64_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > stop_above) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::uint64_t unit_count(const Json& value) {
  if (value.is_string()) return char_count(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) return value.size();
  return 1;
}

bool content_blocks(const Json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("content");
  if (it == result.end() || !it->is_array()) return false;
  for (const Json& block : *it) {
    if (!block.is_object()) return true;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || *type != "text") return true;
  }
  return false;
}

Json preview_payload(const Json& result) {
  if (!result.is_object()) return nullptr;
  const auto sc = result.find("structuredContent");
  if (sc != result.end() && !sc->is_null()) return *sc;
  const auto content = result.find("content");
  if (content == result.end()) return nullptr;
  if (content->is_array() && content->size() == 1 && (*content)[0].is_object()) {
    const Json& block = (*content)[0];
    const auto text = block.find("text");
    if (text != block.end() && text->is_string()) {
      const std::string& s = text->get_ref<const std::string&>();
      if (nesting_depth(s, kMaxPayloadNesting) > kMaxPayloadNesting) return s;
      Json parsed = Json::parse(s, nullptr, /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) return parsed;
      return s;
    }
  }
  return *content;
}

void mark_returned_whole(Json& result, std::uint64_t max_bytes, std::string_view reason) {
  // Results are objects; anything else has no place for the marker and is left as it is.
  if (!result.is_object()) return;
  const std::uint64_t original = serialized_len(result);
  Json& meta = result["_meta"];
  if (!meta.is_object()) meta = Json::object();
  meta[std::string(kBudgetMetaKey)] = Json{{"budget_exceeded", true},
                                           {"complete", true},
                                           {"max_bytes", max_bytes},
                                           {"original_bytes", original},
                                           {"reason", reason}};
  const auto content = result.find("content");
  if (content != result.end() && content->is_array()) {
    Json block = {{"text", fmt::format("Response budget exceeded: {}", reason)}, {"type", "text"}};
    content->insert(content->begin(), std::move(block));
  }
}

const Json* resolve_pointer(const Json& root, std::string_view pointer) {
  const Json* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    const std::size_t slash = pointer.find('/', pos);
    const std::string_view raw =
        pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::string token;
    token.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size()) return nullptr;
      if (raw[i + 1] == '0') {
        token.push_back('~');
      } else if (raw[i + 1] == '1') {
        token.push_back('/');
      } else {
        return nullptr;
      }
      ++i;
    }
    if (at->is_object()) {
      const auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Decimal indexes without leading zeros ("0" itself excepted); "-" names no element.
      if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::uint64_t index = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

std::string pointer_child(std::string_view path, std::string_view segment) {
  std::string escaped;
  escaped.reserve(segment.size());
  for (char c : segment) {
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped.push_back(c);
    }
  }
  return fmt::format("{}/{}", path, escaped);
}

Preview build_preview(const Json& value, std::string_view path, std::uint64_t offset,
                      std::uint64_t budget, std::uint64_t depth) {
  if (offset == 0 && serialized_len_capped(value, budget) <= budget) {
    return {whole_node(value, path), unit_count(value)};
  }
  if (budget < kSummaryBelow || depth >= kMaxDepth) {
    Json node = Json::object();
    node["path"] = path;
    node["complete"] = false;
    node["available"] = unit_count(value);
    return {std::move(node), offset};
  }
  if (value.is_string()) return string_excerpt(value.get_ref<const std::string&>(), path, offset, budget);
  if (value.is_array()) return array_page(value, path, offset, budget, depth);
  if (value.is_object()) return object_page(value, path, offset, budget, depth);
  return {whole_node(value, path), 1};
}

void rename_path_to_location(Json& node) {
  if (!node.is_object()) return;
  const auto it = node.find("path");
  if (it != node.end()) {
    Json path = std::move(*it);
    node.erase(it);
    node["location"] = std::move(path);
  }
  for (const char* key : {"fields", "items"}) {
    const auto children = node.find(key);
    if (children != node.end() && children->is_array()) {
      for (Json& child : *children) rename_path_to_location(child);
    }
  }
}

Json expansion_call(std::string_view tool_name, const RetainedResult& entry,
                    std::string_view path, std::uint64_t offset, std::string_view mode) {
  return Json{{"arguments",
               {{"offset", offset},
                {"path", path},
                {"response", {{"mode", mode}}},
                {"result_id", entry.result_id}}},
              {"name", tool_name}};
}

Json build_envelope(const EnvelopeContext& ctx, std::uint64_t inner) {
  const Preview preview = build_preview(ctx.selected, ctx.path, ctx.offset, inner, 0);
  const Json& full = ctx.entry.result;
  Json r = Json::object();
  r["complete"] = false;
  r["max_bytes"] = ctx.max_bytes;
  r["original_bytes"] = ctx.full_size;
  r["tool"] = ctx.entry.tool;
  r["result_id"] = ctx.entry.result_id;
  r["scope"] = overview(ctx.entry.scope, kScopeBudget);
  r["selection"] =
      "Arrays in original order; object fields prioritize status, summary, warnings, errors, "
      "diagnostics and coverage, then lexical order; paths are JSON Pointers into "
      "structuredContent, parsed single-text JSON, single text, or content blocks (in that "
      "order).";
  r["coverage"] =
      "Presentation preview only. Query limits and tool-level omissions still apply; semantic "
      "coverage and database-wide totals are unknown.";
  r["retention"] =
      "Same session, up to 10 minutes; may be evicted at 32 entries / 32 MiB. Expansion never "
      "reruns the tool.";
  r["preview"] = preview.node;
  Json next = Json::object();
  next["full_result"] = expansion_call(ctx.tool_name, ctx.entry, "", 0, "full");
  next["selected_value"] = expansion_call(ctx.tool_name, ctx.entry, ctx.path, 0, "full");
  next["inspect"] = "Use a preview path with the expansion tool to inspect an omitted value.";
  if (preview.end < unit_count(ctx.selected) && preview.end > ctx.offset) {
    next["page"] = expansion_call(ctx.tool_name, ctx.entry, ctx.path, preview.end, "bounded");
  }
  r["next"] = std::move(next);
  if (ctx.selected.is_string()) {
    r["tail_excerpt"] = tail_characters(ctx.selected.get_ref<const std::string&>(),
                                        std::min(inner / 16, kMaxTail));
  }
  const bool full_is_object = full.is_object();
  if (full_is_object && full.contains("structuredContent")) {
    const auto content = full.find("content");
    r["content_overview"] = overview(content == full.end() ? Json(nullptr) : *content, inner / 8);
  }
  if (full_is_object) {
    const auto meta = full.find("_meta");
    if (meta != full.end() && meta->is_object()) {
      Json rest = *meta;
      rest.erase(std::string(kPreviewMetaKey));
      if (!rest.empty()) r["metadata_overview"] = overview(rest, inner / 8);
    }
  }
  if (const Json* guidance = resolve_pointer(full, "/_meta/quillet~1preview")) {
    r["domain_guidance"] = overview(*guidance, inner / 4);
  }
  const Json envelope = {{"response_budget", std::move(r)}};
  Json answer = text_tool_result_json(compact(envelope), false);
  const auto is_error = full_is_object ? full.find("isError") : full.end();
  answer["isError"] = full_is_object && is_error != full.end() && is_error->is_boolean()
                          ? is_error->get<bool>()
                          : false;
  answer["structuredContent"] = {{"quillet_preview", true}};
  return answer;
}

Json apply(const RetainedResult& entry, std::string_view path, std::uint64_t offset,
           std::uint64_t max_bytes, std::string_view tool_name) {
  const Json* selected = resolve_pointer(entry.payload, path);
  if (selected == nullptr) {
    throw std::logic_error(fmt::format("response budget: path {} is not in the retained payload",
                                       Json(path).dump()));
  }
  const EnvelopeContext ctx{*selected, path, offset, max_bytes, serialized_len(entry.result),
                            entry, tool_name};
  Json best = build_envelope(ctx, 0);
  std::uint64_t best_size = serialized_len_capped(best, max_bytes);
  // Only whether 16 x size passes max_bytes matters, so the measure may stop there.
  const std::uint64_t selected_size = serialized_len_capped(*selected, max_bytes / 16 + 1);
  std::uint64_t hi = std::min(std::max(sat_mul(16, selected_size), kMinMaxBytes), max_bytes);
  std::uint64_t lo = 0;
  while (lo <= hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    Json candidate = build_envelope(ctx, mid);
    const std::uint64_t size = serialized_len_capped(candidate, max_bytes);
    if (size > max_bytes) {
      if (mid == 0) break;
      hi = mid - 1;
    } else {
      best = std::move(candidate);
      best_size = size;
      if (mid == kU64Max) break;
      lo = mid + 1;
    }
  }
  if (best_size <= max_bytes) return best;
  Json whole = entry.result;
  mark_returned_whole(whole, max_bytes, kReasonEnvelopeTooLarge);
  return whole;
}

}  // namespace response_budget
}  // namespace tovlex::quillet
