#include "engine/io/ntriples/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/graph/storage/column_spill.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/mapped_pages.h"
#include "engine/graph/storage/mmap_vec.h"
#include "engine/graph/storage/spill_dirs.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/io/ntriples/build_dir.h"
#include "engine/io/ntriples/bz2_parallel.h"
#include "engine/io/ntriples/column_builder.h"
#include "engine/io/ntriples/disk_phases.h"
#include "engine/io/ntriples/load_events.h"
#include "engine/io/ntriples/parse_stage.h"
#include "engine/io/ntriples/parser.h"
#include "engine/io/ntriples/read_stage.h"
#include "engine/io/ntriples/scratch_reaper.h"
#include "engine/io/ntriples/voted_columns.h"
#include "engine/util/alloc.h"
#include "engine/util/error.h"
#include "engine/util/huge_pages.h"
#include "engine/util/slot_allocator.h"
#include "engine/util/temp_dir.h"
#include "engine/util/utf8.h"
#include "engine/util/thread_start.h"

namespace tovlex::ntriples {

namespace {

using namespace load_stages;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPhase1UpdateEvery = 5000000;
constexpr std::uint64_t kPhase2UpdateEvery = 1000000;
// Threads that parse batches ahead of phase 1 (beside the reader and the calling thread).
constexpr int kParseWorkers = 3;

// ---- phase 1 state ----

// One entity on its way from the loader's thread, which groups its lines, to the writer. The
// grouping also does what does not depend on the order of the writes (the keyed and sorted
// cells, the id and title values, the type's slot), so the writer is left the interning checks
// and the writes.
struct PendingEntity {
  struct Edge {
    std::uint64_t key;    // the interned key of the property's name
    std::uint32_t target;  // numeric: the target's Q-number; else its text's place in `targets`
    bool numeric;          // both ends are Q-numbers
  };

  std::string id;
  std::optional<std::uint32_t> number;  // the id's Q-number
  // Met while grouping; EntityGrouper::close() moves them into the cells and the title. The
  // latest label and description stay in their lines until the entity is closed or its batch of
  // lines is done with (EntityGrouper::settle), so the ones a later line replaces never move.
  std::optional<Value> label;        // a String
  std::optional<Value> description;  // a String
  Value* label_line = nullptr;
  Value* description_line = nullptr;
  std::optional<std::string> type_code;
  // Set by EntityGrouper::close().
  Value id_value;
  Value title;
  std::uint32_t type = 0;  // the place of the entity's type among the types (TypeSlots)
  bool new_type = false;   // the first entity of its type: `type_name` holds the name
  std::string type_name;
  bool has_description = false, has_type_code = false;
  // The property cells, keyed; once closed, sorted by key with the last value of each key.
  std::vector<KeyValue> cells;
  std::vector<Edge> edges;
  std::vector<std::string> targets;  // the targets of the edges that are not numeric
  // The names of direct properties met here before any earlier entity, which the writer checks
  // against the interner: those of the edges, then those of the cells, each in line order.
  std::vector<std::pair<std::uint64_t, std::string>> edge_names, cell_names;

  // Empty again, keeping the room of its lists for the next entity.
  void clear() {
    id.clear();
    number.reset();
    label.reset();
    description.reset();
    label_line = description_line = nullptr;
    type_code.reset();
    id_value = Value();
    title = Value();
    new_type = false;
    has_description = has_type_code = false;
    cells.clear();
    edges.clear();
    targets.clear();
    edge_names.clear();
    cell_names.clear();
  }
};

struct EdgeRecord {
  std::uint32_t source;
  std::uint32_t target;
  std::uint64_t key;
};

struct NamedEdge {
  std::string source;
  std::string target;
  std::string predicate;
};

static_assert(sizeof(EdgeRecord) == 16 && std::is_trivially_copyable_v<EdgeRecord>);

// The buffered edges: numeric records for the usual case of two Q-numbers, text triples for
// anything else (an id past 32 bits), so a memory graph loses no edge the named form would keep.
// A mapped or disk load keeps its numeric records in "edges.bin" of its build directory: the
// pages written are handed back to the page cache every few MiB, so the records of a dump cost
// the load no resident memory while the later phases run.
struct EdgeBuffer {
  std::vector<EdgeRecord> records;
  std::optional<MmapOrVec<EdgeRecord>> file;
  std::vector<NamedEdge> named;

  // Records written to the file since its pages were last handed back.
  static constexpr std::uint64_t kReleaseEvery = std::uint64_t{1} << 18;
  std::uint64_t released = 0;

  std::uint64_t numeric() const noexcept { return file ? file->len() : records.size(); }
  std::uint64_t size() const noexcept { return numeric() + named.size(); }

  void open_file(const std::string& path) {
    try {
      file.emplace(MmapOrVec<EdgeRecord>::create_mapped(path, kInitialFileRecords));
    } catch (const EngineError& e) {
      fail(fmt::format("Failed to create edge buffer file: {}", e.message()), e);
    }
  }
  void push(const EdgeRecord& r) {
    if (!file) {
      records.push_back(r);
      return;
    }
    try {
      file->push(r);
    } catch (const EngineError& e) {
      fail(e.message(), e);
    }
    if (file->len() - released >= kReleaseEvery) release(released, file->len());
  }
  // Hands the pages of records [from, to) of the file back to the page cache (they stay in the
  // file and read back on the next touch).
  void release(std::uint64_t from, std::uint64_t to) noexcept {
    if (!file || from >= to) return;
    const std::span<const EdgeRecord> all = file->as_slice();
    release_pages(all.data() + from, (to - from) * sizeof(EdgeRecord));
    released = to;
  }
  // Drops the records; the file, when there is one, is deleted (through `reaper` when given).
  void clear(ScratchReaper* reaper = nullptr) {
    records = {};
    named = {};
    if (file) {
      const std::string path = file->path();
      file.reset();
      if (reaper != nullptr)
        reaper->remove(path);
      else
        ::unlink(path.c_str());
    }
  }

  static constexpr std::uint64_t kInitialFileRecords = std::uint64_t{1} << 20;  // 16 MiB
};

// What phase 1 learns about each node type it writes.
struct TypeAcc {
  std::uint64_t entities = 0;
  std::optional<std::uint32_t> max_unique_id;
  absl::flat_hash_set<std::uint64_t> keys;
  // (property name, kind) the first time a property is met with a non-null value.
  std::vector<std::pair<std::string, std::string>> kinds;
  // What the column build of a mapped graph lays out (entities that went to the property log).
  column_builder::TypeStats columns;
};

// Every node id of the graph by which an edge end may name its node: Q-numbers (UniqueId ids)
// and texts (String ids). The nodes the graph held before the load are walked once before it;
// the load's own nodes are added as they are written. A later node with an id replaces an
// earlier one.
struct NodeIds {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> numbers;  // (Q-number, node), in order
  absl::flat_hash_map<std::string, std::uint32_t> texts;

