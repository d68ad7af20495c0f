// The keys a node vector write skips because they name no node of its type, and the warning that
// names them: how many, the first, and how many would name a node read as the other kind of id
// (a text "1" against integer ids, an integer 1 against text ids). Every writer that skips such
// keys (set and add from a mapping, a file import, a copy from another graph) words it so; the
// relationship vectors a file import or a copy skips are named alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

struct SkippedKeys {
  std::uint64_t count = 0;
  // The first key skipped.
  Value first;
  // How many skipped keys name a node once read as the other kind of id, and which kind that is.
  std::uint64_t of_other_kind = 0;
  bool other_kind_is_integer = false;

  // Counts `key`, which names no node of `type` in `g`.
  void note(const DirGraph& g, const std::string& type, const Value& key);
  bool operator==(const SkippedKeys&) const = default;
};

// The keys skipped for one store of a write that fills several: the store's node type and text
// column, how many keys it was given and those it skipped.
struct StoreSkippedKeys {
  std::string type;
  std::string column;
  std::uint64_t given = 0;
  SkippedKeys skipped;
  bool operator==(const StoreSkippedKeys&) const = default;
};

// Where the keys of a write come from: the caller's mapping, or another graph (a file one
// exported, or the graph copied from).
enum class KeysFrom : bool { Caller, OtherGraph };

// "{call}: 2 of 3 key(s) name no P node and were skipped (the first: '1'). 2 of them name a node
// when read as an integer, the kind of the type's ids: pass the keys as integers (int(key))."
// `call` names the write ("set_node_embeddings('P', 't')"); keys of another graph end with what
// that graph holds instead.
std::string skipped_keys_warning(std::string_view call, std::string_view type,
                                 std::uint64_t given, const SkippedKeys& skipped,
                                 KeysFrom from = KeysFrom::Caller);

// The vectors of one relationship store that a write from another graph skips because they name
// no relationship of the graph: how many of how many, and the endpoints the first one names.
struct StoreSkippedRelationships {
  std::string type;
  std::string column;
  std::uint64_t given = 0;
  std::uint64_t count = 0;
  std::string first_source_type;
  Value first_source_id;
  std::string first_target_type;
  Value first_target_id;
  bool operator==(const StoreSkippedRelationships&) const = default;
};

// "{call} into ('CITES', 'note'): 1 of 3 vector(s) name no CITES relationship of this graph and
// were skipped (the first: (Doc id=2) to (Doc id=3))."
std::string skipped_relationships_warning(std::string_view call,
                                          const StoreSkippedRelationships& skipped);

}  // namespace tovlex
