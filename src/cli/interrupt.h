// Ctrl-C for the command line. While a command or the interactive shell runs, SIGINT only raises
// one process-wide cancel flag, which reads pass to the engine as their cancel flag: a read then
// ends with the engine's cancellation error at its next check, and the command reports that in
// one line instead of the host interpreter raising KeyboardInterrupt once the command returns.
// Writes take no cancel flag (a write runs to its end); the command reads the flag afterwards to
// say what it kept.
#pragma once

#include <signal.h>

#include <exception>
#include <string>

#include "engine/util/deadline.h"

namespace tovlex::cli {

// Set by Ctrl-C while an InterruptHook is alive; cleared when the outermost hook is installed
// and by whoever starts a new unit of work on purpose (the shell, before each statement).
const CancelFlag& command_cancel_flag();

// Owns SIGINT for its lifetime and gives the previous action back afterwards, so a host process
// (Python) gets its own Ctrl-C handling back when the command returns. Hooks nest, on one thread
// or several: the first one alive takes SIGINT and clears the flag, the last one to end gives the
// action back.
class InterruptHook {
 public:
  InterruptHook();
  ~InterruptHook();
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;
};

// For a process that ends with its command (the console script), alive while the command runs:
// the outermost hook's end then leaves SIGINT ignored instead of giving the host's action back,
// and so does this object's own end (for a command that took no hook). A Ctrl-C after the command
// finished, on its way back to the host or while the host ends, so changes nothing of the
// command's outcome; one while the command runs is handled as ever.
class CommandEndsProcess {
 public:
  CommandEndsProcess();
  ~CommandEndsProcess();
  CommandEndsProcess(const CommandEndsProcess&) = delete;
  CommandEndsProcess& operator=(const CommandEndsProcess&) = delete;
};

// A command stopped at Ctrl-C: its one line goes to standard error and the command ends with
// the status of an interrupted program (130).
class CommandInterrupted : public std::exception {
 public:
  explicit CommandInterrupted(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The exit status of a command stopped at Ctrl-C (128 + SIGINT, as shells report it).
inline constexpr int kInterruptedStatus = 128 + SIGINT;

}  // namespace tovlex::cli
