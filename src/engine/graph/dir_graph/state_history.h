// Which state of a graph's history a graph record holds, so that a save can be decided as a
// fast-forward: a file that holds a state this record holds, or one it descends from, holds
// nothing the record lacks.
//
// A state is named by a random identity, written into every checkpoint it is saved as (a
// portable file's metadata head, a disk generation's metadata). Records share their states until
// they write: a copy starts at the state of its source, and a record that moved since it was
// last asked (its lineage or change counter differ) holds a new state descended from the one it
// held. Naming a record's state pins it to the record, so whoever holds that record, or a record
// copied from it later, knows the state as its own: a save marks the state it wrote that way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

struct StateId {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const StateId&) const = default;

  // A fresh identity from the system's random source.
  static StateId random();
  // 32 lowercase hexadecimal digits.
  std::string hex() const;
  // The identity those digits spell; none for any other text.
  static std::optional<StateId> parse(std::string_view text);
};

struct StateNode {
  StateId id;
  // The state this one was written on; none when it is not known (a state read from a file).
  std::shared_ptr<const StateNode> parent;
  // The state the file this one was read from was written on, when the file names it.
  std::optional<StateId> read_parent;
  // Read from a checkpoint that carries this identity.
  bool from_checkpoint = false;

  StateNode(StateId id, std::shared_ptr<const StateNode> parent, std::optional<StateId> read_parent,
            bool from_checkpoint = false)
      : id(id), parent(std::move(parent)), read_parent(read_parent),
        from_checkpoint(from_checkpoint) {}
  StateNode(const StateNode&) = delete;
  StateNode& operator=(const StateNode&) = delete;
  // Unlinks a long line of states one by one, not by recursion.
  ~StateNode();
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

  // The record at `lineage` / `counter` holds `state` (a copy, a subgraph cut without writes of
  // its own, a record that moved without changing what it holds).
  void pin(std::shared_ptr<const StateNode> state, std::uint64_t lineage, std::uint64_t counter);
  // The record holds what it held when last asked, now at `lineage` / `counter`.
  void keep(std::uint64_t lineage, std::uint64_t counter);
  // The record holds the checkpoint `id` read from a file (written on `parent`, when named).
  void read_from(StateId id, std::optional<StateId> parent, std::uint64_t lineage,
                 std::uint64_t counter);

  // Whether the record holds state `id` or one descended from it (a record that moved since
  // it was pinned holds a state descended from the pinned one).
  bool holds(StateId id) const;

  // The identity of the checkpoint the record was read from, while it holds just that state
  // (none for a checkpoint without one, or once the record wrote).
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
