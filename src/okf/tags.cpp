/*
 * Matches tags against prefix rules without regard to case and files inline tags into the
 * properties of the items that hold them. file_tags drives the work: for each span it picks an
 * owner, adds the tag to that owner's "tags" list and asks match_tag_label for the best rule,
 * which tries tag_prefix_match on each rule in turn. The owners' property vectors are changed in
 * place, while the matches are returned.
 */
#include "okf/tags.h"

#include <algorithm>

#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value.h"
#include "engine/util/utf8.h"
#include "okf/body_links.h"

namespace tovlex::okf {

namespace {

// The lower-case form of the character at the front of `s`, and its length in bytes. Bytes
// that start no well-formed character compare as themselves, one at a time.
std::size_t tag_lower_char(std::string_view s, std::string& out) {
  // `s` must not be empty, since its first byte is read when decoding gives 0.
  char32_t cp = 0;
  std::size_t n = utf8_decode(s, cp);
  if (n == 0) {
    out.assign(1, s.front());
    return 1;
  }
  if (cp < 0x80) {
    const char c = s.front();
    out.assign(1, c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else if (cp < 0xC0) {
    out.assign(s.substr(0, n));
  } else {
    // The result may differ in length from the input, so the length returned is that of the input:
    // the Kelvin sign takes 3 bytes and becomes the 1-byte "k".
    out = to_lower_full(s.substr(0, n));
  }
  return n;
}

}  // namespace

std::optional<TagPrefixMatch> tag_prefix_match(std::string_view tag, const std::string& rule_key,
                                               const TagLabelRule& rule) {
  std::string_view prefix = rule.prefix;
  std::size_t at = 0;
  std::string a;
  std::string b;
  while (!prefix.empty()) {
    if (at >= tag.size()) return std::nullopt;
    const std::size_t pn = tag_lower_char(prefix, a);
    const std::size_t tn = tag_lower_char(tag.substr(at), b);
    if (a != b) return std::nullopt;
    // The two sides advance by their own lengths, since equal lower-case forms can come from
    // characters of different sizes.
    prefix.remove_prefix(pn);
    at += tn;
  }
  // A tag that is no more than the prefix does not match: with the prefix "intent/", "Intent/Buy"
  // leaves "Buy", but "intent/" is refused.
  if (at >= tag.size()) return std::nullopt;
  // Points at the caller's key and rule, which must outlive the match; the rest is a copy.
  return TagPrefixMatch{&rule_key, &rule, std::string(tag.substr(at))};
}

std::optional<TagPrefixMatch> match_tag_label(const std::map<std::string, TagLabelRule>& rules,
                                              std::string_view tag) {
  std::optional<TagPrefixMatch> best;
  for (const auto& [key, rule] : rules) {
    std::optional<TagPrefixMatch> m = tag_prefix_match(tag, key, rule);
    // Map order is ascending by key, so ">=" lets the later key win a tie. Sizes are in bytes.
    if (m && (!best || m->rule->prefix.size() >= best->rule->prefix.size())) best = std::move(m);
  }
  return best;
}

std::vector<TagLabelMatch> file_tags(const std::vector<TagSpan>& spans,
                                     const std::vector<PropEntry>& properties,
                                     std::vector<TagOwner>& owners, const VaultConfig& config) {
  std::vector<TagLabelMatch> matches;
  for (const TagSpan& span : spans) {
    TagOwner* owner = nullptr;
    for (TagOwner& item : owners) {
      // With items at 0–100 and 40–60, a tag starting at 45 goes to the second and one at 60 to
      // the first.
      if (item.start > span.start || item.end <= span.start) continue;
      if (owner == nullptr || item.end - item.start <= owner->end - owner->start) owner = &item;
    }
    if (owner != nullptr && owner->properties != nullptr) {
      std::vector<PropEntry>& props = *owner->properties;
      auto it = std::find_if(props.begin(), props.end(),
                             [](const PropEntry& p) { return p.name == "tags"; });
      if (it == props.end()) {
        props.push_back(PropEntry{"tags", Value::list(std::vector<Value>{})});
        // push_back may move the storage, so the iterator is taken anew.
        it = props.end() - 1;
      }
      // A "tags" property of another kind is left as it is; the tag is still matched against the
      // rules below.
      if (it->value.is_list()) {
        Value tag = Value::string(span.tag);
        ValueList& items = it->value.as_list_mut();
        if (std::find(items.begin(), items.end(), tag) == items.end()) {
          items.push_back(std::move(tag));
        }
      }
    }
    // Runs for repeated tags too, so a tag used twice is listed once on its owner but gives two
    // matches.
    if (auto m = match_tag_label(config.tag_labels, span.tag)) {
      matches.push_back(TagLabelMatch{
          *m->rule_key, std::move(m->rest),
          owner != nullptr ? std::optional<std::string>(std::string(owner->id)) : std::nullopt,
          owner != nullptr ? std::string(owner->label) : std::string()});
    }
  }
  auto fm = std::find_if(properties.begin(), properties.end(),
                         [](const PropEntry& p) { return p.name == "tags"; });
  // A front-matter `tags` that is a single string is not a list and yields no match.
  if (fm != properties.end() && fm->value.is_list()) {
    for (const Value& item : fm->value.as_list()) {
      if (!item.is_string()) continue;
      if (auto m = match_tag_label(config.tag_labels, item.as_str())) {
        matches.push_back(TagLabelMatch{*m->rule_key, std::move(m->rest), std::nullopt, {}});
      }
    }
  }
  return matches;
}

}  // namespace tovlex::okf
