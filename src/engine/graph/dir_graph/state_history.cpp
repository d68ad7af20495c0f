#include "engine/graph/dir_graph/state_history.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace tovlex {

StateId StateId::random() {
  std::uint64_t words[2] = {0, 0};
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  std::size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof words) {
    // No system source: a seeded engine still tells states of one process and its runs apart.
    std::random_device device;
    std::mt19937_64 engine((std::uint64_t{device()} << 32) ^ device() ^
                           reinterpret_cast<std::uintptr_t>(&got));
    words[0] ^= engine();
    words[1] ^= engine();
  }
  return StateId{words[0], words[1]};
}

std::string StateId::hex() const { return fmt::format("{:016x}{:016x}", hi, lo); }

std::optional<StateId> StateId::parse(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  StateId id;
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    std::uint64_t& word = i < 16 ? id.hi : id.lo;
    word = word << 4 | digit;
  }
  return id;
}

StateHistory::StateHistory()
    : pin_(std::make_shared<const Pin>(
          Pin{std::make_shared<StateNode>(StateId::random(), nullptr, std::nullopt), 0, 0})) {}

// Nodes are made as non-const objects (make_shared<StateNode>) and shared as const: the last
// owner of a parent may take that parent's own link before letting it go.
StateNode::~StateNode() {
  std::shared_ptr<const StateNode> next = std::move(parent);
  while (next && next.use_count() == 1) {
    std::shared_ptr<const StateNode> after = std::move(const_cast<StateNode&>(*next).parent);
    next = std::move(after);
  }
}

namespace {

// Adds `id` to a list replaced whole, never changed in place (readers take it without a lock).
void add_once(std::atomic<std::shared_ptr<const std::vector<StateId>>>& list, StateId id) {
  std::shared_ptr<const std::vector<StateId>> seen = list.load();
  for (;;) {
    if (seen && std::find(seen->begin(), seen->end(), id) != seen->end()) return;
    auto more = seen ? std::make_shared<std::vector<StateId>>(*seen)
                     : std::make_shared<std::vector<StateId>>();
    more->push_back(id);
    if (list.compare_exchange_weak(seen, std::shared_ptr<const std::vector<StateId>>(more)))
      return;
  }
}

bool listed(const std::atomic<std::shared_ptr<const std::vector<StateId>>>& list, StateId id) {
  const std::shared_ptr<const std::vector<StateId>> ids = list.load();
  return ids && std::find(ids->begin(), ids->end(), id) != ids->end();
}

}  // namespace

std::optional<CheckpointName> StateNode::checkpoint() const {
  if (const std::shared_ptr<const CheckpointName> saved = saved_.load()) return *saved;
  if (from_checkpoint) return CheckpointName{id, read_parent};
  return std::nullopt;
}

void StateNode::name_checkpoint(const CheckpointName& name) const {
  add_once(names_, name.id);
  saved_.store(std::make_shared<const CheckpointName>(name));
  for (const StateNode* n = this; n->cut && n->parent; n = n->parent.get())
    add_once(n->parent->parts_, name.id);
}

void StateNode::note_checkpoint(const CheckpointName& name) const {
  add_once(names_, name.id);
  if (!from_checkpoint) {
    std::shared_ptr<const CheckpointName> none;
    saved_.compare_exchange_strong(none, std::make_shared<const CheckpointName>(name));
  }
  for (const StateNode* n = this; n->cut && n->parent; n = n->parent.get())
    add_once(n->parent->parts_, name.id);
}

bool StateNode::named(StateId named_id) const {
  return (from_checkpoint && named_id == id) || listed(names_, named_id);
}

bool StateNode::holds_part(StateId id) const { return listed(parts_, id); }

std::optional<StateId> StateNode::checkpoint_before() const {
  for (const StateNode* n = parent.get(); n != nullptr; n = n->parent.get()) {
    if (std::optional<CheckpointName> name = n->checkpoint()) return name->id;
  }
  // A state read from a file whose line is not known past it.
  if (from_checkpoint) return read_parent;
  return std::nullopt;
}

StateHistory::StateHistory(const StateHistory& other) : pin_(other.pin_.load()) {}
StateHistory::StateHistory(StateHistory&& other) noexcept : pin_(other.pin_.load()) {}

StateHistory& StateHistory::operator=(StateHistory&& other) noexcept {
  if (this != &other) pin_.store(other.pin_.load());
  return *this;
}

StateHistory& StateHistory::operator=(const StateHistory& other) {
  if (this != &other) pin_.store(other.pin_.load());
  return *this;
}

std::shared_ptr<const StateNode> StateHistory::current(std::uint64_t lineage,
                                                       std::uint64_t counter) const {
  std::shared_ptr<const Pin> seen = pin_.load();
  for (;;) {
    if (seen->lineage == lineage && seen->counter == counter) return seen->node;
    auto next = std::make_shared<const Pin>(
        Pin{std::make_shared<StateNode>(StateId::random(), seen->node, std::nullopt),
            lineage, counter});
    if (pin_.compare_exchange_weak(seen, next)) return next->node;
  }
}

void StateHistory::pin(std::shared_ptr<const StateNode> state, std::uint64_t lineage,
                       std::uint64_t counter) {
  pin_.store(std::make_shared<const Pin>(Pin{std::move(state), lineage, counter}));
}

void StateHistory::cut_from(std::shared_ptr<const StateNode> state, std::uint64_t lineage,
                            std::uint64_t counter) {
  pin(std::make_shared<StateNode>(StateId::random(), std::move(state), std::nullopt, false, true),
      lineage, counter);
}

void StateHistory::keep(std::uint64_t lineage, std::uint64_t counter) {
  pin_.store(std::make_shared<const Pin>(Pin{pin_.load()->node, lineage, counter}));
}

void StateHistory::read_from(StateId id, std::optional<StateId> parent, std::uint64_t lineage,
                             std::uint64_t counter) {
  pin(std::make_shared<StateNode>(id, nullptr, parent, true), lineage, counter);
}

std::optional<StateId> StateHistory::read_checkpoint(std::uint64_t lineage,
                                                     std::uint64_t counter) const {
  const std::shared_ptr<const Pin> pin = pin_.load();
  if (pin->lineage != lineage || pin->counter != counter) return std::nullopt;
  if (std::optional<CheckpointName> name = pin->node->checkpoint()) return name->id;
  return std::nullopt;
}

bool StateHistory::holds(StateId id) const {
  const std::shared_ptr<const Pin> pin = pin_.load();
  for (const StateNode* n = pin->node.get(); n != nullptr; n = n->parent.get()) {
    if (n->id == id || n->named(id) || n->holds_part(id)) return true;
  }
  return false;
}

}  // namespace tovlex
