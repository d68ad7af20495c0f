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
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/graph/storage/column_spill.h"
#include "engine/graph/storage/spill_dirs.h"
#include "engine/io/ntriples/parser.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::ntriples {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatchBytes = 16 * 1024 * 1024;
constexpr std::size_t kBatchLines = 200000;
// A batch goes out when less than this is left of its buffer, so reads never grow it.
constexpr std::size_t kReadSlack = 256 * 1024;
// Batches waiting for the parse. The parse is the slower side, so a few batches in flight keep
// it busy; more would only hold input in memory (each batch is up to 16 MiB).
constexpr std::size_t kChannelCapacity = 4;
constexpr std::uint64_t kPhase1UpdateEvery = 5000000;
constexpr std::uint64_t kPhase2UpdateEvery = 1000000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void fail(std::string text) { throw LoadFailure{std::move(text)}; }

// Sends one event; a cancel answer ends the load.
void report(const NTriplesLoadOptions& options, const ProgressEvent& event) {
  if (options.progress && options.progress(event)) fail(std::string(kCancelledText));
}

ProgressEvent start_event(std::string phase, std::string label, std::string unit,
                          std::optional<std::uint64_t> total) {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Start;
  e.phase = std::move(phase);
  e.label = std::move(label);
  e.unit = std::move(unit);
  e.total = total;
  return e;
}

// ---- the reader thread and its channel ----

