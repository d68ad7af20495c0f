/*
 * Builds the fixed XML guide to installing, running, configuring and registering the server, and
 * hands out a view of it. Nearly all of the text is one raw string literal that begins in the
 * middle of the root element's opening tag, so it is not well-formed until the function puts the
 * element name and version in front. No graph or option goes in, which is why one stored copy can
 * serve every call. The body is not passed through an escaping function, so text added outside the
 * CDATA sections must already be written with XML entities.
 */
#include "engine/introspection/describe_mcp_quickstart.h"

#include <string>

#include "engine/util/library_constants.h"

namespace tovlex::introspection {

namespace {

// The YAML and JSON examples stand in CDATA so that they read as written.
constexpr std::string_view kQuickstartBody = R"XML(">
  <install>
    <python>pip install tovlex</python>
    <server>Ships inside tovlex: the tovlex-mcp-server command (also tovlex mcp), nothing more to install</server>
  </install>
  <bundled_cli desc="Serve one graph file with the bundled tools, no code needed">
    <command>tovlex-mcp-server --graph /absolute/path/to/graph.tvx</command>
    <bundled_tools>
      <tool name="graph_overview">Schema introspection with three-tier progressive disclosure; wraps describe() (types, connections, cypher topics).</tool>
      <tool name="cypher_query">Run any Cypher query; up to 15 rows are returned inline; add FORMAT CSV for a full export served over a local HTTP endpoint.</tool>
      <tool name="ping">Liveness probe.</tool>
    </bundled_tools>
    <flags>
      <flag name="--mcp-config FILE">Read the manifest from FILE instead of the one found next to the graph.</flag>
      <flag name="--writable">Allow Cypher mutations; the graph is served read-only otherwise.</flag>
      <flag name="--selftest">Start, check that the graph loads and the tools answer, and exit.</flag>
    </flags>
  </bundled_cli>
  <manifest desc="Optional YAML manifest that extends the server without code">
    <discovery>A file named &lt;graph_basename&gt;_mcp.yaml next to the graph is found automatically; otherwise pass --mcp-config FILE.</discovery>
    <source_root>
      <yaml><![CDATA[source_root: /absolute/path/to/repo
# or several:
source_roots:
  - /absolute/path/to/repo
  - /absolute/path/to/vendor]]></yaml>
      <effect>Registers the tools read_source, grep and list_source, sandboxed to the listed roots.</effect>
    </source_root>
    <cypher_tools>
      <yaml><![CDATA[tools:
  - name: wells_in_field
    description: Wells that belong to a field
    parameters:
      type: object
      properties:
        field: {type: string}
      required: [field]
    cypher: MATCH (w:Well)-[:BELONGS_TO]->(f:Field {name: $field}) RETURN w.name]]></yaml>
      <effect>Each entry becomes a tool whose input schema is its parameters object; argument values are bound to the query parameters by name without further validation; output is capped at 15 rows.</effect>
    </cypher_tools>
    <embedder>
      <yaml><![CDATA[trust:
  allow_embedder: true
extensions:
  embedder:
    library: sentence-transformers
    model: all-MiniLM-L6-v2]]></yaml>
      <trust_gate>No embedding model is built unless the manifest sets trust.allow_embedder: true. The named Python library is not bundled: install it separately into the server's environment.</trust_gate>
    </embedder>
  </manifest>
  <register_with_claude>
    <claude_desktop>
      <file>claude_desktop_config.json (macOS: ~/Library/Application Support/Claude/; Windows: %APPDATA%\Claude\)</file>
      <config><![CDATA[{
  "mcpServers": {
    "my-graph": {
      "command": "tovlex-mcp-server",
      "args": ["--graph", "/absolute/path/to/graph.tvx"]
    }
  }
}]]></config>
    </claude_desktop>
    <claude_code>
      <file>.mcp.json in the project directory</file>
      <config><![CDATA[{
  "mcpServers": {
    "my-graph": {
      "command": "tovlex-mcp-server",
      "args": ["--graph", "/absolute/path/to/graph.tvx"]
    }
  }
}]]></config>
    </claude_code>
    <note>Restart the client after editing its configuration. Prefer an absolute path to the tovlex-mcp-server command: clients often start servers without your shell's PATH.</note>
  </register_with_claude>
  <forking desc="When the manifest is not enough">When the manifest cannot express what you need (replacing the built-in tools, another transport, conditional tools), build a downstream server program of your own on the same tool framework and register it instead.</forking>
</mcp_quickstart>
)XML";

}  // namespace

// The version attribute is the module version, taken from the one constant so the two agree.
std::string_view mcp_quickstart_text() {
  // Built on the first call and kept as a function-local static, whose initialization C++
  // guarantees to run once even when several threads call at the same time. The literal's first
  // two characters close the version attribute and the opening tag, so this prefix must end right
  // after the version, with no quote of its own. The version goes in unescaped and must hold no
  // character that is special in an attribute. The parts are joined by plain concatenation, not by
  // a format call, so the braces in the YAML and JSON examples need no doubling.
  static const std::string text =
      "<mcp_quickstart version=\"" + std::string(kLibraryVersion) + std::string(kQuickstartBody);
  // The result is a view into the static string, so it stays valid after the return and callers
  // need not copy it. A local string without static would leave the view dangling.
  return text;
}

}  // namespace tovlex::introspection
