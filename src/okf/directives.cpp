#include "okf/directives.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "okf/frontmatter.h"
#include "okf/slug.h"

namespace tovlex::okf {

namespace {

constexpr std::array<std::string_view, 23> kReservedDirectiveKeys = {
    "id",   "text",    "tags",    "path",     "kind",      "fold",       "lang",       "code",
    "type", "title",   "level",   "parent",   "ordinal",   "note_id",    "caption",    "aliases",
    "kg_skip", "signature", "file_path", "section_id", "chunk_hash", "step_count", "concept_id"};

// Every comma-separated piece a whole wiki link: their references; else none.
std::optional<std::vector<std::string>> directive_refs(std::string_view value) {
  std::vector<std::string> refs;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        trim_unicode_white_space(value.substr(start, comma == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : comma - start));
    std::optional<std::string> ref = note_ref(piece);
    if (!ref) return std::nullopt;
    refs.push_back(std::move(*ref));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return refs;
}

// The value a directive's text reads as; a map, nothing, or a text the YAML reader refuses
// (one holding a NUL byte among them) stays the text as written, and `notices` stays empty.
Value yaml_value(std::string_view text, YamlNotices& notices, bool& quoted) {
  auto parsed = parse_yaml(text, &notices, &quoted);
  if (auto* v = std::get_if<Value>(&parsed); v != nullptr && !v->is_null() && !v->is_map()) {
    return *v;
  }
  notices = {};
  return Value::string(text);
}

// The directive's warnings for what its value does not keep as written.
void note_yaml_notices(std::string_view key, const YamlNotices& notices, VaultNote& note) {
  auto warn = [&](std::string message) {
    note.values_not_kept.push_back(message);
    note.structure.warnings.push_back(std::move(message));
  };
  for (const auto& [path, text] : notices.big_integers) {
    warn(big_integer_notice(fmt::format("`<!-- tovlex {}: … -->`", key), text));
  }
  for (const std::string& path : notices.repeated_keys) {
    warn(fmt::format("`<!-- tovlex {}: … -->` names `{}:` more than once in one map; only its "
                     "last value is kept — write the key once",
                     key, path));
  }
}

// The section a directive belongs to: the derived section of the heading its block stands
// under, when the vault derives sections; none (the note owns it) otherwise.
const std::string* owning_section(const BodyScan& scan, const BodyDirective& d,
                                  const DerivedStructure& structure) {
  if (d.block >= scan.blocks.size()) return nullptr;
  const std::optional<std::size_t> heading = scan.blocks[d.block].section;
  if (!heading || *heading >= structure.section_ids.size()) return nullptr;
  return &structure.section_ids[*heading];
}

bool is_reserved(const BodyDirective& d, const VaultConfig& config) {
  return std::find(kReservedDirectiveKeys.begin(), kReservedDirectiveKeys.end(), d.key) !=
             kReservedDirectiveKeys.end() ||
         d.key == config.body_property;
}

// What a directive's (trimmed, non-empty) value states: the notes it names, or else the value
// it reads as, with what that reading does not keep as written.
struct DirectiveValue {
  std::optional<std::vector<std::string>> refs;
  Value parsed;
  YamlNotices notices;
  bool quoted = false;  // a text written in quotes: never read as a date
};

DirectiveValue read_directive_value(std::string_view value) {
  DirectiveValue out;
  out.refs = note_ref_value(Value::string(value));
  if (!out.refs && value.find(',') != std::string_view::npos) out.refs = directive_refs(value);
  if (!out.refs) {
    out.parsed = yaml_value(value, out.notices, out.quoted);
    out.refs = note_ref_value(out.parsed);
  }
  return out;
}

}  // namespace

void directive_link_keys(const BodyScan& scan, const VaultConfig& config,
                         std::vector<links::LinkKey>& out) {
  for (const BodyDirective& d : scan.directives) {
    if (d.key.empty() || d.key == "chunk" || d.key == "heading" || is_reserved(d, config))
      continue;
    const std::string_view value =
        d.value ? trim_unicode_white_space(*d.value) : std::string_view();
    if (value.empty()) continue;
    DirectiveValue read = read_directive_value(value);
    if (!read.refs) continue;
    std::string edge = slugify(d.key);
    if (edge.empty()) continue;
    for (std::string& ref : *read.refs) out.push_back(links::LinkKey{edge, std::move(ref), false});
  }
}

void apply_directives(const BodyScan& scan, std::string_view folder, const VaultConfig& config,
                      VaultNote& note) {
  std::vector<std::string> repeated;
  vault::LinkIndex links;
  for (const BodyDirective& d : scan.directives) {
    if (d.key.empty() || d.key == "chunk" || d.key == "heading") continue;
    if (is_reserved(d, config)) {
      note.errors.push_back(fmt::format(
          "`<!-- tovlex {0}: … -->` names `{0}`, which a note or a derived node defines itself",
          d.key));
      continue;
    }
    const std::string_view value =
        d.value ? trim_unicode_white_space(*d.value) : std::string_view();
    if (value.empty()) {
      note.structure.warnings.push_back(fmt::format(
          "`<!-- tovlex {} -->` carries no value, so it states nothing", d.key));
      continue;
    }
    const std::string* section = owning_section(scan, d, note.structure);
    DirectiveValue read = read_directive_value(value);
    std::optional<std::vector<std::string>>& refs = read.refs;
    Value& parsed = read.parsed;
    if (!refs) note_yaml_notices(d.key, read.notices, note);
    if (refs) {
      const std::string edge = slugify(d.key);
      if (edge.empty()) {
        note.structure.warnings.push_back(
            fmt::format("`<!-- tovlex {}: … -->` names no edge type, so its wikilinks state "
                        "nothing",
                        d.key));
        continue;
      }
      for (std::string& ref : *refs) {
        if (config.link_path_checks &&
            (ref.find('/') != std::string::npos || links::is_absolute_target(ref))) {
          links::check_link_path(note.errors, ref, folder);
        }
        NoteLink link{std::move(ref), edge, {}, false, false};
        if (section) {
          note.structure.section_links.emplace_back(*section, std::move(link));
        } else {
          links.record(note.links, std::move(link));
        }
      }
      continue;
    }
    if (config.parse_dates && !read.quoted) parsed = parse_date_value(std::move(parsed));
    auto stated_twice = [&] {
      note.structure.warnings.push_back(
          fmt::format("`{0}` is stated more than once on the same node; the last `<!-- tovlex "
                      "{0}: … -->` wins",
                      d.key));
    };
    if (section) {
      // A section's properties keep the order the derivation gave them, new ones at the end; a
      // section no item carries drops the directive.
      auto& items = note.structure.items;
      auto item = std::find_if(items.begin(), items.end(),
                               [&](const DerivedItem& i) { return i.id == *section; });
      if (item == items.end()) continue;
      auto held = std::find_if(item->properties.begin(), item->properties.end(),
                               [&](const PropEntry& e) { return e.name == d.key; });
      if (held != item->properties.end()) {
        held->value = std::move(parsed);
        stated_twice();
      } else {
        item->properties.push_back(PropEntry{d.key, std::move(parsed)});
      }
      continue;
    }
    // The properties stay in name order, which the build's lookups rely on.
    auto it = std::lower_bound(note.properties.begin(), note.properties.end(), d.key,
                               [](const PropEntry& e, const std::string& k) { return e.name < k; });
    if (it != note.properties.end() && it->name == d.key) {
      it->value = std::move(parsed);
      stated_twice();
    } else {
      note.properties.insert(it, PropEntry{d.key, std::move(parsed)});
    }
  }
}

}  // namespace tovlex::okf
