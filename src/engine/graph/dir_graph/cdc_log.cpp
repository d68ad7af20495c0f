/*
 * Numbers a graph's change events, retains the newest up to a capacity, and converts between log
 * positions and the text cursors that consumers hold. Publishing assigns sequence numbers and
 * evicts from the front; the status derived from the same ring gives the readable range. Parsing
 * checks a cursor against such a status, so the verdict holds for the moment the status was taken.
 * One mutex guards the ring, counters and settings of each log, while epochs come from a
 * process-wide atomic counter.
 */
#include "engine/graph/dir_graph/cdc_log.h"

#include <atomic>

#include <fmt/format.h>

namespace tovlex::cdc {

namespace {

std::atomic<std::uint64_t> g_cdc_epoch_counter{1};

// One 16-byte part of a cursor as a base-16 number: hexadecimal digits in either case, an
// optional leading '+'. Blanks, a '-' sign and a "0x" prefix are not part of any cursor this log
// hands out, so they are refused rather than read leniently.
std::optional<std::uint64_t> cdc_cursor_part(std::string_view part) {
  // The length is tested before the sign is dropped, so a part with '+' carries 15 digits. At most
  // 16 digits of four bits fit 64 bits exactly, so the shift below cannot lose any.
  if (part.size() != 16) return std::nullopt;
  if (part.front() == '+') part.remove_prefix(1);
  std::uint64_t v = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    v = (v << 4) | digit;
  }
  return v;
}

// Explains a cursor from another epoch. Only a hand-off record of that same epoch allows the
// missed changes to be counted; otherwise the message just advises a resync.
std::string cdc_epoch_message(std::uint64_t cursor_epoch, std::uint64_t seq,
                              const CdcStatus& status, const std::optional<CdcHandoff>& handoff) {
  const std::string head = fmt::format(
      "db.cdc.query: this cursor belongs to change-stream epoch {}, and this graph is serving "
      "epoch {}. The log is in-process runtime state, so a new epoch means a different log: "
      "capture was restarted, the graph was loaded from a file, or this is an independent copy.",
      cursor_epoch, status.epoch);
  if (handoff && handoff->epoch == cursor_epoch) {
    const std::uint64_t last = handoff->last_seq;
    std::string detail;
    // With seq 7 and last 10, changes 8 to 10 were missed, giving 3. A seq beyond last matches
    // neither branch and leaves the detail empty, which also keeps the unsigned subtraction from
    // wrapping.
    if (seq < last) {
      const std::uint64_t missed = last - seq;
      detail = fmt::format(
          " You had consumed up to change {}, so {} {} published before the save were never "
          "delivered — and are not recoverable, because the log is not persisted.",
          seq, missed, missed == 1 ? "change" : "changes");
    } else if (seq == last) {
      detail = " You were caught up at that point, so nothing published before the save was missed.";
    }
    return fmt::format(
        "{} That epoch ended at change {}, recorded when this graph was last saved.{} Resync with "
        "db.cdc.earliest() to read what this log holds, or db.cdc.current() to take only what "
        "happens next.",
        head, last, detail);
  }
  return head + " Resync with db.cdc.earliest() — the changes the old cursor addressed are not in "
                "this log.";
}

}  // namespace

std::string_view enrichment_name(EnrichmentMode mode) noexcept {
  return mode == EnrichmentMode::Full ? "full" : "off";
}

std::string_view operation_name(ChangeOperation op) noexcept {
  switch (op) {
    case ChangeOperation::Create: return "create";
    case ChangeOperation::Update: return "update";
    case ChangeOperation::Delete: return "delete";
  }
  return "update";
}

std::uint64_t take_cdc_epoch() noexcept {
  // Relaxed order is enough: callers need distinct numbers, and no other data is handed over
  // through the counter.
  return g_cdc_epoch_counter.fetch_add(1, std::memory_order_relaxed);
}

// A capacity of 0 becomes 1, so the newest event is always retained.
CdcLog::CdcLog(std::uint64_t capacity, EnrichmentMode enrichment)
    : epoch_(take_cdc_epoch()), capacity_(capacity == 0 ? 1 : capacity), enrichment_(enrichment) {}