  void add(const Value& id, std::uint32_t node) {
    if (id.is_unique_id()) {
      numbers.emplace_back(id.as_unique_id(), node);
    } else if (id.is_string()) {
      texts.insert_or_assign(std::string(id.as_str()), node);
    }
  }
  void add_existing(const DirGraph& g) {
    for (const std::string& type : g.type_index_names()) {
      std::optional<NodeList> list = g.nodes_of_type(type);
      if (!list) continue;
      list->for_each([&](std::uint32_t n) {
        if (std::optional<NodeView> view = g.backend.node_view(n))
          if (ValueRef id = view->id_ref()) add(*id, n);
      });
    }
  }
};

// Q-number -> node: a dense table when the numbers are not too sparse for one (4 bytes per
// number up to the largest), a hash map otherwise.
class NumberIndex {
 public:
  explicit NumberIndex(std::vector<std::pair<std::uint32_t, std::uint32_t>>& numbers) {
    std::uint64_t max = 0;
    for (const auto& [q, n] : numbers) max = std::max<std::uint64_t>(max, q);
    if (!numbers.empty() && max + 1 <= 4 * numbers.size() + 4096) {
      dense_.assign(max + 1, 0);
      for (const auto& [q, n] : numbers) dense_[q] = n + 1;
    } else {
      sparse_.reserve(numbers.size());
      for (const auto& [q, n] : numbers) sparse_.insert_or_assign(q, n);
    }
    numbers.clear();
    numbers.shrink_to_fit();
  }
  std::optional<std::uint32_t> find(std::uint32_t q) const {
    if (!dense_.empty()) {
      if (q < dense_.size() && dense_[q] != 0) return dense_[q] - 1;
      return std::nullopt;
    }
    if (auto it = sparse_.find(q); it != sparse_.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::vector<std::uint32_t> dense_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> sparse_;
};

// A thread that works through batches in the order they are handed on. At most `kWaiting`
// batches wait, so the thread handing them on is held back only when the worker is the slower
// side; a worked batch goes back (its lists keep their room) to be filled again. The first
// failure (any exception) stops the worker and is rethrown to the other thread at its next
// hand_on(), drain() or finish().
template <class Batch, std::size_t kWaiting = 4>
class BatchWorker {
 public:
  // `work` runs on the worker, one batch at a time; `reset` empties a worked batch.
  BatchWorker(std::function<void(Batch&)> work, std::function<void(Batch&)> reset)
      : work_(std::move(work)), reset_(std::move(reset)) {
    worker_ = start_thread("an N-Triples load's batch worker", [this] { run(); });
  }
  ~BatchWorker() { stop(); }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // Queues `batch` and gives back an empty one in its place.
  void hand_on(Batch& batch) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < kWaiting || error_; });
    if (error_) std::rethrow_exception(error_);
    queue_.push_back(std::move(batch));
    batch = Batch{};
    if (!free_.empty()) {
      batch = std::move(free_.back());
      free_.pop_back();
    }
    cv_.notify_all();
  }
  // Waits until every batch handed on is worked.
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (queue_.empty() && !working_) || error_; });
    if (error_) std::rethrow_exception(error_);
  }
  void finish() {
    drain();
    stop();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (stopping_ || error_) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      working_ = true;
      lock.unlock();
      std::exception_ptr error;
      try {
        work_(batch);
      } catch (...) {
        error = std::current_exception();
      }
      reset_(batch);
      lock.lock();
      if (error) error_ = error;
      free_.push_back(std::move(batch));
      working_ = false;
      cv_.notify_all();
    }
  }

  void stop() noexcept {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  std::function<void(Batch&)> work_, reset_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::vector<Batch> free_;
  bool working_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread worker_;
};

// The property-log side of phase 1 for mapped and disk graphs: the loader's thread adds each
// entity's node and hands the entity on; a worker encodes its payload, appends it to the log (in
// the order handed on, so the log is the same as when written in place) and counts the column
// statistics of its type. Entities travel in batches through a BatchWorker. The first failure of
// the worker ends the load at the next hand-off or at finish(), with the message an append in
// place would give.
class LogStage {
 public:
  explicit LogStage(property_log::LogWriter& log)
      : log_(log),
        worker_([this](Batch& b) { write(b); },
                [](Batch& b) {
                  b.entities.clear();
                  b.cells.clear();
                }) {}

  // One entity: its type key, node, id and title, and its cells (moved out of `cells`).
  void push(std::uint64_t type_key, std::uint32_t node, Value id, Value title,
            std::vector<KeyValue>& cells) {
    const auto begin = static_cast<std::uint32_t>(batch_.cells.size());
    for (KeyValue& c : cells) batch_.cells.push_back(std::move(c));
    batch_.entities.push_back(
        Entity{type_key, node, std::move(id), std::move(title), begin,
               static_cast<std::uint32_t>(batch_.cells.size())});
    if (batch_.entities.size() >= kBatch) worker_.hand_on(batch_);
  }
  // Waits for every entity handed on; the column statistics by type key, or the failure.
  absl::flat_hash_map<std::uint64_t, column_builder::TypeStats> finish() {
    if (!batch_.entities.empty()) worker_.hand_on(batch_);
    worker_.finish();
    return std::move(stats_);
  }

 private:
  struct Entity {
    std::uint64_t type_key;
    std::uint32_t node;
    Value id;
    Value title;
    std::uint32_t begin, end;  // its cells in the batch
  };
  struct Batch {
    std::vector<Entity> entities;
    std::vector<KeyValue> cells;
  };
  static constexpr std::size_t kBatch = 2048;

  // On the worker.
  void write(const Batch& batch) {
    for (const Entity& e : batch.entities) {
      const std::span<const KeyValue> cells(batch.cells.data() + e.begin, e.end - e.begin);
      payload_.clear();
      binary_codec::Writer w(payload_);
      binary_codec::write_value(w, e.id);
      binary_codec::write_value(w, e.title);
      w.len(cells.size());
      for (const auto& [k, v] : cells) {
        w.u64(k.as_u64());
        binary_codec::write_value(w, v);
      }
      try {
        log_.append(e.type_key, e.node, payload_);
      } catch (const EngineError& err) {
        fail(fmt::format("Failed to write property log: {}", err.message()));
      } catch (const std::exception& err) {
        fail(fmt::format("Failed to write property log: {}", err.what()));
      }
      stats_[e.type_key].note(e.id, e.title, cells);
    }
  }

  property_log::LogWriter& log_;
  // The batch being filled is written by the thread that pushes, the rest by the worker, every
  // entity: each side keeps to cache lines of its own.
  alignas(64) Batch batch_;
  alignas(64) binary_codec::Bytes payload_;  // the worker's
  absl::flat_hash_map<std::uint64_t, column_builder::TypeStats> stats_;  // the worker's
  // Last: the worker stops before the members it uses go.
  alignas(64) BatchWorker<Batch> worker_;
};

