// What every stage of an N-Triples load shares: the options of one load, its counters, the
// progress events the stages report, and the small formatting helpers of their log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/deadline.h"

namespace tovlex::graph_file {
class KnownGraphFiles;
}

namespace tovlex::ntriples {

// One report of a phase to the progress callback.
struct ProgressEvent {
  enum class Kind : std::uint8_t { Start, Update, Complete };
  Kind kind = Kind::Start;
  std::string phase;
  // Start only.
  std::string label;
  std::string unit;
  std::optional<std::uint64_t> total;
  // Update only.
  std::uint64_t current = 0;
  // Complete only.
  double elapsed_s = 0.0;
  // Update and Complete: named figures, in order.
  std::vector<std::pair<std::string, std::uint64_t>> figures;
};

// The optional progress reporter of a load: given an event, answers true to stop the load.
using LoadProgress = std::function<bool(const ProgressEvent&)>;

// The text a load fails with when its progress reporter or its cancel flag asked it to stop.
inline constexpr std::string_view kCancelledText = "<cancelled>";

struct NTriplesLoadOptions {
  std::optional<std::uint64_t> max_entities;
  std::optional<std::uint64_t> max_triples;
  // Type Q-code -> node type name.
  std::map<std::string, std::string, std::less<>> node_types;
  // Property id (P and digits) -> property name.
  std::map<std::string, std::string, std::less<>> predicate_labels;
  // Property ids whose statements are kept; none keeps all.
  std::optional<std::set<std::string, std::less<>>> predicates;
  // Language tags whose literals are kept; none keeps all.
  std::optional<std::set<std::string, std::less<>>> languages;
  LoadProgress progress;
  // Raised (Ctrl-C) to stop the load: it ends with kCancelledText at its next event, or while
  // it waits for input.
  std::optional<CancelFlag> cancel;
  bool verbose = false;
  // Keeps entity labels in the label journal file and names the types of unmapped P31 codes
  // after those codes until the journal resolves them to labels.
  bool spill_labels = true;
  // The files the loading handle read or wrote. A build on disk is published into the graph's
  // directory only while that holds what the handle last saw there, and is noted there once in.
  graph_file::KnownGraphFiles* known = nullptr;
};

struct NTriplesLoadStats {
  std::uint64_t triples_scanned = 0;
  std::uint64_t entities = 0;
  std::uint64_t edges = 0;
  std::uint64_t edges_skipped = 0;
  double seconds = 0.0;
};

// True while TOVLEX_BUILD_DEBUG is set (to any text, the empty one included); read at each call.
bool build_debug_enabled();

// Elapsed-time text of the loader's lines: "59.9s" below a minute, "5m07s" below an hour,
// "27h03m09s" from there on (whole seconds, truncated).
std::string format_elapsed(double seconds);

// A count as the loader's lines show it: 999, 1.5K, 2.3M.
std::string compact_count(std::uint64_t n);

// Writes "[HH:MM:SS] " (local time) and `text` and a line feed to standard error.
void log_line(std::string_view text);

}  // namespace tovlex::ntriples
