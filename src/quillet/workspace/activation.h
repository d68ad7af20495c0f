// The types through which a workspace activation hands its build to the host: the request, the
// build plan, the prepared build that is committed or dropped, the host's transaction and the
// hooks a workspace runs instead when no transaction is attached.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovlex::quillet {

struct BuildPlan {
  enum class Kind : std::uint8_t {
    Head,  // build the tree as it is on disk
    Revs,  // build the listed revisions
    Skip,  // nothing changed since the published build, which stays
  };
  Kind kind = Kind::Head;
  std::vector<std::string> revs;  // Revs only
};

struct ActivationRequest {
  std::string dir;  // the prepared source
  std::string name;
  BuildPlan plan;
  std::uint64_t number = 0;
};

// A prepared build: committing it consumes it and gives an optional note (or throws Error);
// destroying it uncommitted discards the build. The commit runs while the workspace's
// activation state is write-locked, so it must not call anything of the workspace that reads
// the active repository or root (that would deadlock, or fail the lock-order check).
class PreparedActivation {
 public:
  virtual ~PreparedActivation() = default;
  virtual std::optional<std::string> commit() = 0;
};

// What an activation request is for. An activation makes a source the active one; a refresh
// rebuilds the source that is active and never changes which one is.
struct ActivationTarget {
  bool refresh = false;
  // A refresh: the root the caller saw active when it asked. A local activation: the root to
  // activate.
  std::optional<std::string> root;
};

// Called from several threads at once. Throws Error when the build cannot be prepared.
using ActivationTransaction =
    std::function<std::unique_ptr<PreparedActivation>(const ActivationRequest&)>;

// Hooks, each callable from several threads; the first two throw Error on failure.
using PostActivateHook = std::function<void(const std::string& dir, const std::string& name)>;
using PostActivateRevsHook = std::function<void(const std::string& dir, const std::string& name,
                                                const std::vector<std::string>& revs)>;
using ActivationNoteHook =
    std::function<std::optional<std::string>(const std::string& dir, const std::string& name)>;

}  // namespace tovlex::quillet
