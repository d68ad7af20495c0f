/*
 * Reads one Markdown file into a VaultNote, and holds the wiki-link parser and the link index that
 * this reading relies on. read_note works on one front-matter map and takes keys out of it step by
 * step for the identity, the labels and the links; what is left at the end becomes the properties,
 * so the order of the steps decides where a value goes. Body links are stored first, then those of
 * the front matter and of the tables pass through the same LinkIndex, which drops repeats.
 * Problems in the text gather as messages on the note, while an unreadable file ends the reading
 * with a Failure.
 */
#include "okf/note.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "okf/body_links.h"
#include "okf/directives.h"
#include "okf/frontmatter.h"
#include "okf/slug.h"
#include "okf/structure/block.h"
#include "okf/structure/derive.h"

namespace tovlex::okf {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The text of a front-matter value: strings bare, integers in decimal, floats shortest (3.0
// gives 3), booleans true or false, anything else in its display form.
std::string value_text(const Value& v) { return v.to_display_string(); }

// "notes/Beta" gives "Beta"; a path without a slash is returned whole.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b/c" gives "a/b"; a note at the top of the vault gives an empty folder.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Takes `key` out of the front matter; nothing when it was absent.
std::optional<Value> take(FrontmatterMap& fm, const std::string& key) {
  auto it = fm.find(key);
  if (it == fm.end()) return std::nullopt;
  Value v = std::move(it->second);
  fm.erase(it);
  return v;
}

// An absent key and an empty text are treated alike, so an empty `title:` lets the next candidate
// be tried instead of giving the note a blank title.
std::optional<std::string> nonempty_text(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  std::string text = value_text(*v);
  if (text.empty()) return std::nullopt;
  return text;
}

struct ReservedKey {
  const char* key;
  ValueTag kind;
  const char* wording;
};
// `wording` completes the sentence "must be ..." in the error that read_note reports for a value
// of another kind.
constexpr ReservedKey kReservedKeys[] = {
    {"id", ValueTag::String, "a string"},      {"type", ValueTag::String, "a string"},
    {"tags", ValueTag::List, "a list"},        {"aliases", ValueTag::List, "a list"},
    {"kg_skip", ValueTag::Boolean, "a boolean"},
};

// Checks the reference when it could leave the vault: one with a "/" or an absolute form.
void check_reference(std::vector<std::string>& errors, const std::string& ref,
                     std::string_view folder, const VaultConfig& config) {
  if (!config.link_path_checks) return;
  if (ref.find('/') == std::string::npos && !links::is_absolute_target(ref)) return;
  links::check_link_path(errors, ref, folder);
}

}  // namespace

std::optional<std::string> note_ref(std::string_view text) {
  // The whole text, white space around it allowed, must be one wiki link: "[[" target, an
  // optional "|" alias, "]]", with no "]" inside.
  std::string_view t = trim_ascii_white_space(text);
  // "[[]]" passes this test and leaves an empty inner text, which the empty-target test below
  // refuses.
  if (t.size() < 4 || !t.starts_with("[[") || !t.ends_with("]]")) return std::nullopt;
  std::string_view inner = t.substr(2, t.size() - 4);
  if (inner.find(']') != std::string_view::npos) return std::nullopt;
  const std::size_t bar = inner.find('|');
  // Without a bar, find gives npos and substr keeps the whole inner text; the cut at '#' below
  // works the same way.
  std::string_view target = inner.substr(0, bar);
  if (target.empty()) return std::nullopt;
  // In a Markdown table the bar is written `\|`, so the backslash belongs to the escape and not to
  // the name: `[[Beta\|b]]` gives Beta.
  if (bar != std::string_view::npos && target.ends_with('\\')) target.remove_suffix(1);
  target = target.substr(0, target.find('#'));
  std::string ref(trim_unicode_white_space(target));
  while (ref.ends_with(".md")) ref.resize(ref.size() - 3);
  // A link to a heading alone, such as "[[#Intro]]", has a target until the cut at '#' empties it,
  // so emptiness is tested a second time.
  if (ref.empty()) return std::nullopt;
  return ref;
}

// Gives back copies of the keys rather than iterators, which lets read_note erase entries from the
// map while it goes through the result.
std::vector<std::string> reference_field_keys(const FrontmatterMap& frontmatter,
                                              const std::set<std::string>* text_keys) {
  std::vector<std::string> out;
  for (const auto& [key, value] : frontmatter) {
    if (key == "tags" || key == "aliases" || key == "kg_skip") continue;
    if (text_keys != nullptr && text_keys->contains(key)) continue;
    if (note_ref_value(value)) out.push_back(key);
  }
  return out;
}

// A list is taken whole or not at all: "[[A]]" beside a plain "b" gives nothing, so such a value
// stays one property instead of being divided between links and properties.
std::optional<std::vector<std::string>> note_ref_value(const Value& value) {
  if (value.is_string()) {
    if (auto ref = note_ref(value.as_str())) return std::vector<std::string>{std::move(*ref)};
    return std::nullopt;
  }
  // An empty list must be refused here, since the loop would otherwise return an empty set of
  // references and the key would count as link-valued.
  if (!value.is_list() || value.as_list().empty()) return std::nullopt;
  std::vector<std::string> refs;
  for (const Value& item : value.as_list()) {
    if (!item.is_string()) return std::nullopt;
    auto ref = note_ref(item.as_str());
    if (!ref) return std::nullopt;
    refs.push_back(std::move(*ref));
  }
  return refs;
}

ReadOutcome read_note(const WalkEntry& entry, const BuildOptions& options) {
  const VaultConfig& config = options.config;
  auto read = read_utf8_file(entry.path);
  if (auto* failure = std::get_if<Failure>(&read)) {
    return Failure{fmt::format("reading {}: {}", entry.path, failure->message)};
  }
  const std::string& text = std::get<std::string>(read);
  SplitNote split = split_frontmatter(text);
  // A byte-order mark before the opening `---` makes the block body text; the note says so
  // rather than losing its front matter without a word.
  const bool marked_frontmatter =
      !split.frontmatter && std::string_view(text).starts_with(kUtf8ByteOrderMark) &&
      split_frontmatter(std::string_view(text).substr(kUtf8ByteOrderMark.size())).frontmatter;
  if (!split.frontmatter && options.require_frontmatter) {
    return Skipped{marked_frontmatter ? Skipped::Why::ByteOrderMark
                   : split.unclosed   ? Skipped::Why::Unclosed
                                      : Skipped::Why::NoFrontmatter};
  }

  // One scan serves the title, the body links, the derived structure and the directives.
  const BodyScan scan = structure::scan_blocks(split.body);

  VaultNote note;
  note.rel_path = entry.rel_path;
  if (marked_frontmatter) {
    note.warnings.push_back(
        "starts with a UTF-8 byte-order mark, so its `---` block was read as body text, not as "
        "front matter; save the file as UTF-8 without the mark");
  }
  if (split.unclosed) {
    note.warnings.push_back(
        "opens a front matter block with `---` that no line `---` closes, so the whole file was "
        "read as body text; end the block with a line of `---`");
  }
  // The path without its ".md" is the base for the id, the folder label and the title of last
  // resort.
  std::string_view note_path = entry.rel_path;
  if (note_path.ends_with(".md")) note_path.remove_suffix(3);

  FrontmatterMap fm;
  std::set<std::string> text_keys;  // values tagged as text, which are never links
  std::set<std::string> quoted_keys;  // texts written in quotes, which are never dates
  {
    FrontmatterNotices notices;
    auto parsed = parse_frontmatter(text, &text_keys, &notices, &quoted_keys);
    if (auto* message = std::get_if<std::string>(&parsed)) {
      // The message is copied here before the next line moves it away. The map stays empty after
      // such an error, and the note is still built, with its identity taken from the path, the
      // headings and the configuration.
      note.values_not_kept.push_back(*message);
      note.errors.push_back(std::move(*message));
    } else {
      fm = std::move(std::get<FrontmatterMap>(parsed));
    }
    for (std::string& w : notices.kept_as_text) {
      note.values_not_kept.push_back(w);
      note.warnings.push_back(std::move(w));
    }
    for (std::string& e : notices.repeated_keys) {
      note.values_not_kept.push_back(e);
      note.check_errors.push_back(std::move(e));
    }
  }

  // This has to run before the steps below take keys out of the map. A wrong kind is reported but
  // the value is still used: `id: 5` gives an error, and the id becomes "5" where ids come from
  // the front matter.
  if (config.reserved_key_checks) {
    for (const ReservedKey& r : kReservedKeys) {
      auto it = fm.find(r.key);
      if (it == fm.end() || it->second.tag() == r.kind) continue;
      note.errors.push_back(fmt::format("reserved key `{}:` must be {}, not {}", r.key, r.wording,
                                        it->second.type_name()));
    }
  }

  // Tested before the ignored keys are removed, so listing `kg_skip` among them does not bring a
  // skipped note back. The text "true" in quotes is not a boolean and does not skip.
  if (options.respect_skip) {
    auto it = fm.find("kg_skip");
    if (it != fm.end() && it->second.is_boolean() && it->second.as_bool()) return Skipped{Skipped::Why::Asked};
  }

  // Nested keys are stored flat under dotted names. Ignoring `plugin` removes `plugin` and
  // `plugin.color`, while `plugins` stays because the prefix compared ends in a dot.
  for (const std::string& ignored : config.ignored_frontmatter_keys) {
    const std::string nested = ignored + ".";
    for (auto it = fm.begin(); it != fm.end();) {
      if (it->first == ignored || it->first.starts_with(nested)) {
        // erase returns the next entry, so the iterator is advanced by hand only when the entry is
        // kept.
        it = fm.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Id.
  if (config.ids_from_frontmatter) {
    // For "notes/Beta.md" without a usable `id:` this gives "Beta". The key is taken out even when
    // its text is empty, so it does not come back as a property.
    std::optional<std::string> given = nonempty_text(take(fm, "id"));
    note.id = given ? *given : std::string(last_component(note_path));
  } else {
    // Here the id keeps its folder, "notes/Beta", and an `id:` key is left in the map like any
    // other.
    note.id = std::string(note_path);
  }

  // Label: the first candidate of the ladder that is present.
  std::optional<std::string> type_rung = nonempty_text(take(fm, "type"));
  std::optional<std::string> metadata_rung;
  if (config.metadata_type_key) {
    // Read without being taken, so the key remains in the map after serving as a label.
    auto it = fm.find("metadata.type");
    if (it != fm.end()) metadata_rung = nonempty_text(it->second);
  }
  std::optional<std::string> folder_rung;
  if (config.folder_rung) {
    std::string_view path = note_path;
    // A note named after its folder stands for that folder and is labelled by what lies above it:
    // "People/Team/Team" is shortened to "People/Team" and gives "People". "Team/Team" is
    // shortened to "Team", which has no slash left and gives no folder label.
    if (config.nested_folders) {
      const std::string_view folder = folder_of(path);
      if (!folder.empty() && last_component(path) == last_component(folder)) path = folder;
    }
    const std::size_t slash = path.find('/');
    if (slash != std::string_view::npos) folder_rung = std::string(path.substr(0, slash));
  }
  // The ladder holds pointers to the candidates above, and its order is the precedence. For
  // "People/Ann.md" with `type: Person` and the folder rung on, label_from_folder gives "People";
  // without it the type wins, and a set default_label also comes before the folder.
  std::vector<const std::optional<std::string>*> ladder;
  if (config.label_from_folder) ladder.push_back(&folder_rung);
  ladder.push_back(&type_rung);
  ladder.push_back(&metadata_rung);
  ladder.push_back(&config.default_label);
  if (!config.label_from_folder) ladder.push_back(&folder_rung);
  note.label = config.fallback_label;
  for (const std::optional<std::string>* rung : ladder) {
    if (*rung) {
      note.label = **rung;
      break;
    }
  }

  // Title.
  if (auto title = nonempty_text(take(fm, "title"))) {
    note.title = *title;
  } else if (auto it = fm.find("name"); it != fm.end() && !value_text(it->second).empty()) {
    // `name` is read but not taken, so unlike `title` it stays in the map.
    note.title = value_text(it->second);
  } else if (auto heading = std::find_if(
                 scan.headings.begin(), scan.headings.end(),
                 [](const BodyHeading& h) { return !h.title.empty(); });
             heading != scan.headings.end()) {
    note.title = heading->title;
  } else {
    note.title = std::string(last_component(note_path));
  }

  // Labels beside the type: a list of texts; any other value stays a property.
  if (config.labels_key) {
    auto it = fm.find("labels");
    if (it != fm.end() && it->second.is_list()) {
      const ValueList& items = it->second.as_list();
      // One empty or non-text element leaves the whole list in the map. An empty list passes the
      // test and is removed without adding a label.
      const bool texts = std::all_of(items.begin(), items.end(), [](const Value& v) {
        return v.is_string() && !v.as_str().empty();
      });
      if (texts) {
        // Compares with note.label, so the main label must be settled before this step.
        for (const Value& v : items)
          if (v.as_str() != note.label) note.extra_labels.emplace_back(v.as_str());
        fm.erase(it);
      }
    }
  }

  const std::string_view folder = folder_of(note_path);

  std::vector<NoteLink> frontmatter_links;
  // Handled before the general link keys, so that `parent` gets the configured folder-note edge
  // and direction rather than an edge named after the key. With parent_key off it is treated like
  // any other key.
  if (config.parent_key) {
    if (std::optional<Value> parent = take(fm, "parent")) {
      if (auto refs = note_ref_value(*parent)) {
        for (std::string& ref : *refs) {
          // The check reads the reference before the next statement moves it into the link.
          check_reference(note.errors, ref, folder, config);
          frontmatter_links.push_back(NoteLink{std::move(ref), config.folder_note_edge, {}, false,
                                               config.folder_notes_parent_to_child});
        }
      }
    }
  }

  // Link-valued keys, in byte order: their references become typed links instead of properties.
  for (const std::string& key : reference_field_keys(fm, &text_keys)) {
    auto it = fm.find(key);
    // Has a value for each key here, because reference_field_keys chose the keys with this same
    // function.
    std::optional<std::vector<std::string>> refs = note_ref_value(it->second);
    std::string edge = slugify(key);
    if (!edge.empty()) {
      // Hubs are looked up by the key as written, while the edge type is its slug.
      if (config.hubs.contains(key)) note.hub_link_keys.push_back(key);
      for (std::string& ref : *refs) {
        check_reference(note.errors, ref, folder, config);
        frontmatter_links.push_back(NoteLink{std::move(ref), edge, {}, false, false});
      }
    }
    fm.erase(it);
  }

  note.properties.reserve(fm.size());
  for (auto& [key, value] : fm) {
    // Quoting a value in the front matter keeps a text that looks like a date as text, even with
    // parse_dates on.
    const bool dated = config.parse_dates && !quoted_keys.contains(key);
    note.properties.push_back(
        PropEntry{key, dated ? parse_date_value(std::move(value)) : std::move(value)});
  }

  // The body's own links come first, then those of the front matter.
  BodyLinks body_links = links::scan_body_links(split.body, scan, folder, config);
  note.links = std::move(body_links.links);
  note.body_tags = std::move(body_links.tags);
  note.attachments = std::move(body_links.attachments);
  for (std::string& e : body_links.path_warnings) note.errors.push_back(std::move(e));
  for (const std::string& m : scan.messages) note.warnings.push_back(m);
  for (std::string& w : body_links.type_warnings) note.warnings.push_back(std::move(w));
  // The index came from the body scan and holds positions in the list of links. Moving that list
  // into the note kept its order, so the positions still hold, and a front-matter link equal to a
  // body link is dropped.
  for (NoteLink& link : frontmatter_links) body_links.link_index.record(note.links, std::move(link));
  // Derivation is given the title and the label, so it has to follow the steps that settle them.
  if (config.structure && structure::has_rules(*config.structure)) {
    note.structure = structure::derive(split.body, scan, note.title, note.label, *config.structure);
    for (const NoteLink& link : note.structure.table_links) {
      body_links.link_index.record(note.links, link);
    }
  }
  // An inline tag belongs to the smallest derived item that holds it; without structure rules
  // every tag is the note's own.
  std::vector<TagOwner> tag_owners;
  tag_owners.reserve(note.structure.items.size());
  // Each owner keeps a pointer to its item's properties, so the list of items must not grow or be
  // reordered until file_tags has run.
  for (DerivedItem& item : note.structure.items)
    tag_owners.push_back(TagOwner{item.id, item.span.first, item.span.second, &item.properties,
                                  item.label});
  note.tag_matches = file_tags(body_links.tag_spans, note.properties, tag_owners, config);
  // Receives the whole note, so it runs once links, properties and structure are in place.
  apply_directives(scan, folder, config, note);

  // Moved out last, because the link scan and the derivation read split.body before this.
  if (options.with_body) note.body = std::move(split.body);
  return note;
}

}  // namespace tovlex::okf

namespace tovlex::vault {

namespace {

// Covers the same five fields that NoteLink's equality compares, so equal links land on the same
// hash; a new field in the struct may be left out here, but nothing may be hashed that equality
// ignores. Properties count in their order, as they do when the vectors are compared.
std::size_t link_hash(const okf::NoteLink& link) {
  std::size_t h = std::hash<std::string>{}(link.target);
  auto mix = [&h](std::size_t x) { h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(link.edge_type));
  // Packs both flags into one number from 0 to 3: external and not reversed gives 2.
  mix(static_cast<std::size_t>(link.external) * 2 + static_cast<std::size_t>(link.reversed));
  for (const PropEntry& p : link.properties) {
    mix(std::hash<std::string>{}(p.name));
    mix(ValueHashFx{}(p.value));
  }
  return h;
}

}  // namespace

void LinkIndex::record(std::vector<okf::NoteLink>& links, okf::NoteLink link) {
  // A list shorter than the indexed part means the stored positions are stale, so the index starts
  // again. Only the length is compared: a link edited in place, or another list of at least that
  // length, goes unnoticed, so callers must keep one index to one list that grows at its end.
  if (indexed_ > links.size()) {
    at_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < links.size(); ++indexed_) at_.emplace(link_hash(links[indexed_]), indexed_);
  const std::size_t h = link_hash(link);
  const auto [first, last] = at_.equal_range(h);
  // Different links can share a hash, so a match counts only after the links themselves compare
  // equal.
  for (auto it = first; it != last; ++it) {
    if (links[it->second] == link) return;
  }
  links.push_back(std::move(link));
  // The catch-up loop left indexed_ at the old size, which is the new link's position: with three
  // links stored, the new one is at 3 and indexed_ becomes 4. The hash was computed before the
  // link was moved.
  at_.emplace(h, indexed_++);
}

}  // namespace tovlex::vault