// The constructor draws a fresh epoch that is then overwritten, so each clone skips one number in
// the process counter. Holding the source's lock keeps the copied ring and next number in step.
std::shared_ptr<CdcLog> CdcLog::clone() const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto out = std::shared_ptr<CdcLog>(new CdcLog(capacity_, enrichment_));
  out->epoch_ = epoch_;
  out->next_seq_ = next_seq_;
  out->ring_ = ring_;
  return out;
}

// The caller must hold the mutex. An empty ring reports earliest as current + 1: a new log gives
// earliest 1 and current 0.
CdcStatus CdcLog::status_locked() const {
  CdcStatus s;
  s.epoch = epoch_;
  s.capacity = capacity_;
  s.buffered = ring_.size();
  s.earliest = ring_.empty() ? next_seq_ : ring_.front().seq;
  s.current = next_seq_ - 1;
  s.enrichment = enrichment_;
  return s;
}

CdcStatus CdcLog::status() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return status_locked();
}

EnrichmentMode CdcLog::enrichment() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return enrichment_;
}

CdcStatus CdcLog::reconfigure(std::uint64_t capacity, EnrichmentMode enrichment) {
  std::lock_guard<std::mutex> hold(mutex_);
  capacity_ = capacity == 0 ? 1 : capacity;
  enrichment_ = enrichment;
  while (ring_.size() > capacity_) ring_.pop_front();
  return status_locked();
}

// The whole batch is numbered under one lock, so its sequence numbers are consecutive. A batch
// larger than the capacity leaves only its tail: five events into a new log of capacity 3 leave 3,
// 4 and 5.
void CdcLog::publish(std::vector<ChangeEvent> events) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (ChangeEvent& event : events) {
    event.seq = next_seq_++;
    ring_.push_back(std::move(event));
    while (ring_.size() > capacity_) ring_.pop_front();
  }
}

std::string format_cdc_cursor(std::uint64_t epoch, std::uint64_t seq) {
  return fmt::format("cdc:{:016x}:{:016x}", epoch, seq);
}

// Exactly one of seq and error is filled in. A cursor names the last change already consumed, so
// reading resumes at the one after it.
CursorParse parse_cdc_cursor(std::string_view text, const CdcStatus& status,
                             const std::optional<CdcHandoff>& handoff) {
  CursorParse out;
  const auto not_a_cursor = [&] {
    out.error = fmt::format(
        "db.cdc.query: '{}' is not a change-stream cursor. A cursor is the opaque string "
        "db.cdc.current() or db.cdc.earliest() returns — pass one of those back unmodified rather "
        "than building one.",
        text);
    return out;
  };
  if (text.size() <= 3 || !text.starts_with("cdc:")) return not_a_cursor();
  const std::string_view rest = text.substr(4);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return not_a_cursor();
  const std::optional<std::uint64_t> epoch = cdc_cursor_part(rest.substr(0, colon));
  const std::optional<std::uint64_t> seq = cdc_cursor_part(rest.substr(colon + 1));
  if (!epoch || !seq) return not_a_cursor();
  // The epoch is compared first because sequence numbers from different logs have no common
  // meaning.
  if (*epoch != status.epoch) {
    out.error = cdc_epoch_message(*epoch, *seq, status, handoff);
    return out;
  }
  if (*seq > status.current) {
    out.error = fmt::format(
        "db.cdc.query: this cursor addresses change {}, and this log has published only up to "
        "change {}. A cursor is the opaque string db.cdc.current() or db.cdc.earliest() returns, "
        "and neither can name a change that does not exist — so this one was built, edited, or "
        "carried over from somewhere else. Pass back a cursor this log gave you.",
        *seq, status.current);
    return out;
  }
  // With 3 to 5 retained, cursor 2 is accepted since change 3 is still there, while cursor 1 needs
  // change 2 and is refused. The maximum value is kept as is, since adding one would wrap to 0.
  const std::uint64_t next = *seq == UINT64_MAX ? *seq : *seq + 1;
  if (next < status.earliest) {
    out.error = fmt::format(
        "db.cdc.query: this cursor is too old — it asks for change {} but the oldest change "
        "still retained is {}. The log is a bounded ring, so a consumer that falls further behind "
        "than its capacity loses the gap for good. Resync with db.cdc.earliest() and accept the "
        "gap, or raise the retention with CALL db.cdc.enable({{capacity: <larger>}}).",
        next, status.earliest);
    return out;
  }
  out.seq = *seq;
  return out;
}

}  // namespace tovlex::cdc