// Sorts the cells by key, keeping the order of equal keys. An entity has a few cells, mostly in
// order already: an insertion sort moves each value at most once per place and needs no buffer.
void stable_sort_by_key(std::vector<KeyValue>& cells) {
  if (cells.size() > 32) {
    std::stable_sort(cells.begin(), cells.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  for (std::size_t i = 1; i < cells.size(); ++i) {
    if (!(cells[i].first < cells[i - 1].first)) continue;
    KeyValue moving = std::move(cells[i]);
    std::size_t j = i;
    for (; j > 0 && moving.first < cells[j - 1].first; --j) cells[j] = std::move(cells[j - 1]);
    cells[j] = std::move(moving);
  }
}

// The keys of the cells every entity may get beside its direct properties.
constexpr InternedKey kNidKey = InternedKey::from_name("nid");
constexpr InternedKey kDescriptionKey = InternedKey::from_name("description");
constexpr InternedKey kInstanceOfKey = InternedKey::from_name("P31");

// The grouping side of phase 1, on the loader's thread: the parsed lines of each entity are
// gathered into a PendingEntity, and once the entity is complete, what its writing needs and
// does not depend on the order of the writes is made here.
struct EntityGrouper {
  const NTriplesLoadOptions& options;
  // The place of each type among the types met so far, by type code and by name (codes may
  // share a name); the entities without a code have `untyped`.
  absl::flat_hash_map<std::string, std::uint32_t> code_types{};
  absl::flat_hash_map<std::string, std::uint32_t> named_types{};
  std::optional<std::uint32_t> untyped{};

  std::string type_name_of(const PendingEntity& e) const {
    if (!e.type_code) return "Entity";
    if (!options.node_types.empty()) {
      if (auto it = options.node_types.find(*e.type_code); it != options.node_types.end())
        return it->second;
    }
    return options.spill_labels ? *e.type_code : std::string("Entity");
  }

  // Begins entity `subject` with the line `t`, the entity's first.
  void open(PendingEntity& e, std::string_view subject, const ParsedLine& t) {
    e.clear();
    e.id.assign(subject);
    if (t.same_subject)
      e.number = parse_q_number(subject);
    else if (t.subject_numbered)
      e.number = t.subject_number;
  }

  static void take_or_swap(std::optional<Value>& into, Value& v) {
    if (into)
      std::swap(*into, v);
    else
      into.emplace(std::move(v));
  }

  void apply(PendingEntity& e, ParsedLine& t, const char* bytes) {
    if (!t.kept) return;
    switch (t.predicate) {
      case PredicateKind::Direct: {
        auto name = [&] {
          const std::string_view property(bytes + t.property_at, t.property_len);
          return std::string(name_of_property(options, property));
        };
        if (t.object == ObjectTerm::Kind::Entity) {
          const std::string_view entity(bytes + t.entity_at, t.entity_len);
          if (t.instance_of && !e.type_code) e.type_code = std::string(entity);
          if (!t.name_seen) e.edge_names.emplace_back(t.name_key, name());
          if (e.number && t.target_numbered) {
            e.edges.push_back({t.name_key, t.target_number, true});
          } else {
            e.edges.push_back({t.name_key, static_cast<std::uint32_t>(e.targets.size()), false});
            e.targets.emplace_back(entity);
          }
        } else {
          if (!t.name_seen) e.cell_names.emplace_back(t.name_key, name());
          e.cells.emplace_back(InternedKey(t.name_key), std::move(t.value));
        }
        return;
      }
      // A later label or description replaces the earlier one, which is left in the line, so
      // that the parse worker reusing the line frees it (the worker made it).
      case PredicateKind::Label:
        e.label_line = &t.value;
        return;
      case PredicateKind::Description:
        e.description_line = &t.value;
        return;
      default:
        return;
    }
  }

  // The entity's latest label and description move out of their lines, before the lines go
  // back to the parse workers.
  static void settle(PendingEntity& e) {
    if (e.label_line) take_or_swap(e.label, *e.label_line);
    if (e.description_line) take_or_swap(e.description, *e.description_line);
    e.label_line = e.description_line = nullptr;
  }

  // The entity is complete: its id and title values, its cells keyed and sorted (the last value
  // of each name kept), its type.
  void close(PendingEntity& e) {
    settle(e);
    e.title = e.label ? std::move(*e.label) : Value::string(e.id);
    e.id_value = e.number ? Value::unique_id(*e.number) : Value::string(e.id);
    e.cells.emplace_back(kNidKey, Value::string(e.id));
    if (e.description) {
      e.has_description = true;
      e.cells.emplace_back(kDescriptionKey, std::move(*e.description));
    }
    if (e.type_code) {
      e.has_type_code = true;
      e.cells.emplace_back(kInstanceOfKey, Value::string(*e.type_code));
    }
    std::vector<KeyValue>& cells = e.cells;
    stable_sort_by_key(cells);
    std::size_t w = 0;
    for (std::size_t r = 0; r < cells.size(); ++r) {
      if (r + 1 < cells.size() && cells[r + 1].first == cells[r].first) continue;
      if (w != r) cells[w] = std::move(cells[r]);
      ++w;
    }
    cells.resize(w);

    if (!e.type_code && untyped) {
      e.type = *untyped;
      return;
    }
    if (e.type_code) {
      if (auto it = code_types.find(*e.type_code); it != code_types.end()) {
        e.type = it->second;
        return;
      }
    }
    std::string name = type_name_of(e);
    auto [it, fresh] = named_types.try_emplace(name, static_cast<std::uint32_t>(named_types.size()));
    e.type = it->second;
    if (fresh) {
      e.new_type = true;
      e.type_name = std::move(name);
    }
    if (e.type_code)
      code_types.emplace(*e.type_code, e.type);
    else
      untyped = e.type;
  }
};

// The subjects that have a node: the graph's before the load, then each entity written. A run of
// lines makes one node, so a subject met again after other subjects (its lines not together, or
// a dump loaded a second time) would make a second node of the same id; the load refuses it.
class HeldSubjects {
 public:
  explicit HeldSubjects(const NodeIds& ids) : existing_(ids.numbers.size()) {
    for (const auto& [q, node] : ids.numbers) add(q);
    for (const auto& [text, node] : ids.texts) texts_.insert(text);
    existing_texts_ = texts_;
  }
  // False when the subject has a node already.
  bool add(std::uint32_t q) {
    if (q < kDenseLimit) {
      const std::size_t word = q / 64;
      if (word >= dense_.size())
        dense_.resize(std::min<std::size_t>(std::max(word + 1, dense_.size() * 2),
                                            kDenseLimit / 64),
                      0);
      const std::uint64_t bit = std::uint64_t{1} << (q % 64);
      if (dense_[word] & bit) return false;
      dense_[word] |= bit;
      return true;
    }
    return sparse_.insert(q).second;
  }
  bool add(std::string_view text) { return texts_.insert(std::string(text)).second; }
  // Whether the subject's node was in the graph before the load.
  bool existed(const NodeIds& ids, std::optional<std::uint32_t> q, std::string_view text) const {
    if (!q) return existing_texts_.contains(std::string(text));
    for (std::size_t i = 0; i < existing_ && i < ids.numbers.size(); ++i)
      if (ids.numbers[i].first == *q) return true;
    return false;
  }

 private:
  // Q-numbers below this are held one bit each (at most 32 MiB), the others in a set.
  static constexpr std::uint32_t kDenseLimit = std::uint32_t{1} << 28;
  std::vector<std::uint64_t> dense_;
  absl::flat_hash_set<std::uint32_t> sparse_;
  absl::flat_hash_set<std::string> texts_;
  absl::flat_hash_set<std::string> existing_texts_;
  std::size_t existing_;
};

std::string held_subject_message(bool existed, std::string_view id) {
  if (existed)
    return fmt::format(
        "load_ntriples: the graph already holds a node for the subject <{}{}> (is this dump "
        "loaded a second time?); nothing was loaded. Load the dump into a new graph",
        kEntityPrefix, id);
  return fmt::format(
      "load_ntriples: the lines of the subject <{}{}> do not stand together: it comes again "
      "after other subjects, and each run of a subject's lines makes one node; nothing was "
      "loaded. Sort the file by subject first (for example `LC_ALL=C sort -s -k1,1`)",
      kEntityPrefix, id);
}

// The writing side of phase 1: each closed entity written in input order.
struct Phase1 {
  DirGraph& g;
  const NTriplesLoadOptions& options;
  NTriplesLoadStats& stats;
  EdgeBuffer& edges;
  std::optional<LabelJournalWriter>& journal;
  absl::flat_hash_map<std::string, TypeAcc>& types;
  NodeIds& ids;
  HeldSubjects& held;
  bool stamped_types = false;
  // Mapped graphs: entities go to the property log, their nodes wait for phase 1b's rows.
  LogStage* log = nullptr;
  // The graph keeps its records in files: the pages of the nodes written are handed back every
  // kReleaseNodesEvery nodes (phase 1 only appends, so they are not touched again here).
  bool records_in_files = false;
  // Names already checked against the interner, by key.
  absl::flat_hash_map<std::uint64_t, std::string> interned{};
  std::uint32_t since_release = 0;
  static constexpr std::uint32_t kReleaseNodesEvery = 16384;
  // Entities written. The writer counts here, not in `stats`, whose line the grouping thread
  // writes for every line; the count goes to `stats` whenever the writer has caught up.
  std::uint64_t written = 0;

  // What the writer keeps of each type, in the order of EntityGrouper's places.
  struct TypeSlot {
    std::string name;
    std::optional<InternedKey> key{};  // once checked against the interner
    TypeAcc* acc = nullptr;          // in `types`, whose entries move when it grows
    TypeIndexLevel* index = nullptr;  // its type index list, once taken
  };
  std::vector<TypeSlot> slots{};
  // Whether the names of the cells every entity may get were checked against the interner.
  bool nid_checked = false, description_checked = false, instance_of_checked = false;

  InternedKey intern(std::string_view name) {
    const InternedKey key = InternedKey::from_name(name);
    auto it = interned.find(key.as_u64());
    if (it != interned.end()) {
      if (it->second != name)
        fail(InternerCollision{key, it->second, std::string(name)}.message());
      return key;
    }
    if (std::optional<InternerCollision> c = g.interner.try_intern(key, name)) fail(c->message());
    interned.emplace(key.as_u64(), std::string(name));
    return key;
  }
  void intern_once(bool& checked, std::string_view name) {
    if (checked) return;
    intern(name);
    checked = true;
  }

  TypeAcc& acc_of(TypeSlot& slot) {
    if (slot.acc) return *slot.acc;
    const std::size_t capacity = types.capacity();
    TypeAcc& acc = types[slot.name];
    // Entries move only when the table grows, which happens a logarithmic number of times.
    if (types.capacity() != capacity)
      for (TypeSlot& s : slots)
        if (s.acc) s.acc = &types.find(s.name)->second;
    slot.acc = &acc;
    return acc;
  }

  // The names are checked in the order a write from the names alone takes them: the type's, the
  // edges', the cells' (the direct properties', then nid, description and P31); a name checked
  // once (with an earlier entity) is not checked again.
  void flush(PendingEntity& e) {
    if (e.new_type) slots.push_back(TypeSlot{std::move(e.type_name)});
    TypeSlot& slot = slots[e.type];
    const std::optional<std::uint32_t> qnum = e.number;
    if (!(qnum ? held.add(*qnum) : held.add(e.id)))
      fail(held_subject_message(held.existed(ids, qnum, e.id), e.id));
    if (journal && qnum) journal->append(*qnum, e.title.as_str());
    if (!slot.key) slot.key = intern(slot.name);
    const InternedKey type_key = *slot.key;
    for (const auto& [key, name] : e.edge_names) intern(name);
    for (const auto& [key, name] : e.cell_names) intern(name);
    intern_once(nid_checked, "nid");
    if (e.has_description) intern_once(description_checked, "description");
    if (e.has_type_code) intern_once(instance_of_checked, "P31");

    std::vector<KeyValue>& cells = e.cells;
    TypeAcc& acc = acc_of(slot);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto& [k, v] = cells[i];
      if (v.is_null() || acc.keys.contains(k.as_u64())) continue;
      acc.keys.insert(k.as_u64());
      acc.kinds.emplace_back(interned.at(k.as_u64()), std::string(v.type_name()));
    }

    std::uint32_t node = 0;
    if (stamped_types) {
      // Types with automatic timestamps take the ordinary write path, which stamps them.
      NodeWriteProperties props;
      for (auto& [k, v] : cells) props.insert_or_assign(interned.at(k.as_u64()), std::move(v));
      node = write_node(g, g.type_keys, e.id_value, e.title, slot.name, std::move(props));
    } else if (log) {
      node = g.backend.add_node(NodeData::columnar(type_key, 0));
      log->push(type_key.as_u64(), node, std::move(e.id_value), std::move(e.title), cells);
    } else {
      ColumnStore& store = ensure_column_store_for_push(g, g.type_keys, slot.name);
      if (store.row_count == std::numeric_limits<std::uint32_t>::max())
        fail(fmt::format("a node type can hold at most {} rows", store.row_count));
      std::size_t fresh = 0;
      if (store.key_map->size() + cells.size() > kMaxColumnSlots)
        for (const auto& [k, v] : cells)
          if (!store.key_map->contains(k)) ++fresh;
      if (fresh > 0 && store.key_map->size() + fresh > kMaxColumnSlots)
        fail(fmt::format("a node type can hold at most {} property columns; this write needs {}",
                         kMaxColumnSlots, store.key_map->size() + fresh));
      store.push_id(e.id_value);
      store.push_title(e.title);
      // Values keep their kinds until the whole load has voted (finish_types).
      acc.columns.note(e.id_value, e.title, cells);
      const std::uint32_t row = store.push_carried_row(cells);
      node = g.backend.add_node(NodeData::columnar(type_key, row));
    }
    // The ordinary write path may change the type index itself; elsewhere the list stays put.
    if (stamped_types)
      type_index_entry(g.type_indices, slot.name).push_back(node);
    else {
      if (!slot.index) slot.index = &type_index_entry(g.type_indices, slot.name);
      slot.index->push_back(node);
    }
    if (records_in_files && ++since_release >= kReleaseNodesEvery) {
      since_release = 0;
      g.backend.release_record_pages();
    }
    if (qnum) {
      ids.numbers.emplace_back(*qnum, node);
    } else {
      ids.texts.insert_or_assign(e.id, node);
    }
    ++acc.entities;
    if (qnum) acc.max_unique_id = std::max(acc.max_unique_id.value_or(0), *qnum);
    ++written;

    for (const PendingEntity::Edge& edge : e.edges) {
      if (edge.numeric)
        edges.push(EdgeRecord{*qnum, edge.target, edge.key});
      else
        edges.named.push_back(
            NamedEdge{e.id, std::move(e.targets[edge.target]), interned.at(edge.key)});
    }
  }
};

// The writing side of phase 1 on a thread of its own: the loader's thread groups the parsed
// lines into entities and hands each finished one on; a BatchWorker writes them as nodes (the
// interning, the node and its row or log entry, the type index, the buffered edges) in the
// order handed on, so the graph is the one a single thread would write. Everything the writing
// touches (the graph, the edge buffer, the id lists, the type statistics, the label journal) is
// the worker's until drain() returns.
class FlushStage {
 public:
  explicit FlushStage(Phase1& ctx)
      : worker_(
            [&ctx](Batch& b) {
              // The entities are cleared when they are begun again, on the grouping thread.
              for (std::size_t i = 0; i < b.used; ++i) ctx.flush(b.entities[i]);
            },
            [](Batch& b) { b.used = 0; }) {}

  // Begins the next entity, which current() gives until close(); it holds what the last one
  // written in its place left.
  void open() {
    if (batch_.used == batch_.entities.size()) batch_.entities.emplace_back();
    open_ = true;
  }
  // The entity begun and not yet closed. A hand-off moves it, so callers ask again each time.
  PendingEntity& current() { return batch_.entities[batch_.used]; }
  // The entity begun is complete: it goes to the writer.
  void close() {
    open_ = false;
    if (++batch_.used >= kBatch) hand_on();
  }
  // Waits until every entity closed so far is written; rethrows the writer's failure.
  void drain() {
    hand_on();
    worker_.drain();
  }
  void finish() {
    hand_on();
    worker_.finish();
  }

 private:
  struct Batch {
    std::vector<PendingEntity> entities;
    std::size_t used = 0;  // entities[0, used) are closed
  };
  static constexpr std::size_t kBatch = 1024;

  // Hands on the closed entities; one begun and not closed stays, first in the next batch.
  void hand_on() {
    if (batch_.used == 0) return;
    std::optional<PendingEntity> unfinished;
    if (open_) {
      unfinished.emplace(std::move(batch_.entities[batch_.used]));
      batch_.entities[batch_.used].clear();
    }
    worker_.hand_on(batch_);
    if (unfinished) {
      if (batch_.entities.empty()) batch_.entities.emplace_back();
      std::swap(batch_.entities[0], *unfinished);
    }
  }

  Batch batch_;
  bool open_ = false;  // an entity has been begun and not closed
  // Last: the worker stops before the batch goes.
  BatchWorker<Batch> worker_;
};

std::string file_label(const std::string& path) {
  const std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return path;
  return name;
}

void stream_phase1(ReaderThread& reader, Clock::time_point load_start, const std::string& path,
                   Phase1& ctx) {
  const NTriplesLoadOptions& options = ctx.options;
  NTriplesLoadStats& stats = ctx.stats;
  Clock::time_point last_line = Clock::now();
  if (options.verbose)
    log_line(fmt::format("[Phase 1] Streaming and parsing N-triples ({})", path));
  report(options, start_event("phase1", fmt::format("Phase 1: Streaming N-triples ({})", file_label(path)),
                              "tri", options.max_triples));
  std::uint64_t countdown = kPhase1UpdateEvery;
  // Whether an entity is being grouped (writer.current()).
  bool pending = false;
  // Entities begun: the writer's count once it has caught up, which the entity limit checks.
  std::uint64_t begun = 0;
  bool stop_flag = false;
  bool stopped = false;
  // The lines scanned, counted here while the loop runs and put in `stats` when read: a write
  // for every line to the load's own state would keep taking cache lines the writer uses.
  std::uint64_t scanned = stats.triples_scanned;

  EntityGrouper grouper{options};
  ParseStage parser(reader.channel(), options, kParseWorkers);
  FlushStage writer(ctx);
  auto end_early = [&] {
    parser.stop();
    reader.stop();
  };
  // A failure found here comes after every entity before it was written, as when one thread
  // did both: a failure of the writer on one of them wins.
  auto fail_here = [&](LoadFailure failure) {
    end_early();
    writer.drain();
    fail(std::move(failure));
  };
  while (!stopped) {
    std::optional<ParsedBatch> msg;
    try {
      msg = parser.next();
    } catch (const LoadFailure& f) {
      fail_here(f);
    }
    if (!msg) break;
    if (msg->error) fail_here(std::move(*msg->error));
    bool any_triple = false;  // a Triple line of this batch was met
    for (std::size_t i = 0; i < msg->lines.size(); ++i) {
      ParsedLine& t = msg->lines[i];
      if (t.state == ParsedLine::State::BadUtf8) {
        std::string where;
        if (auto at = locate_refused_line(path))
          where = fmt::format("{}:{}:{}: ", path, at->first, at->second);
        fail_here(LoadFailure{fmt::format(
            "N-Triples input contains invalid UTF-8 in an accepted entity line: {}{}", where,
            msg->bad_utf8)});
      }
      if (stop_flag && !pending) {
        stopped = true;
        break;
      }
      if (options.max_triples && scanned >= *options.max_triples) {
        stopped = true;
        break;
      }
      ++scanned;
      if (--countdown == 0) {
        countdown = kPhase1UpdateEvery;
        // The figures are those of every entity before the one in hand.
        writer.drain();
        stats.triples_scanned = scanned;
        stats.entities = ctx.written;
        report(options, update_event("phase1", stats.triples_scanned,
                                     {{"entities", stats.entities},
                                      {"edges_buffered", ctx.edges.size()}}));
        if (options.verbose && seconds_since(last_line) >= 60.0) {
          last_line = Clock::now();
          const double rate =
              static_cast<double>(stats.triples_scanned) / seconds_since(load_start) / 1000.0;
          log_line(fmt::format("[Phase 1] {} triples, {} entities, {} edges buffered — {:.0f}k triples/s",
                               compact_count(stats.triples_scanned), compact_count(stats.entities),
                               compact_count(ctx.edges.size()), rate));
        }
      }
      if (t.state != ParsedLine::State::Triple) continue;
      // After every Triple line the entity in hand, if any, is that line's subject. So a line
      // of another subject than the batch's previous Triple line begins another entity; only
      // the batch's first Triple line may go on with the entity of the batch before.
      const std::string_view subject(msg->raw.bytes.data() + t.subject_at, t.subject_len);
      const bool first_triple = !any_triple;
      any_triple = true;
      if (pending && !t.same_subject && (!first_triple || writer.current().id != subject)) {
        grouper.close(writer.current());
        writer.close();
        pending = false;
      }
      if (!pending) {
        if (options.max_entities && begun >= *options.max_entities) {
          stop_flag = true;
          continue;
        }
        writer.open();
        grouper.open(writer.current(), subject, t);
        pending = true;
        ++begun;
      }
      grouper.apply(writer.current(), t, msg->raw.bytes.data());
    }
    if (pending) grouper.settle(writer.current());
    parser.give_back(std::move(*msg));
  }
  // A stop before the end of the input leaves the reader with nobody to send to.
  if (stopped) end_early();
  parser.stop();
  if (std::optional<LoadFailure> panic = reader.join()) {
    writer.drain();
    fail(std::move(*panic));
  }
  if (pending) {
    grouper.close(writer.current());
    writer.close();
  }
  writer.finish();
  stats.triples_scanned = scanned;
  stats.entities = ctx.written;
}

// ---- phase 2 ----

struct EndpointKey {
  std::uint64_t connection, source, target;
  bool operator==(const EndpointKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const EndpointKey& k) {
    return H::combine(std::move(h), k.connection, k.source, k.target);
  }
};

void create_edges(DirGraph& g, const NTriplesLoadOptions& options, NTriplesLoadStats& stats,
                  EdgeBuffer& edges, NodeIds& ids, ScratchReaper& reaper) {
  if (options.verbose) log_line("[Phase 2] Creating edges");
  report(options, start_event("phase2", "Phase 2: Creating edges", "edge", edges.size()));
  const Clock::time_point start = Clock::now();

  std::optional<NumberIndex> by_number(std::in_place, ids.numbers);
  const absl::flat_hash_map<std::string, std::uint32_t>& by_text = ids.texts;
  auto resolve_text = [&](const std::string& text) -> std::optional<std::uint32_t> {
    if (std::optional<std::uint32_t> q = parse_q_number(text))
      if (std::optional<std::uint32_t> n = by_number->find(*q)) return n;
    if (auto it = by_text.find(text); it != by_text.end()) return it->second;
    return std::nullopt;
  };
  // The text ids a Q-number also names: those spelt "Q{n}" exactly (a node that had a String
  // id before the load), found once here instead of formatting the text of every number that
  // is no node's, an edge to an item outside the dump.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> text_numbers;
  for (const auto& [text, node] : by_text)
    if (const std::optional<std::uint32_t> q = parse_q_number(text); q && text == fmt::format("Q{}", *q))
      text_numbers.emplace(*q, node);
  auto resolve_number = [&](std::uint32_t q) -> std::optional<std::uint32_t> {
    if (std::optional<std::uint32_t> n = by_number->find(q)) return n;
    if (auto it = text_numbers.find(q); it != text_numbers.end()) return it->second;
    return std::nullopt;
  };

  DiskGraph* disk = disk_of(g);
  // Connection-type metadata: every source and target type an edge of the type joined.
  absl::flat_hash_set<EndpointKey> endpoints;
  // A graph whose records are kept in files takes the types of the edge ends from a table of
  // the node types (4 bytes a node, 0 for none, else 1 + the place in table_types) made in one
  // pass over the nodes, so the edges do not fault every node page back in at random.
  std::vector<std::uint32_t> type_table;
  std::vector<std::uint64_t> table_types;
  if (!disk && g.backend.record_bytes_in_files() > 0) {
    absl::flat_hash_map<std::uint64_t, std::uint32_t> ordinal;
    const std::uint32_t bound = g.node_bound();
    type_table.assign(bound, 0);
    for (std::uint32_t n = 0; n < bound; ++n) {
      const std::optional<InternedKey> t = g.backend.node_type_of(n);
      if (!t) continue;
      auto [it, fresh] = ordinal.try_emplace(t->as_u64(), static_cast<std::uint32_t>(table_types.size()) + 1);
      if (fresh) table_types.push_back(t->as_u64());
      type_table[n] = it->second;
    }
    g.backend.release_record_pages();
  }
  // Creates the resolved edges of one step (source and target now node indexes), in order;
  // `room` is an upper bound of the edges still to come, this step's included, which the graph
  // makes room for at once.
  auto create = [&](std::span<const EdgeRecord> out, std::size_t room) {
    if (out.empty()) return;
    if (disk) {
      // A disk graph takes them as pending records, which phase 3 builds into its edge index.
      for (const EdgeRecord& r : out) {
        try {
          disk->try_add_pending_edge(r.source, r.target, EdgeData(InternedKey(r.key)));
        } catch (const EngineError& e) {
          fail(fmt::format("append pending N-Triples edge: {}", e.message()), e);
        } catch (const std::exception& e) {
          fail(fmt::format("append pending N-Triples edge: {}", e.what()));
        }
      }
    } else {
      const std::optional<std::uint32_t> first = g.backend.append_edges(
          out.size(), room, [&](std::size_t k) { return EdgeEnds{out[k].source, out[k].target}; },
          [&](std::size_t k, EdgeData& d) { d.connection_type = InternedKey(out[k].key); });
      if (!first)
        for (const EdgeRecord& r : out) g.backend.add_edge(r.source, r.target, EdgeData(InternedKey(r.key)));
    }
    if (type_table.empty()) {
      for (const EdgeRecord& r : out) {
        const std::optional<InternedKey> st = g.backend.node_type_of(r.source);
        const std::optional<InternedKey> tt = g.backend.node_type_of(r.target);
        if (st && tt) endpoints.insert(EndpointKey{r.key, st->as_u64(), tt->as_u64()});
      }
    } else {
      for (const EdgeRecord& r : out) {
        const std::uint32_t st = type_table[r.source], tt = type_table[r.target];
        if (st != 0 && tt != 0)
          endpoints.insert(EndpointKey{r.key, table_types[st - 1], table_types[tt - 1]});
      }
      // This step's pages go back to the page cache.
      g.backend.release_record_pages();
    }
  };

  std::uint64_t done = 0;
  auto tick = [&] {
    ++done;
    if (options.progress && done % kPhase2UpdateEvery == 0) {
      report(options, update_event("phase2", done,
                                   {{"edges_created", stats.edges},
                                    {"edges_skipped", stats.edges_skipped}}));
    }
  };
  // Resolves records in place: the edges to create end up first, and their number is returned.
  auto resolve_records = [&](std::span<EdgeRecord> recs) {
    std::size_t kept = 0;
    for (const EdgeRecord r : recs) {
      const std::optional<std::uint32_t> s = resolve_number(r.source);
      const std::optional<std::uint32_t> t = s ? resolve_number(r.target) : std::nullopt;
      if (s && t) {
        recs[kept++] = EdgeRecord{*s, *t, r.key};
        ++stats.edges;
      } else {
        ++stats.edges_skipped;
      }
      tick();
    }
    return kept;
  };
  auto resolve_named = [&](std::vector<EdgeRecord>& into) {
    for (const NamedEdge& e : edges.named) {
      const std::optional<std::uint32_t> s = resolve_text(e.source);
      const std::optional<std::uint32_t> t = s ? resolve_text(e.target) : std::nullopt;
      if (s && t) {
        into.push_back(EdgeRecord{*s, *t, g.interner.intern(e.predicate).as_u64()});
        ++stats.edges;
      } else {
        ++stats.edges_skipped;
      }
      tick();
    }
  };
  // The id lookups are done with once every end is resolved: they go before the graph grows by
  // the edges, so the two never take memory at once.
  auto drop_lookups = [&] {
    by_number.reset();
    ids.texts = {};
    text_numbers = {};
    trim_memory();
  };
  std::vector<EdgeRecord> step;
  if (edges.file) {
    // The file is resolved in place a step at a time, the kept records moved down to its front;
    // then their edges are created from it a step at a time. The pages of each step go back to
    // the page cache once it is rewritten and again once its edges exist.
    constexpr std::uint64_t kStep = EdgeBuffer::kReleaseEvery;
    const std::span<EdgeRecord> all = edges.file->as_mut_slice();
    edges.release(0, all.size());
    std::uint64_t kept = 0;
    for (std::uint64_t at = 0; at < all.size(); at += kStep) {
      const std::uint64_t n = std::min<std::uint64_t>(kStep, all.size() - at);
      const std::size_t k = resolve_records(all.subspan(at, n));
      if (kept != at && k > 0) std::memmove(all.data() + kept, all.data() + at, k * sizeof(EdgeRecord));
      edges.release(kept, at + n);
      kept += k;
    }
    resolve_named(step);
    drop_lookups();
    const std::uint64_t total = kept + step.size();
    for (std::uint64_t at = 0; at < kept; at += kStep) {
      const std::uint64_t n = std::min<std::uint64_t>(kStep, kept - at);
      create(all.subspan(at, n), static_cast<std::size_t>(total - at));
      edges.release(at, at + n);
    }
    create(step, step.size());
  } else {
    // In memory: every end resolved first, so the graph makes room for exactly the edges kept.
    std::vector<EdgeRecord>& recs = edges.records;
    recs.resize(resolve_records(recs));
    resolve_named(step);
    drop_lookups();
    create(recs, recs.size() + step.size());
    edges.records = {};
    create(step, step.size());
  }
  step = {};
  edges.clear(&reaper);
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  seen.reserve(endpoints.size());
  for (const EndpointKey& k : endpoints)
    seen.emplace_back(g.interner.resolve(InternedKey(k.connection)),
                      g.interner.resolve(InternedKey(k.source)),
                      g.interner.resolve(InternedKey(k.target)));
  std::sort(seen.begin(), seen.end());
  for (const auto& [c, s, t] : seen) g.note_connection_type(c, s, t, {});
  g.invalidate_edge_type_caches();

  const double elapsed = seconds_since(start);
  if (options.verbose)
    log_line(fmt::format("[Phase 2] Complete: {} edges created ({} skipped) in {}",
                         compact_count(stats.edges), compact_count(stats.edges_skipped),
                         format_elapsed(elapsed)));
  report(options, complete_event("phase2", elapsed,
                                 {{"edges_created", stats.edges},
                                  {"edges_skipped", stats.edges_skipped}}));
}

// What the types of the load leave in the graph object beside their nodes: property kinds, the
// key registry, automatic-id counters, managed labels; their id lookups are rebuilt on first use.
void finish_types(DirGraph& g, absl::flat_hash_map<std::string, TypeAcc>& types) {
  std::vector<std::string> names;
  names.reserve(types.size());
  for (const auto& [name, acc] : types) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const std::string& type : names) {
    TypeAcc& acc = types[type];
    std::vector<std::pair<std::string, std::string>> kinds;
    auto it = g.node_type_metadata->find(type);
    const TextMap* known = it == g.node_type_metadata->end() ? nullptr : &it->second;
    for (auto& [name, kind] : acc.kinds)
      if (!known || !known->contains(name)) kinds.emplace_back(name, kind);
    if (!kinds.empty()) {
      std::sort(kinds.begin(), kinds.end());
      kinds.erase(std::unique(kinds.begin(), kinds.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  kinds.end());
      merge_node_type_metadata(g, type, kinds);
    }
    if (const Arc<ColumnStore>* store = g.backend.column_store_for_type(InternedKey::from_name(type)))
      g.register_type_keys(type, (*store)->key_map->keys());
    if (acc.max_unique_id) g.note_written_id(type, *acc.max_unique_id);
    g.id_indices.remove_type(type);
    g.label_new_nodes_with_supertypes(type, acc.entities);
  }
}

// Folds the statistics of renamed types into their new names.
void fold_types(absl::flat_hash_map<std::string, TypeAcc>& types,
                const std::vector<std::pair<std::string, std::string>>& renames) {
  for (const auto& [old_name, new_name] : renames) {
    auto it = types.find(old_name);
    if (it == types.end()) continue;
    TypeAcc old = std::move(it->second);
    types.erase(it);
    TypeAcc& into = types[new_name];
    into.entities += old.entities;
    into.columns.merge(old.columns);
    if (old.max_unique_id)
      into.max_unique_id = std::max(into.max_unique_id.value_or(0), *old.max_unique_id);
    for (auto& kind : old.kinds) {
      const std::uint64_t k = InternedKey::from_name(kind.first).as_u64();
      if (into.keys.insert(k).second) into.kinds.push_back(std::move(kind));
    }
  }
}

bool any_stamped_type(const DirGraph& g) {
  if (!g.schema_definition) return false;
  for (const auto& [type, schema] : g.schema_definition->node_schemas)
    if (schema.auto_timestamp.value_or(false)) return true;
  return false;
}

// Phase 1b of a mapped graph: the property log replayed into one column file of this load.
void build_columns_phase(DirGraph& g, const NTriplesLoadOptions& options,
                         absl::flat_hash_map<std::string, TypeAcc>& types,
                         const std::vector<std::pair<std::string, std::string>>& renames,
                         property_log::LogWriter& log, const std::string& log_path,
                         ScratchReaper& reaper) {
  const std::string label = fmt::format("Phase 1b: Building columnar storage ({} entities, {} types)",
                                        compact_count(log.entries()), types.size());
  if (options.verbose) log_line(fmt::format("[Phase 1b] {}", label));
  report(options, start_event("phase1b", label, "ent", log.entries()));
  const Clock::time_point start = Clock::now();
  struct LogCleanup {
    const std::string& path;
    ScratchReaper& reaper;
    ~LogCleanup() { reaper.remove(path); }
  } cleanup{log_path, reaper};
  try {
    log.finish();
  } catch (const EngineError& e) {
    fail(fmt::format("Failed to finish property log: {}", e.message()), e);
  }
  column_builder::StatsMap stats;
  for (auto& [name, acc] : types)
    if (acc.columns.rows > 0) stats.emplace(name, std::move(acc.columns));
  // The column file outlives the load: the stores map it for the life of the graph. A disk
  // graph keeps it in its working directory, which lives as long as its files may be mapped.
  DiskGraph* disk = disk_of(g);
  const std::string column_dir =
      disk ? disk_build_dir(*disk) : private_load_dir(g, "Failed to build columns");
  auto drop_column_dir = [&] {
    std::error_code ec;
    if (disk) {
      for (const char* f : {"columns.bin", "columns_meta.json", "columns_meta.bin.zst"})
        std::filesystem::remove(std::filesystem::path(column_dir) / f, ec);
    } else {
      std::filesystem::remove_all(column_dir, ec);
    }
  };
  bool cancelled = false;
  try {
    const column_builder::BuildOutcome outcome = column_builder::build_columns(
        g, log_path, column_dir, stats, renames, build_debug_enabled(), [&](std::uint64_t count) {
          return stop_requested(options, update_event("phase1b", count, {}));
        });
    cancelled = outcome == column_builder::BuildOutcome::Cancelled;
  } catch (const EngineError& e) {
    drop_column_dir();
    fail(fmt::format("Failed to build columns: {}", e.message()), e);
  }
  if (cancelled) {
    drop_column_dir();
    fail(std::string(kCancelledText));
  }
  // A mapped graph's stores map the column file, which the mapping keeps for as long as the
  // graph holds them: the names go now, so nothing is left behind when the graph or the process
  // goes.
  if (!disk) drop_column_dir();
  const double elapsed = seconds_since(start);
  if (options.verbose) log_line(fmt::format("[Phase 1b] Complete in {}", format_elapsed(elapsed)));
  report(options, complete_event("phase1b", elapsed, {{"entities", log.entries()}}));
}

}  // namespace

