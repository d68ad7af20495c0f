// Carrying a write-ahead log's capture over to a graph copy that goes on as its owner's graph.
#pragma once

#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

// When `from` is a durable capture wrapper, wraps `to` (unless it is one) and gives it the same
// capture state. A graph copy starts without capture; a copy that replaces its owner's graph
// (a copy-on-write step, an installed transaction) must keep logging, or every write after the
// copy would reach the graph and never the log.
void carry_log_capture(const GraphBackend& from, GraphBackend& to);

// The same for the capture of a change log: when `from` is a capture wrapper, `to` is wrapped
// (unless it is one) and takes its capture state, durable or not.
void carry_change_capture(const GraphBackend& from, GraphBackend& to);

}  // namespace tovlex
