// How the failure of a query run becomes the error its caller sees.
//
// Inside the pipeline every failure is a plain message. Once the run has failed, the execute
// entry decides by the limits rather than by the text: a set cancel flag means the run was
// stopped on purpose (whatever stopped it first); a work budget or the row ceiling that failed is
// that limit's error, as it was met before the deadline was seen to pass; otherwise a passed
// deadline means it ran out of time, and anything else is an execution error carrying the
// message.
#pragma once

#include <string>

#include "engine/util/deadline.h"
#include "engine/util/error.h"

namespace tovlex::session {

// Cancelled when the flag is set (the message is dropped); else CypherExecution for the text of a
// work budget, the row ceiling or a count overflow; else, when the deadline has passed,
// CypherTimeout with the message, the milliseconds from the start to now and from the start to
// the deadline; else CypherExecution with the message.
EngineError classify_execution_error(const Deadline& deadline, const CancelFlag* cancel,
                                     std::string message);

}  // namespace tovlex::session
