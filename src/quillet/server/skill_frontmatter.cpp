/*
 * Turns YAML front matter text into a SkillFrontmatter record, or throws a FrontmatterError that
 * says which key is wrong and at what line and column. yaml-cpp parses the text first; a Reader
 * then walks the node tree, one mapping inside another, with a converter for each kind of value. A
 * value it can't accept is thrown as a Refusal, and the entry point joins that to the key path the
 * Reader had reached. Reader keeps a view of the text, so the text must be the one the nodes were
 * parsed from and must outlive it.
 */
#include "quillet/server/skill_frontmatter.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "quillet/server/yaml_merge.h"
#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {
namespace {

// A refusal on its way out: the bare message, the node it concerns and the key path to it.
struct Refusal {
  // Holds no path: the Reader's own path is still in place when this is caught.
  std::string message;
  YAML::Mark mark;
};

// Merged maps are walked once for each merge that names them; this bounds what a small front
// matter can make the reader walk.
constexpr std::size_t kMaxMergedEntries = 100'000;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    // Identifies a key by its text, so a plain null and a quoted "null" count as the same key.
    // Sequence and map keys have no identity.
    merge_rules_.key_identity = [this](const YAML::Node& key) -> std::optional<std::string> {
      if (!key.IsScalar() && !key.IsNull()) return std::nullopt;
      return string(key);
    };
    // One counter serves each mapping this Reader reads and is not reset between them, so nested
    // maps draw on the same limit.
    merge_rules_.walked = &walked_;
    merge_rules_.limit = kMaxMergedEntries;
    merge_rules_.too_large = fmt::format(
        "merge keys expand the front matter to more than {} entries; write the keys out or merge "
        "fewer maps of maps",
        kMaxMergedEntries);
  }
  Reader(const Reader&) = delete;  // the merge rules point into this one
  Reader& operator=(const Reader&) = delete;

  SkillFrontmatter frontmatter(const YAML::Node& root);

 private:
  // The text of a null node as written: "~", "null", "Null", "NULL", or empty for an empty
  // value. yaml-cpp keeps no text for nulls, so it is read back at the node's position.
  std::string null_text(const YAML::Node& node) const {
    // A node without a position has pos -1, and an empty value at the end of the text can point
    // past its last character; both count as empty.
    const int pos = node.Mark().pos;
    if (pos < 0 || static_cast<std::size_t>(pos) >= text_.size()) return {};
    const std::string_view rest = text_.substr(static_cast<std::size_t>(pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(word)) continue;
      // The word must end here, so that text starting with "nullable" is not taken for "null".
      const std::string_view after = rest.substr(word.size());
      if (after.empty() || std::string_view(" \t\r\n,]}#").find(after[0]) != std::string_view::npos) {
        return std::string(word);
      }
    }
    return {};
  }

  std::string found(const YAML::Node& node) const {
    switch (node.Type()) {
      case YAML::NodeType::Sequence:
        return "sequence";
      case YAML::NodeType::Map:
        return "map";
      case YAML::NodeType::Scalar:
        // Scalars are reported as strings, even one written 12 or true, since no number type is
        // told apart.
        return fmt::format("string {}", quote_text(node.Scalar()));
      default: {
        const std::string t = null_text(node);
        return t.empty() ? "an empty value" : "null";
      }
    }
  }

  [[noreturn]] void refuse(const YAML::Node& node, std::string message) const {
    throw Refusal{std::move(message), node.Mark()};
  }
  [[noreturn]] void invalid_type(const YAML::Node& node, std::string_view expected) const {
    refuse(node, fmt::format("invalid type: {}, expected {}", found(node), expected));
  }

  // Optional values: an empty value and the plain nulls mean absent.
  static bool absent(const YAML::Node& node) { return node.IsNull(); }

  // Takes a scalar's text whatever it looks like: `name: 12` gives "12", `name: ~` gives "~" and
  // `name:` gives "". Callers for which null means absent must test absent() first.
  std::string string(const YAML::Node& node) const {
    if (node.IsScalar()) return node.Scalar();
    if (node.IsNull()) return null_text(node);
    invalid_type(node, "a string");
  }

  bool boolean(const YAML::Node& node) const {
    // yaml-cpp tags a plain scalar "?" and a quoted one "!", so true is accepted while "true" in
    // quotes is refused, as are yes and 1.
    if (node.IsScalar() && node.Tag() == "?") {
      const std::string& s = node.Scalar();
      if (s == "true" || s == "True" || s == "TRUE") return true;
      if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    invalid_type(node, "a boolean");
  }

  std::vector<std::string> list(const YAML::Node& node) const {
    std::vector<std::string> out;
    // Only a value left empty gives an empty list; a written null or ~ falls through and is
    // refused as "null".
    if (node.IsNull() && null_text(node).empty()) return out;
    if (!node.IsSequence()) invalid_type(node, "a sequence");
    // Items add nothing to the key path, so for a bad item only the line and column tell which one
    // it is.
    for (const YAML::Node& item : node) out.push_back(string(item));
    return out;
  }

  std::map<std::string, std::string> string_map(const YAML::Node& node) const {
    if (!node.IsMap()) invalid_type(node, "a map");
    std::map<std::string, std::string> out;
    // No duplicate check here: when two entries have the same key text, the later one replaces the
    // earlier.
    for (const auto& [key, value] : yaml_mapping_entries(node, merge_rules_)) out[string(key)] = string(value);
    return out;
  }

  Delivery delivery(const YAML::Node& node) const {
    // Checked before string() so that the error names the enum and not "a string". A null passes
    // on and is refused as an unknown variant, with an empty word for an empty value.
    if (node.IsSequence() || node.IsMap()) invalid_type(node, "enum Delivery");
    const std::string word = string(node);
    if (word == "eager") return Delivery::Eager;
    if (word == "lazy") return Delivery::Lazy;
    refuse(node, fmt::format("unknown variant `{}`, expected `eager` or `lazy`", word));
  }

  // Runs `on_key` for every entry of a mapping, refusing a repeated key that `named` accepts.
  template <class Named, class OnKey>
  void entries(const YAML::Node& map, Named&& named, OnKey&& on_key) {
    std::vector<std::string> seen;
    for (const auto& entry : yaml_mapping_entries(map, merge_rules_)) {
      if (!entry.first.IsScalar() && !entry.first.IsNull()) {
        // The empty name probes what `named` does: one that accepts everything makes an odd key an
        // error, while the top-level one rejects "" and so the entry is skipped.
        if (named("")) invalid_type(entry.first, "a field name");
        continue;  // a key of another shape names nothing the record has
      }
      const std::string key = string(entry.first);
      if (named(key)) {
        for (const std::string& s : seen) {
          // Thrown before the key joins the path, so the message is prefixed with the enclosing
          // map's path and names the key itself.
          if (s == key) refuse(entry.first, fmt::format("duplicate field `{}`", key));
        }
        seen.push_back(key);
      }
      // If on_key throws, the pop is not reached, and that is what leaves the path to the failing
      // value for the error message. A guard that popped during unwinding would lose it.
      path_.push_back(key);
      on_key(key, entry.second);
      path_.pop_back();
    }
  }

  GraphPropertyCheck property_check(const YAML::Node& node);
  AppliesWhen applies_when(const YAML::Node& node);

 public:
  // Joins the keys with dots, as in "applies_when.graph_has_property.node_type"; empty at the top
  // level.
  std::string path() const {
    std::string out;
    for (const std::string& p : path_) {
      if (!out.empty()) out += '.';
      out += p;
    }
    return out;
  }

 private:
  std::string_view text_;
  std::vector<std::string> path_;
  std::size_t walked_ = 0;
  YamlMergeRules merge_rules_;
};