// A growable byte buffer whose spare room is not initialised (a read fills it).
class ByteBuffer {
 public:
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  void clear() noexcept { size_ = 0; }
  void resize(std::size_t n) noexcept { size_ = n; }  // n <= capacity()
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = n;
  }
  void append(const char* p, std::size_t n) {
    reserve(size_ + n);
    if (n > 0) std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

struct EntityLineBatch {
  ByteBuffer bytes;
  std::vector<std::uint32_t> line_starts;

  void reserve() {
    bytes.reserve(kBatchBytes);
    line_starts.reserve(kBatchLines);
  }
  bool empty() const noexcept { return line_starts.empty(); }
  std::string_view line(std::size_t i) const noexcept {
    const std::size_t b = line_starts[i];
    const std::size_t e = i + 1 < line_starts.size() ? line_starts[i + 1] : bytes.size();
    return std::string_view(bytes.data() + b, e - b);
  }
};

struct ReaderMessage {
  EntityLineBatch batch;
  std::optional<std::string> error;
};

// A bounded channel from the one reader to the one consumer.
class LineChannel {
 public:
  // False when the consumer has stopped listening.
  bool send(ReaderMessage message) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return queue_.size() < kChannelCapacity || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }
  // None once the reader has finished and every message was taken.
  std::optional<ReaderMessage> recv() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_done_; });
    if (queue_.empty()) return std::nullopt;
    ReaderMessage m = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return m;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    not_empty_.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    queue_.clear();
    not_full_.notify_all();
  }
  bool receiver_gone() const {
    std::lock_guard lock(mu_);
    return receiver_gone_;
  }
  // Parsed batches go back to the reader, which refills their buffers instead of touching new
  // pages for every batch.
  void recycle(EntityLineBatch batch) {
    std::lock_guard lock(mu_);
    if (free_.size() < 2) free_.push_back(std::move(batch));
  }
  EntityLineBatch fresh_batch() {
    EntityLineBatch b;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    b.bytes.clear();
    b.line_starts.clear();
    b.reserve();
    return b;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<ReaderMessage> queue_;
  std::vector<EntityLineBatch> free_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

bool accepted_line(const char* p, std::size_t n) noexcept {
  return n >= kItemLineStart.size() && std::memcmp(p, kItemLineStart.data(), kItemLineStart.size()) == 0;
}

// The reader thread's body: the decompressed input, cut into lines; only the lines of item
// subjects go on, in batches. The input is read straight into the batch's buffer and lines of
// other subjects are squeezed out in place, so an accepted line is never copied on its way.
void read_entity_lines(ByteSource& input, LineChannel& channel) {
  EntityLineBatch batch = channel.fresh_batch();
  std::size_t kept = 0;     // bytes of accepted lines at the front of batch.bytes
  std::size_t scanned = 0;  // bytes after `kept` already known to hold no line break
  ByteBuffer& buf = batch.bytes;
  // Sends the batch and moves the bytes [from, end) not yet cut into lines into the next one.
  auto send = [&](std::size_t from, std::size_t end) -> bool {
    EntityLineBatch next = channel.fresh_batch();
    next.bytes.append(batch.bytes.data() + from, end - from);
    batch.bytes.resize(kept);
    const bool ok = channel.send(ReaderMessage{std::move(batch), std::nullopt});
    batch = std::move(next);
    kept = 0;
    scanned = 0;
    return ok;
  };
  try {
    for (;;) {
      std::size_t end = buf.size();
      // Room to read into: the batch's reserve, grown only for a line longer than a batch.
      if (buf.capacity() - end < kReadSlack) buf.reserve(std::max(buf.capacity() * 2, end + kBatchBytes));
      const std::size_t got = input.read(buf.data() + end, buf.capacity() - end);
      buf.resize(end + got);
      end += got;
      if (got == 0) break;
      std::size_t line = kept;
      std::size_t from = kept + scanned;
      for (;;) {
        const void* nl = std::memchr(buf.data() + from, '\n', end - from);
        if (nl == nullptr) break;
        const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
        const std::size_t n = stop - line;
        if (accepted_line(buf.data() + line, n)) {
          if (line != kept) std::memmove(buf.data() + kept, buf.data() + line, n);
          batch.line_starts.push_back(static_cast<std::uint32_t>(kept));
          kept += n;
        }
        line = from = stop;
        if (batch.line_starts.size() >= kBatchLines || kept + kReadSlack >= kBatchBytes) {
          if (!send(line, end)) return;
          line = from = 0;
          end = buf.size();
        }
      }
      // The unfinished line moves down next to the kept ones.
      if (line != kept) {
        std::memmove(buf.data() + kept, buf.data() + line, end - line);
        buf.resize(kept + (end - line));
      }
      scanned = buf.size() - kept;
      if (channel.receiver_gone()) return;
    }
    // A last line without a line break.
    if (buf.size() > kept) {
      const std::size_t n = buf.size() - kept;
      if (accepted_line(buf.data() + kept, n)) {
        batch.line_starts.push_back(static_cast<std::uint32_t>(kept));
        kept += n;
      }
    }
    buf.resize(kept);
    if (!batch.empty()) channel.send(ReaderMessage{std::move(batch), std::nullopt});
  } catch (const ByteSourceError& e) {
    const std::string text = fmt::format("N-Triples reader error: {}", e.what());
    buf.resize(kept);
    if (!batch.empty() && !channel.send(ReaderMessage{std::move(batch), std::nullopt})) return;
    channel.send(ReaderMessage{EntityLineBatch{}, text});
  } catch (const std::bad_alloc&) {
    channel.send(ReaderMessage{EntityLineBatch{}, "N-Triples reader error: out of memory"});
  }
}

// The reader thread, joined on every path: dropping the receiver makes it stop at its next send
// (or its next read), so a load that ends early never leaves a thread behind.
class ReaderThread {
 public:
  ReaderThread(std::unique_ptr<ByteSource> input)
      : input_(std::move(input)), channel_(std::make_shared<LineChannel>()) {
    thread_ = std::thread([this] {
      try {
        read_entity_lines(*input_, *channel_);
      } catch (const std::exception& e) {
        panic_ = e.what();
      } catch (...) {
        panic_ = "unknown panic";
      }
      channel_->close_sender();
    });
  }
  ~ReaderThread() { stop(); }

  LineChannel& channel() { return *channel_; }
  // Joins the thread; the text of an unexpected failure of the thread, if any.
  std::optional<std::string> join() {
    if (thread_.joinable()) thread_.join();
    return panic_;
  }
  void stop() {
    channel_->drop_receiver();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<ByteSource> input_;
  std::shared_ptr<LineChannel> channel_;
  std::optional<std::string> panic_;
  std::thread thread_;
};

// ---- phase 1 state ----

struct PendingEntity {
  std::string id;
  std::vector<std::pair<std::string, std::string>> edges;  // (property name, target)
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::string> type_code;
  std::vector<std::pair<std::string, Value>> properties;  // later entries replace earlier ones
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

// The buffered edges: numeric records for the usual case of two Q-numbers, text triples for
// anything else (an id past 32 bits), so a memory graph loses no edge the named form would keep.
struct EdgeBuffer {
  std::vector<EdgeRecord> records;
  std::vector<NamedEdge> named;
  std::uint64_t size() const noexcept { return records.size() + named.size(); }
};

// What phase 1 learns about each node type it writes.
struct TypeAcc {
  std::uint64_t entities = 0;
  std::optional<std::uint32_t> max_unique_id;
  absl::flat_hash_set<std::uint64_t> keys;
  // (property name, kind) the first time a property is met with a non-null value.
  std::vector<std::pair<std::string, std::string>> kinds;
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

struct Phase1 {
  DirGraph& g;
  const NTriplesLoadOptions& options;
  NTriplesLoadStats& stats;
  EdgeBuffer& edges;
  std::optional<LabelJournalWriter>& journal;
  absl::flat_hash_map<std::string, TypeAcc>& types;
  NodeIds& ids;
  // Names already checked against the interner, by key.
  absl::flat_hash_map<std::uint64_t, std::string> interned;
  bool stamped_types = false;
  std::vector<KeyValue> scratch;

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

  std::string type_name_of(const PendingEntity& e) const {
    if (!e.type_code) return "Entity";
    if (!options.node_types.empty()) {
      if (auto it = options.node_types.find(*e.type_code); it != options.node_types.end())
        return it->second;
    }
    return options.spill_labels ? *e.type_code : std::string("Entity");
  }

  void flush(PendingEntity& e) {
    const std::optional<std::uint32_t> qnum = parse_q_number(e.id);
    const std::string& title = e.label ? *e.label : e.id;
    if (journal && qnum) journal->append(*qnum, title);
    const std::string type = type_name_of(e);

    const InternedKey type_key = intern(type);
    e.properties.emplace_back("nid", Value::string(e.id));
    if (e.description) e.properties.emplace_back("description", Value::string(*e.description));
    if (e.type_code) e.properties.emplace_back("P31", Value::string(*e.type_code));
    for (const auto& [name, target] : e.edges) intern(name);

    // Keyed and sorted, the last value of each name kept.
    scratch.clear();
    for (auto& [name, v] : e.properties) scratch.emplace_back(intern(name), std::move(v));
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t w = 0;
    for (std::size_t r = 0; r < scratch.size(); ++r) {
      if (r + 1 < scratch.size() && scratch[r + 1].first == scratch[r].first) continue;
      if (w != r) scratch[w] = std::move(scratch[r]);
      ++w;
    }
    scratch.resize(w);

    Value id = qnum ? Value::unique_id(*qnum) : Value::string(e.id);
    Value title_value = Value::string(title);
    TypeAcc& acc = types[type];
    for (std::size_t i = 0; i < scratch.size(); ++i) {
      const auto& [k, v] = scratch[i];
      if (v.is_null() || acc.keys.contains(k.as_u64())) continue;
      acc.keys.insert(k.as_u64());
      acc.kinds.emplace_back(interned[k.as_u64()], std::string(v.type_name()));
    }

    std::uint32_t node = 0;
    if (stamped_types) {
      // Types with automatic timestamps take the ordinary write path, which stamps them.
      NodeWriteProperties props;
      for (auto& [k, v] : scratch) props.insert_or_assign(interned[k.as_u64()], std::move(v));
      node = write_node(g, g.type_keys, id, title_value, type, std::move(props));
    } else {
      ColumnStore& store = ensure_column_store_for_push(g, g.type_keys, type);
      if (store.row_count == std::numeric_limits<std::uint32_t>::max())
        fail(fmt::format("a node type can hold at most {} rows", store.row_count));
      std::size_t fresh = 0;
      for (const auto& [k, v] : scratch)
        if (!store.key_map->contains(k)) ++fresh;
      if (fresh > 0 && store.key_map->size() + fresh > kMaxColumnSlots)
        fail(fmt::format("a node type can hold at most {} property columns; this write needs {}",
                         kMaxColumnSlots, store.key_map->size() + fresh));
      store.push_id(id);
      store.push_title(title_value);
      const std::uint32_t row = store.push_row(scratch);
      node = g.backend.add_node(NodeData::columnar(type_key, row));
    }
    type_index_entry(g.type_indices, type).push_back(node);
    if (qnum) {
      ids.numbers.emplace_back(*qnum, node);
    } else {
      ids.texts.insert_or_assign(e.id, node);
    }
    ++acc.entities;
    if (qnum) acc.max_unique_id = std::max(acc.max_unique_id.value_or(0), *qnum);
    ++stats.entities;

    for (auto& [name, target] : e.edges) {
      const std::optional<std::uint32_t> tq = parse_q_number(target);
      if (qnum && tq) {
        edges.records.push_back(EdgeRecord{*qnum, *tq, InternedKey::from_name(name).as_u64()});
      } else {
        edges.named.push_back(NamedEdge{e.id, std::move(target), std::move(name)});
      }
    }
  }

  void apply(PendingEntity& e, const ParsedTriple& t) {
    const auto* languages = options.languages ? &*options.languages : nullptr;
    switch (t.predicate) {
      case PredicateKind::Direct: {
        if (options.predicates && !options.predicates->contains(t.property)) return;
        std::string name;
        if (auto it = options.predicate_labels.find(t.property); it != options.predicate_labels.end())
          name = it->second;
        else
          name = std::string(t.property);
        switch (t.object.kind) {
          case ObjectTerm::Kind::Entity:
            if (t.property == "P31" && !e.type_code) e.type_code = std::string(t.object.text);
            e.edges.emplace_back(std::move(name), std::string(t.object.text));
            break;
          case ObjectTerm::Kind::Plain:
            e.properties.emplace_back(std::move(name), Value::string(t.object.value));
            break;
          case ObjectTerm::Kind::LangTagged:
            if (languages && !languages->contains(t.object.text)) return;
            e.properties.emplace_back(std::move(name), Value::string(t.object.value));
            break;
          case ObjectTerm::Kind::Typed:
            e.properties.emplace_back(std::move(name),
                                      typed_literal_value(t.object.value, t.object.text));
            break;
          case ObjectTerm::Kind::Other:
            break;
        }
        return;
      }
      case PredicateKind::Label:
        if (auto text = literal_text(t.object, languages)) e.label = std::move(*text);
        return;
      case PredicateKind::Description:
        if (auto text = literal_text(t.object, languages)) e.description = std::move(*text);
        return;
      default:
        return;
    }
  }
};

std::string utf8_error_text(std::string_view line, const Utf8Error& err) {
  if (err.error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", err.valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", err.error_len,
                     err.valid_up_to);
}

bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    any |= w;
  }
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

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
  std::optional<PendingEntity> pending;
  bool stop_flag = false;
  bool stopped = false;

  while (!stopped) {
    std::optional<ReaderMessage> msg = reader.channel().recv();
    if (!msg) break;
    if (msg->error) {
      reader.stop();
      fail(*msg->error);
    }
    struct Recycle {
      LineChannel& channel;
      EntityLineBatch& batch;
      ~Recycle() { channel.recycle(std::move(batch)); }
    } recycle{reader.channel(), msg->batch};
    const EntityLineBatch& batch = msg->batch;
    for (std::size_t i = 0; i < batch.line_starts.size(); ++i) {
      const std::string_view line = batch.line(i);
      if (!is_ascii(line)) {
        if (std::optional<Utf8Error> err = utf8_first_error(line)) {
          reader.stop();
          fail(fmt::format("N-Triples input contains invalid UTF-8 in an accepted entity line: {}",
                           utf8_error_text(line, *err)));
        }
      }
      if (stop_flag && !pending) {
        stopped = true;
        break;
      }
      if (options.max_triples && stats.triples_scanned >= *options.max_triples) {
        stopped = true;
        break;
      }
      ++stats.triples_scanned;
      if (--countdown == 0) {
        countdown = kPhase1UpdateEvery;
        ProgressEvent e;
        e.kind = ProgressEvent::Kind::Update;
        e.phase = "phase1";
        e.current = stats.triples_scanned;
        e.figures = {{"entities", stats.entities}, {"edges_buffered", ctx.edges.size()}};
        report(options, e);
        if (options.verbose && seconds_since(last_line) >= 60.0) {
          last_line = Clock::now();
          const double rate =
              static_cast<double>(stats.triples_scanned) / seconds_since(load_start) / 1000.0;
          log_line(fmt::format("[Phase 1] {} triples, {} entities, {} edges buffered — {:.0f}k triples/s",
                               compact_count(stats.triples_scanned), compact_count(stats.entities),
                               compact_count(ctx.edges.size()), rate));
        }
      }
      std::optional<ParsedTriple> t = parse_triple_line(line);
      if (!t || !t->subject) continue;
      if (pending && pending->id != *t->subject) {
        ctx.flush(*pending);
        pending.reset();
      }
      if (!pending) {
        if (options.max_entities && stats.entities >= *options.max_entities) {
          stop_flag = true;
          continue;
        }
        pending.emplace();
        pending->id = std::string(*t->subject);
      }
      ctx.apply(*pending, *t);
    }
  }
  // A stop before the end of the input leaves the reader with nobody to send to.
  if (stopped) reader.stop();
  if (std::optional<std::string> panic = reader.join())
    fail(fmt::format("N-Triples reader thread panicked: {}", *panic));
  if (pending) ctx.flush(*pending);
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
                  EdgeBuffer& edges, NodeIds& ids) {
  if (options.verbose) log_line("[Phase 2] Creating edges");
  report(options, start_event("phase2", "Phase 2: Creating edges", "edge", edges.size()));
  const Clock::time_point start = Clock::now();

  const NumberIndex by_number(ids.numbers);
  const absl::flat_hash_map<std::string, std::uint32_t>& by_text = ids.texts;
  auto resolve_text = [&](const std::string& text) -> std::optional<std::uint32_t> {
    if (std::optional<std::uint32_t> q = parse_q_number(text))
      if (std::optional<std::uint32_t> n = by_number.find(*q)) return n;
    if (auto it = by_text.find(text); it != by_text.end()) return it->second;
    return std::nullopt;
  };
  auto resolve_number = [&](std::uint32_t q) -> std::optional<std::uint32_t> {
    if (std::optional<std::uint32_t> n = by_number.find(q)) return n;
    if (!by_text.empty()) {
      if (auto it = by_text.find(fmt::format("Q{}", q)); it != by_text.end()) return it->second;
    }
    return std::nullopt;
  };

  // Both ends resolved in one pass, the edges to create kept in place of their records
  // (source and target now node indexes).
  std::vector<EdgeRecord>& out = edges.records;
  std::size_t kept = 0;
  std::uint64_t done = 0;
  auto tick = [&] {
    ++done;
    if (options.progress && done % kPhase2UpdateEvery == 0) {
      ProgressEvent e;
      e.kind = ProgressEvent::Kind::Update;
      e.phase = "phase2";
      e.current = done;
      e.figures = {{"edges_created", stats.edges}, {"edges_skipped", stats.edges_skipped}};
      report(options, e);
    }
  };
  const std::size_t numeric = out.size();
  for (std::size_t i = 0; i < numeric; ++i) {
    const EdgeRecord r = out[i];
    const std::optional<std::uint32_t> s = resolve_number(r.source);
    const std::optional<std::uint32_t> t = s ? resolve_number(r.target) : std::nullopt;
    if (s && t) {
      out[kept++] = EdgeRecord{*s, *t, r.key};
      ++stats.edges;
    } else {
      ++stats.edges_skipped;
    }
    tick();
  }
  out.resize(kept);
  for (const NamedEdge& e : edges.named) {
    const std::optional<std::uint32_t> s = resolve_text(e.source);
    const std::optional<std::uint32_t> t = s ? resolve_text(e.target) : std::nullopt;
    if (s && t) {
      out.push_back(EdgeRecord{*s, *t, g.interner.intern(e.predicate).as_u64()});
      ++stats.edges;
    } else {
      ++stats.edges_skipped;
    }
    tick();
  }
  edges.named = {};

  const std::optional<std::uint32_t> first = g.backend.append_edges(
      out.size(), out.size(), [&](std::size_t k) { return EdgeEnds{out[k].source, out[k].target}; },
      [&](std::size_t k, EdgeData& d) { d.connection_type = InternedKey(out[k].key); });
  if (!first)
    for (const EdgeRecord& r : out) g.backend.add_edge(r.source, r.target, EdgeData(InternedKey(r.key)));

  // Connection-type metadata: every source and target type an edge of the type joined.
  absl::flat_hash_set<EndpointKey> endpoints;
  for (const EdgeRecord& r : out) {
    const std::optional<InternedKey> st = g.backend.node_type_of(r.source);
    const std::optional<InternedKey> tt = g.backend.node_type_of(r.target);
    if (st && tt) endpoints.insert(EndpointKey{r.key, st->as_u64(), tt->as_u64()});
  }
  edges = EdgeBuffer{};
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
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Complete;
  e.phase = "phase2";
  e.elapsed_s = elapsed;
  e.figures = {{"edges_created", stats.edges}, {"edges_skipped", stats.edges_skipped}};
  report(options, e);
}

// ---- the build directory ----

// The scratch directory of one load: the graph's spill directory when one is set (it must be a
// directory of this user, not a link), else a private directory made for this load alone,
// removed when the load ends.
class BuildDir {
 public:
  explicit BuildDir(const DirGraph& g) {
    try {
      if (g.spill_dir) {
        path_ = g.spill_dir->string();
        std::error_code ec;
        std::filesystem::create_directories(path_, ec);
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0)
          fail(fmt::format("Failed to create label spill directory: {}", std::strerror(errno)));
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
          fail(fmt::format("Failed to create label spill directory: {} is not a directory of "
                           "this user",
                           path_));
      } else {
        path_ = spill_dirs::create_portable_dir(spill_dirs::kBuildPrefix);
        owned_ = true;
      }
    } catch (const EngineError& e) {
      fail(fmt::format("Failed to create label spill directory: {}", e.message()));
    }
  }
  ~BuildDir() {
    if (!owned_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;

  std::string child(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  bool owned_ = false;
};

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
  switch (g.backend.innermost().kind()) {
    case GraphBackend::Kind::Mapped:
      fail("load_ntriples cannot load into a mapped graph yet: load into an in-memory graph");
    case GraphBackend::Kind::Disk:
      fail("load_ntriples cannot load into a disk graph yet: load into an in-memory graph");
    default:
      break;
  }
  // Renames rewrite node records in place, which a fork would first have to copy anyway.
  g.backend.flatten_fork();

  std::unique_ptr<ByteSource> input;
  try {
    input = decompressing_source(compression_for_path(path), open_file_source(path));
  } catch (const ByteSourceError& e) {
    if (e.kind() == ByteSourceError::Kind::NoStreamHeader)
      fail(fmt::format("Cannot open {}: {}: {}", path, path, e.what()));
    fail(fmt::format("Cannot open {}: {}", path, e.what()));
  }
  ReaderThread reader(std::move(input));

  NTriplesLoadStats stats;
  std::optional<BuildDir> build_dir;
  std::optional<LabelJournalWriter> journal;
  if (options.spill_labels) {
    build_dir.emplace(g);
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
  NodeIds ids;
  ids.add_existing(g);
  Phase1 ctx{g, options, stats, edges, journal, types, ids, {}, any_stamped_type(g), {}};
  stream_phase1(reader, start, path, ctx);

  const std::vector<std::pair<std::string, std::string>> renames =
      resolve_type_labels(g, options.spill_labels, journal);
  fold_types(types, renames);

  {
    const double elapsed = seconds_since(start);
    std::uint64_t columns = 0;
    for (const auto& [name, acc] : types) columns += acc.keys.size();
    if (options.verbose)
      log_line(fmt::format("[Phase 1] Complete: {} entities, {} types ({} columns), {} edges buffered in {}",
                           compact_count(stats.entities), compact_count(types.size()),
                           compact_count(columns), compact_count(edges.size()),
                           format_elapsed(elapsed)));
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::Complete;
    e.phase = "phase1";
    e.elapsed_s = elapsed;
    e.figures = {{"entities", stats.entities},
                 {"edges_buffered", edges.size()},
                 {"types", types.size()},
                 {"columns", columns},
                 {"triples_scanned", stats.triples_scanned}};
    report(options, e);
  }

  finish_types(g, types);
  create_edges(g, options, stats, edges, ids);

  stats.seconds = seconds_since(start);
  if (options.verbose) log_line(fmt::format("[Build] Total elapsed: {}", format_elapsed(stats.seconds)));
  return stats;
}

}  // namespace tovlex::ntriples
