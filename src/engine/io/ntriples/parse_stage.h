// The second stage of an N-Triples load: the parse workers between the reader and phase 1,
// which validate and parse each batch and hand the batches back in input order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/io/ntriples/load_events.h"
#include "engine/io/ntriples/loader.h"
#include "engine/io/ntriples/read_stage.h"
#include "engine/util/thread_start.h"
#include "engine/util/utf8.h"

namespace tovlex::ntriples::load_stages {

// ---- the parse workers ----

// One accepted line as a parse worker leaves it for phase 1. Slices point into the batch's bytes.
struct ParsedLine {
  enum class State : std::uint8_t { Skip, Triple, BadUtf8 };
  State state = State::Skip;
  PredicateKind predicate = PredicateKind::Other;
  ObjectTerm::Kind object = ObjectTerm::Kind::Other;
  // Whether the statement gives the entity anything under the filters.
  bool kept : 1 = false;
  // Whether the subject is that of the batch's previous Triple line. Phase 1 then knows the
  // line belongs to the entity in hand without reading the subject's bytes, which the worker
  // touched last and the loader's thread would fetch from another core's cache for every line.
  bool same_subject : 1 = false;
  // Direct: whether the property is P31, whose first target gives the entity its type.
  bool instance_of : 1 = false;
  // Direct: whether the name was met in an entity before this one (SeenNames), so that the
  // writer, which writes the entities in input order, has checked it against the interner.
  bool name_seen : 1 = false;
  // Whether the subject's and the target's ids are Q-numbers (the subject's is read on a line
  // that does not continue the previous line's subject).
  bool subject_numbered : 1 = false;
  bool target_numbered : 1 = false;
  // Slices of the line: the subject's item id, the property id, the target item id.
  std::uint16_t subject_len = 0, property_len = 0, entity_len = 0;
  std::uint32_t subject_at = 0, property_at = 0, entity_at = 0;
  std::uint32_t subject_number = 0, target_number = 0;
  // Direct: the interned key of the property's name (its predicate label, if it has one).
  std::uint64_t name_key = 0;
  // A literal's value: a direct property's (typed) value, or the label or description text.
  Value value;
};

static_assert(sizeof(ParsedLine) <= 64);

struct ParsedBatch {
  EntityLineBatch raw;
  std::vector<ParsedLine> lines;
  // The invalid-UTF-8 description of the first line in state BadUtf8.
  std::string bad_utf8;
  // A failure of the reader, which ends phase 1 once the batches before it are done.
  std::optional<LoadFailure> error;
};

// The names of direct properties one parse worker has met in entities before the batch in
// hand. A name met again needs no check against the interner by the writer: the writer writes
// the entities in input order, so it interned (and checked) the name with an earlier entity.
// Only names of entities that end within a batch are remembered, once the batch is parsed: the
// batch's last entity may go on in the next batch, and the writer interns an entity's edge
// names before its property names, not in line order.
class SeenNames {
 public:
  bool seen(std::uint64_t key, std::string_view name) const {
    auto it = names_.find(key);
    return it != names_.end() && it->second == name;
  }
  // Forgets the names met in a batch whose parse did not end.
  void begin_batch() noexcept { fresh_.clear(); }
  // A name not seen before, met in the batch's entity number `entity`.
  void met(std::uint64_t key, std::string_view name, std::uint32_t entity) {
    if (!names_.contains(key)) fresh_.push_back({key, name, entity});
  }
  // The batch is parsed, its last entity being number `last`; the names of the batch (slices of
  // its bytes) are copied before it goes on.
  void commit(std::uint32_t last) {
    for (const Fresh& f : fresh_)
      if (f.entity < last) names_.try_emplace(f.key, f.name);
    fresh_.clear();
  }