GraphPropertyCheck Reader::property_check(const YAML::Node& node) {
  if (!node.IsMap()) invalid_type(node, "struct GraphPropertyCheck");
  // Optionals tell a missing field from one given as an empty string, which is accepted.
  std::optional<std::string> node_type;
  std::optional<std::string> prop_name;
  entries(
      node, [](const std::string&) { return true; },
      [&](const std::string& key, const YAML::Node& value) {
        if (key == "node_type") {
          node_type = string(value);
        } else if (key == "prop_name") {
          prop_name = string(value);
        } else {
          refuse(value, fmt::format("unknown field `{}`, expected `node_type` or `prop_name`", key));
        }
      });
  // By now the entries are popped, so the path ends at the check itself. With both fields missing,
  // node_type is the one reported.
  if (!node_type) refuse(node, "missing field `node_type`");
  if (!prop_name) refuse(node, "missing field `prop_name`");
  return {std::move(*node_type), std::move(*prop_name)};
}

// A field with a null value stays unset, but its key must still be a known one and may appear only
// once. An empty map gives a result with nothing set.
AppliesWhen Reader::applies_when(const YAML::Node& node) {
  if (!node.IsMap()) invalid_type(node, "struct AppliesWhen");
  AppliesWhen out;
  entries(
      node, [](const std::string&) { return true; },
      [&](const std::string& key, const YAML::Node& value) {
        if (key == "graph_has_node_type") {
          if (!absent(value)) out.graph_has_node_type = list(value);
        } else if (key == "graph_has_property") {
          if (!absent(value)) out.graph_has_property = property_check(value);
        } else if (key == "tool_registered") {
          if (!absent(value)) out.tool_registered = string(value);
        } else if (key == "extension_enabled") {
          if (!absent(value)) out.extension_enabled = string(value);
        } else {
          refuse(value, fmt::format("unknown field `{}`, expected one of `graph_has_node_type`, "
                                    "`graph_has_property`, `tool_registered`, `extension_enabled`",
                                    key));
        }
      });
  return out;
}

