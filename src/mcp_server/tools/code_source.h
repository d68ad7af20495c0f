// `read_code_source`: an entity of a code graph read by its qualified name, and the tips that
// tell an agent on a code graph about it (after Cypher results that carry qualified names, and
// after grep calls that look for definitions).
//
// Every failure of the tool is an ordinary text answer: agents read it and adjust the call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/tools/code_tools.h"
#include "quillet/server/builtin_tools.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kCodeSourceTip =
    "Tip: `read_code_source(qualified_name=\xE2\x80\xA6)` pulls a matched symbol's source body.";
inline constexpr std::string_view kEmptyGrepTip =
    "No grep matches \xE2\x80\x94 but the active code graph indexes the layout, so a wrong glob "
    "won't hide results there. Try `graph_overview()` then `cypher_query`.";
inline constexpr std::string_view kDefinitionSearchTip =
    "Tip: that looks like a definition search. The active code graph resolves definitions and "
    "callers exactly \xE2\x80\x94 e.g. `cypher_query(\"MATCH (f:Function {title:'NAME'}) RETURN "
    "f.file_path, f.line_number\")`, and CALLS edges give callers. Reserve grep for literal text "
    "(log strings, comments, config keys).";

// The text of one `read_code_source` call; `arguments` may be absent or of any JSON type.
std::string read_code_source_text(const std::optional<Json>& arguments,
                                  const ServedGraphAccess& access);

// The tip after a Cypher result: when `text` mentions "qualified_name", the tip goes after a
// blank line and joins `steering`; true when it was added.
bool append_code_source_tip(std::string& text, std::vector<std::string>& steering);

// The framework's result hook on a graph server: a tip after `cypher_query` and `grep` calls on
// a code graph, or nothing.
std::optional<std::string> code_graph_tool_tip(const ServedGraphAccess& access, std::string_view tool,
                                               const Json& arguments, const std::string& text);

// `code_graph_tool_tip` as the framework's result hook, for the source tools' options.
quillet::ResultHook code_graph_result_hook(ServedGraphAccess access);

}  // namespace tovlex::mcp_server
