// Client roots: the directories an MCP client advertises (roots/list) and the workspace that
// may adopt one of them as its active root.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace tovlex::quillet {

// Who chose the workspace's active root. Client roots are a fallback: they are asked for only
// while nobody chose, and never replace a root the operator set.
enum class RootOrigin : unsigned char {
  None,      // no root chosen yet
  Client,    // adopted from the MCP client's roots
  Operator,  // given by the operator, at opening or by a root switch
};

// A report text on success, an error text on failure.
struct RootResult {
  bool ok = false;
  std::string text;
};

// What the client-roots step needs of the served workspace. A local workspace implements it.
class ClientRootWorkspace {
 public:
  virtual ~ClientRootWorkspace() = default;
  // The adoption switch: whether client roots may become the active root at all.
  virtual bool adopts_client_roots() const = 0;
  // Read under the workspace's own lock, which is released before this returns.
  virtual RootOrigin root_origin() const = 0;
  // Tries to make `directory` the active root on behalf of the client.
  virtual RootResult adopt_client_root(const std::string& directory) = 0;
};

// The local path a root URI names: a "file" URI (scheme in any letter case) with an empty or
// "localhost" host, its fragment and query dropped and its percent-escapes decoded, which must
// give an absolute UTF-8 path. Otherwise the error text says what is wrong.
RootResult root_uri_to_path(std::string_view uri);

}  // namespace tovlex::quillet