// Decides which keys are checked for duplicates, so it must match the branches in
// Reader::frontmatter: a key handled there but left out here could repeat, with the last value
// winning.
constexpr std::string_view kFrontmatterKeys[] = {
    "name",         "description",      "applies_to",   "references_tools",
    "references_arguments", "references_properties", "auto_inject_hint", "applies_when",
    "delivery"};

SkillFrontmatter Reader::frontmatter(const YAML::Node& root) {
  SkillFrontmatter out;
  // Empty front matter gives the defaults, while a document that is just null or ~ is refused as
  // not a map.
  if (root.IsNull() && null_text(root).empty()) return out;
  if (!root.IsMap()) invalid_type(root, "struct SkillFrontmatter");
  const auto named = [](const std::string& key) {
    for (std::string_view k : kFrontmatterKeys) {
      if (k == key) return true;
    }
    return false;
  };
  entries(root, named, [&](const std::string& key, const YAML::Node& value) {
    if (key == "name") {
      out.name = string(value);
    } else if (key == "description") {
      out.description = string(value);
    } else if (key == "applies_to") {
      if (!absent(value)) out.applies_to = string_map(value);
    } else if (key == "references_tools") {
      // The lists are not tested with absent(), so an empty value clears to an empty list but a
      // written null is an error, unlike applies_to and applies_when.
      out.references_tools = list(value);
    } else if (key == "references_arguments") {
      out.references_arguments = list(value);
    } else if (key == "references_properties") {
      out.references_properties = list(value);
    } else if (key == "auto_inject_hint") {
      out.auto_inject_hint = boolean(value);
    } else if (key == "applies_when") {
      if (!absent(value)) out.applies_when = applies_when(value);
    } else if (key == "delivery") {
      out.delivery = delivery(value);
    }
    // Any other key is skipped, whatever its value.
  });
  return out;
}

std::string with_position(std::string_view path, std::string_view message, const YAML::Mark& mark) {
  std::string out = path.empty() ? std::string(message) : fmt::format("{}: {}", path, message);
  if (mark.line >= 0) out += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
  return out;
}

}  // namespace

SkillFrontmatter read_skill_frontmatter(std::string_view yaml_text) {
  const std::string text(yaml_text);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // Uses e.msg because what() already contains a position. No key path exists yet at this stage.
    throw FrontmatterError{with_position("", e.msg, e.mark)};
  }
  // Declared outside the try block so that the handlers can still ask it for the path.
  Reader reader(text);
  try {
    return reader.frontmatter(root);
  } catch (const Refusal& r) {
    throw FrontmatterError{with_position(reader.path(), r.message, r.mark)};
  } catch (const YAML::Exception& e) {
    throw FrontmatterError{with_position(reader.path(), e.msg, e.mark)};
  } catch (const YamlError& e) {  // a refused merge, its position in the message
    throw FrontmatterError{with_position(reader.path(), e.message, YAML::Mark::null_mark())};
  }
}

}  // namespace tovlex::quillet
