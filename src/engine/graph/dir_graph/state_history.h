// Which state of a graph's history a graph record holds, so that a save can be decided as a
// fast-forward: a file that holds a state this record holds, or one it descends from, holds
// nothing the record lacks.
//
// A state in memory is named by a random identity. A checkpoint of it (a portable file's
// metadata head, a disk generation's metadata) carries an identity of its own, which the writer
// derives from what it saves (see portable_format.h) and records on the state: whoever holds that
// state, or one descended from it, knows the checkpoint as its own. A state read from a
// checkpoint is named by the checkpoint's identity. Records share their states until they
// write: a copy starts at the state of its source, and a record that moved since it was last
// asked (its lineage or change counter differ) holds a new state descended from the one it
// held. A record cut from another (a subgraph) holds a state of its own, descended from its
// source's: other content, so another checkpoint when saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

struct StateId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const StateId&) const = default;

  // A fresh identity from the system's random source.
  static StateId random();
  // The identity a write-ahead log names as its base when no file was at its path: it extends
  // no checkpoint. No checkpoint is ever written under it.
  static constexpr StateId no_file() { return StateId{~std::uint64_t{0}, ~std::uint64_t{0}}; }
  // 32 lowercase hexadecimal digits.
  std::string hex() const;
  // The identity those digits spell; none for any other text.
  static std::optional<StateId> parse(std::string_view text);
};

// The identity of a checkpoint and of the checkpoint the state it holds was written on.
struct CheckpointName {
  StateId id;
  std::optional<StateId> parent;
};

struct StateNode {
  StateId id;
  // The state this one was written on; none when it is not known (a state read from a file).
  std::shared_ptr<const StateNode> parent;
  // The state the file this one was read from was written on, when the file names it.
  std::optional<StateId> read_parent;
  // Read from a checkpoint that carries this identity.
  bool from_checkpoint = false;
  // Cut from its parent (a part of it, without writes of its own).
  bool cut = false;

  StateNode(StateId id, std::shared_ptr<const StateNode> parent, std::optional<StateId> read_parent,
            bool from_checkpoint = false, bool cut = false)
      : id(id), parent(std::move(parent)), read_parent(read_parent),
        from_checkpoint(from_checkpoint), cut(cut) {}
  StateNode(const StateNode&) = delete;
  StateNode& operator=(const StateNode&) = delete;
  // Unlinks a long line of states one by one, not by recursion.
  ~StateNode();

  // The checkpoint of this very state: the last one a save wrote of it, else the one it was read
  // from; none while it was never saved. One state may be written as several checkpoints (a head
  // stamped by a durable save beside bytes read before it, another storage's head): each is
  // named by its own head, and the state holds all of them.
  std::optional<CheckpointName> checkpoint() const;
  // Records that `name` is a checkpoint of this state, the one it names from now on. A state cut
  // from another holds nothing that one lacks: the states it was cut from (through any cuts
  // before them) know its checkpoint as one they hold everything of.
  void name_checkpoint(const CheckpointName& name) const;
  // Records that `name` is a checkpoint of this state (bytes handed out, which a file may hold
  // later): the state holds it, and names it only while nothing else names the state.
  void note_checkpoint(const CheckpointName& name) const;
  // Whether `id` names this very state: the checkpoint it was read from or one written of it.
  bool named(StateId id) const;
  // Whether `id` is a checkpoint of a part of this state (see name_checkpoint).
  bool holds_part(StateId id) const;
  // The identity of the nearest checkpoint among the states this one descends from (not this
  // one): the parent a checkpoint of this state names. None for a line that never saved.
  std::optional<StateId> checkpoint_before() const;

 private:
  mutable std::atomic<std::shared_ptr<const CheckpointName>> saved_;
  mutable std::atomic<std::shared_ptr<const std::vector<StateId>>> names_;
  mutable std::atomic<std::shared_ptr<const std::vector<StateId>>> parts_;
};

class StateHistory {
 public:
  // A graph of its own: a state nobody wrote before.
  StateHistory();
  // The same place in the history as `other` (a move of the record that owns it).
  StateHistory(const StateHistory& other);
  StateHistory(StateHistory&& other) noexcept;
  StateHistory& operator=(const StateHistory& other);
  StateHistory& operator=(StateHistory&& other) noexcept;

  // The state of the record at `lineage` / `counter`: the pinned one while the record is where
  // it was pinned, otherwise a new state descended from it, pinned from now on.
  std::shared_ptr<const StateNode> current(std::uint64_t lineage, std::uint64_t counter) const;

  // The record at `lineage` / `counter` holds `state` (a copy, a record that moved without
  // changing what it holds).
  void pin(std::shared_ptr<const StateNode> state, std::uint64_t lineage, std::uint64_t counter);
  // The record at `lineage` / `counter` holds a state of its own cut from `state` (a part of it):
  // it descends from `state` but is another content.
  void cut_from(std::shared_ptr<const StateNode> state, std::uint64_t lineage,
                std::uint64_t counter);
  // The record holds what it held when last asked, now at `lineage` / `counter`.
  void keep(std::uint64_t lineage, std::uint64_t counter);
  // The record holds the checkpoint `id` read from a file (written on `parent`, when named).
  void read_from(StateId id, std::optional<StateId> parent, std::uint64_t lineage,
                 std::uint64_t counter);

  // Whether the record holds state `id` (or a checkpoint of that identity) or one descended
  // from it (a record that moved since it was pinned holds a state descended from the pinned
  // one).
  bool holds(StateId id) const;

  // The identity of the checkpoint of the state the record holds, while it holds just that state
  // (the one it was read from or last saved); none once the record wrote, or for a state that
  // has no checkpoint.
  std::optional<StateId> read_checkpoint(std::uint64_t lineage, std::uint64_t counter) const;
  // The state pinned now (what the record held when last asked).
  std::shared_ptr<const StateNode> pinned() const { return pin_.load()->node; }

 private:
  struct Pin {
    std::shared_ptr<const StateNode> node;
    std::uint64_t lineage = 0;
    std::uint64_t counter = 0;
  };
  // Replaced whole, never changed in place: readers of a record shared by many handles name
  // its state without a lock.
  mutable std::atomic<std::shared_ptr<const Pin>> pin_;
};

}  // namespace tovlex