Compression compression_for_path(std::string_view path) {
  if (path.ends_with(".bz2")) return Compression::Bzip2;
  if (path.ends_with(".gz")) return Compression::Gzip;
  if (path.ends_with(".zst") || path.ends_with(".zstd")) return Compression::Zstd;
  return Compression::None;
}

NTriplesLoadStats load_ntriples(DirGraph& g, const std::string& path,
                                const NTriplesLoadOptions& options) {
  const Clock::time_point start = Clock::now();
  // An empty name would make nodes of the empty label or properties without a name.
  for (const auto& [code, name] : options.node_types)
    if (name.empty())
      fail(fmt::format("node_types maps '{}' to an empty type name: give it a non-empty name", code));
  for (const auto& [id, name] : options.predicate_labels)
    if (name.empty())
      fail(fmt::format("predicate_labels maps '{}' to an empty property name: give it a "
                       "non-empty name",
                       id));
  const GraphBackend::Kind kind = g.backend.innermost().kind();
  DiskGraph* disk = disk_of(g);
  if (kind == GraphBackend::Kind::Disk && disk == nullptr)
    fail("load_ntriples cannot load into a disk graph behind a recording wrapper");
  // The load lays out its own column file, drops the type index before phase 2 and publishes
  // the whole graph: nodes a disk graph already held would lose their rows or their edges.
  if (disk && g.node_bound() != 0)
    fail("load_ntriples cannot load into a disk graph that already holds nodes: load into an "
         "empty disk graph");
  const bool mapped = kind == GraphBackend::Kind::Mapped;
  const bool columnar = mapped || disk;
  // The column build installs one store per type over a file of this load alone; nodes a mapped
  // graph already holds would keep rows of stores it replaces.
  if (mapped && (g.node_bound() != 0 || !g.backend.column_stores().empty()))
    fail("load_ntriples cannot load into a mapped graph that already holds nodes: load into an "
         "empty mapped graph");
  // Renames rewrite node records in place, which a fork would first have to copy anyway.
  g.backend.flatten_fork();
  // A mapped graph keeps its node and edge records in nameless files beside its columns, whose
  // pages the load hands back as it goes: written records then hold no resident memory.
  const bool records_in_files =
      mapped && g.backend.keep_records_in_files(std::make_shared<const SlotSpace>(
                    g.spill_dir ? g.spill_dir->string() : temp_base_dir()));

  std::unique_ptr<ByteSource> input;
  try {
    const Compression compression = compression_for_path(path);
    // A bzip2 dump made of many streams is decoded on several threads.
    input = compression == Compression::Bzip2 ? parallel_bz2::open_path(path)
                                              : decompressing_source(compression, open_file_source(path));
  } catch (const ByteSourceError& e) {
    if (e.kind() == ByteSourceError::Kind::NoStreamHeader)
      fail(fmt::format("Cannot open {}: {}: {}", path, path, e.what()));
    fail(fmt::format("Cannot open {}: {}", path, e.what()));
  }
  if (disk) prepare_disk_workspace(*disk);
  ReaderThread reader(std::move(input), records_in_files ? kFileBackedBatches : BatchShape{});

  NTriplesLoadStats stats;
  // Joined last, once the build directory is gone.
  ScratchReaper reaper;
  std::optional<BuildDir> build_dir;
  std::optional<LabelJournalWriter> journal;
  const bool stamped = any_stamped_type(g);
  // Types with automatic timestamps take the ordinary write path, in memory, so the log serves
  // a mapped graph only when none has them.
  std::optional<property_log::LogWriter> log;
  std::string log_path;
  if (columnar && !stamped) {
    build_dir.emplace(g, "Failed to create spill dir");
    log_path = build_dir->child("properties.log.zst");
    if (build_debug_enabled()) log_line(fmt::format("  Property log: {}", log_path));
    try {
      log.emplace(log_path);
    } catch (const EngineError& e) {
      fail(fmt::format("Failed to create property log: {}", e.message()), e);
    }
  }
  if (options.spill_labels) {
    if (!build_dir) build_dir.emplace(g, "Failed to create label spill directory");
    journal.emplace(build_dir->child("labels.bin"));
  }
  struct JournalCleanup {
    std::optional<LabelJournalWriter>& j;
    ~JournalCleanup() {
      if (j) j->remove();
    }
  } journal_cleanup{journal};

  absl::flat_hash_map<std::string, TypeAcc> types;
  EdgeBuffer edges;
  if (columnar) {
    if (!build_dir) build_dir.emplace(g, "Failed to create spill dir");
    edges.open_file(build_dir->child("edges.bin"));
  }
  NodeIds ids;
  ids.add_existing(g);
  std::optional<LogStage> log_stage;
  if (log) log_stage.emplace(*log);
  HeldSubjects held(ids);
  Phase1 ctx{g,     options, stats, edges, journal, types, ids, held, stamped,
             log_stage ? &*log_stage : nullptr, records_in_files};
  stream_phase1(reader, start, path, ctx);
  if (log_stage) {
    // The column statistics counted beside the log go to their types.
    for (auto& [key, columns] : log_stage->finish()) types[ctx.interned.at(key)].columns = std::move(columns);
    log_stage.reset();
    // The parse workers and the log's worker freed their batches on threads of their own: what
    // their allocators keep of them goes back before phase 1b's buffers are taken.
    trim_memory();
  }

  const std::vector<std::pair<std::string, std::string>> renames =
      resolve_type_labels(g, options.spill_labels, journal);
  fold_types(types, renames);
  // The renames rewrote records anywhere in the node arrays.
  g.backend.release_record_pages();

  {
    const double elapsed = seconds_since(start);
    std::uint64_t columns = 0;
    for (const auto& [name, acc] : types) columns += acc.keys.size();
    if (options.verbose)
      log_line(fmt::format("[Phase 1] Complete: {} entities, {} types ({} columns), {} edges buffered in {}",
                           compact_count(stats.entities), compact_count(types.size()),
                           compact_count(columns), compact_count(edges.size()),
                           format_elapsed(elapsed)));
    report(options, complete_event("phase1", elapsed,
                                   {{"entities", stats.entities},
                                    {"edges_buffered", edges.size()},
                                    {"types", types.size()},
                                    {"columns", columns},
                                    {"triples_scanned", stats.triples_scanned}}));
  }

  if (log) build_columns_phase(g, options, types, renames, *log, log_path, reaper);
  // Rows written straight to memory columns take the kinds the whole load votes for, as the
  // column build gives them.
  if (!log)
    for (const auto& [type, acc] : types)
      if (Arc<ColumnStore>* store = g.backend.column_store_for_type_mut(InternedKey::from_name(type));
          store != nullptr && *store && acc.columns.rows > 0)
        settle_voted_float_columns(store->make_mut(), acc.columns);
  finish_types(g, types);
  if (disk) {
    // The type index is rebuilt from the node slots when the load finishes; meanwhile the edge
    // phases have its memory.
    const std::size_t dropped = g.type_indices.names().size();
    g.type_indices = TypeIndex{};
    if (build_debug_enabled())
      log_line(fmt::format("  Freed {} column stores + {} type indices before Phase 2", 0, dropped));
  }
  bool global_indexes_built = false;
  {
    // The title and nid indexes read the node slots and the columns, which phase 2 leaves
    // as they are: they are built beside it instead of in the publication.
    GlobalIndexBuild globals(g);
    create_edges(g, options, stats, edges, ids, reaper);
    globals.join();
    global_indexes_built = globals.built();
  }
  if (disk) release_shared_mappings_under(disk->graph_dir());
  build_edge_index(g, options, reaper);
  finalise(g, options, global_indexes_built);
  // The load's scratch was freed on many threads; the graph keeps only what it holds.
  trim_memory();

  stats.seconds = seconds_since(start);
  if (options.verbose) log_line(fmt::format("[Build] Total elapsed: {}", format_elapsed(stats.seconds)));
  return stats;
}

}  // namespace tovlex::ntriples
