/*
 * Routes each thread's notes through a thread-local log and type that nested scopes swap in and
 * restore, with a mutex guarding entries when threads share a log.
 */
#include "engine/graph/storage/mended_text_log.h"

#include <utility>

namespace tovlex {

namespace {
thread_local MendedTextLog* t_log = nullptr;
thread_local std::string t_type;
}  // namespace

MendedTextLog::Scope::Scope(MendedTextLog* log, std::string type)
    : outer_log_(t_log), outer_type_(std::exchange(t_type, std::move(type))) {
  // A null log silences notes even inside an outer scope that has one.
  t_log = log;
}

MendedTextLog::Scope::~Scope() {
  t_log = outer_log_;
  t_type = std::move(outer_type_);
}

MendedTextLog* MendedTextLog::current() noexcept { return t_log; }

std::string MendedTextLog::current_type() { return t_type; }

void MendedTextLog::note(std::string_view column, std::vector<std::uint32_t> rows) {
  if (t_log == nullptr || rows.empty()) return;
  std::lock_guard lock(t_log->mu_);
  t_log->entries_.push_back({t_type, std::string(column), std::move(rows)});
}

std::vector<MendedTextLog::Entry> MendedTextLog::take() {
  std::lock_guard lock(mu_);
  // Emptying the list under the lock puts a concurrent note in this take or a later one, never
  // both.
  return std::exchange(entries_, {});
}

}  // namespace tovlex