 private:
  struct Fresh {
    std::uint64_t key;
    std::string_view name;
    std::uint32_t entity;
  };
  absl::flat_hash_map<std::uint64_t, std::string> names_;
  std::vector<Fresh> fresh_;
};

// The name a direct property is written under: its predicate label, else its id.
std::string_view name_of_property(const NTriplesLoadOptions& options, std::string_view property);
std::string utf8_error_text(const Utf8Error& err);
// The parse of one batch: validation, the line grammar and the filters.
void parse_batch(ParsedBatch& out, const NTriplesLoadOptions& options, SeenNames& names);
// Where the first accepted line that a parse worker refuses stands in the input at `path`: its
// 1-based line and the column of its first bad byte; nothing when it cannot be found.
std::optional<std::pair<std::uint64_t, std::uint64_t>> locate_refused_line(
    const std::string& path);

// Parse workers between the reader and phase 1: each takes the next batch from the reader's
// channel, parses it, and hands it on; phase 1 takes them back in input order. At most a few
// parsed batches wait, so memory stays bounded when phase 1 is the slower side.
class ParseStage {
 public:
  ParseStage(LineChannel& in, const NTriplesLoadOptions& options, int workers)
      : in_(in), options_(options), threads_([this] { wake(); }) {
    for (int i = 0; i < workers; ++i) threads_.start("an N-Triples parse worker", [this] { work(); });
  }
  ~ParseStage() { stop(); }
  ParseStage(const ParseStage&) = delete;
  ParseStage& operator=(const ParseStage&) = delete;

  // The next batch in input order; none after the last. While it waits for input the cancel
  // flag is looked at every few milliseconds: a raised one ends the load.
  std::optional<ParsedBatch> next() {
    std::unique_lock lock(mu_);
    const auto ready = [&] {
      return out_of_memory_ || done_.contains(next_out_) || (end_ && next_out_ >= *end_);
    };
    while (!cv_.wait_for(lock, kCancelPoll, ready)) {
      if (cancel_raised(options_)) {
        lock.unlock();
        fail(std::string(kCancelledText));
      }
    }
    if (out_of_memory_) {
      lock.unlock();
      fail(reader_out_of_memory());
    }
    auto it = done_.find(next_out_);
    if (it == done_.end()) return std::nullopt;
    ParsedBatch b = std::move(it->second);
    done_.erase(it);
    ++next_out_;
    cv_.notify_all();
    return b;
  }
  // The batch's buffers go back to be refilled. Its parsed lines are cleared by the worker that
  // reuses them: their values were made on the workers, and freeing them there keeps the
  // loader's thread, the pipeline's slowest stage, free of that work.
  void give_back(ParsedBatch&& b) {
    in_.recycle(std::move(b.raw));
    std::lock_guard lock(mu_);
    if (free_lines_.size() < kAhead + 2) free_lines_.push_back(std::move(b.lines));
  }
  void stop() { threads_.stop(); }

 private:
  static constexpr std::uint64_t kAhead = 3;
  static constexpr std::chrono::milliseconds kCancelPoll{50};

  // Makes every worker come to its end: none waits for room or for input any more.
  void wake() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      done_.clear();
      cv_.notify_all();
    }
    in_.drop_receiver();
  }

  void work() {
    SeenNames names;
    for (;;) {
      std::optional<ReaderMessage> msg;
      std::uint64_t seq = 0;
      {
        std::lock_guard order(recv_mu_);
        msg = in_.recv();
        seq = next_in_++;
      }
      if (!msg) {
        std::lock_guard lock(mu_);
        if (!end_ || seq < *end_) end_ = seq;
        cv_.notify_all();
        return;
      }
      ParsedBatch b;
      {
        std::lock_guard lock(mu_);
        if (!free_lines_.empty()) {
          b.lines = std::move(free_lines_.back());
          free_lines_.pop_back();
        }
      }
      b.raw = std::move(msg->batch);
      b.error = std::move(msg->error);
      try {
        if (!b.error) parse_batch(b, options_, names);
      } catch (const std::bad_alloc&) {
        b.lines.clear();
        b.error = reader_out_of_memory();
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || seq < next_out_ + kAhead; });
      if (stopping_) return;
      // A batch that cannot be handed on ends the load; the failure must not leave the worker.
      try {
        done_.emplace(seq, std::move(b));
      } catch (const std::bad_alloc&) {
        out_of_memory_ = true;
      }
      cv_.notify_all();
    }
  }

  LineChannel& in_;
  const NTriplesLoadOptions& options_;
  std::mutex recv_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_in_ = 0;
  std::uint64_t next_out_ = 0;
  std::optional<std::uint64_t> end_;
  std::map<std::uint64_t, ParsedBatch> done_;
  std::vector<std::vector<ParsedLine>> free_lines_;
  bool stopping_ = false;
  // A worker could not hand a parsed batch on.
  bool out_of_memory_ = false;
  // Last: the workers are woken and joined before the state they use goes.
  ThreadGroup threads_;
};

}  // namespace tovlex::ntriples::load_stages
