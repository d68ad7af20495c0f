// The warning a vault build gives for a recipe file it could not take over.
#pragma once

#include <string>
#include <string_view>

namespace tovlex::okf {

// "`.tovlex/recipes/{name}` was skipped: {reason}". The name is the path's last component when
// that is a plain name (invalid UTF-8 replaced), else empty; the reason goes in unchanged.
std::string skip_recipe_file(std::string_view path, std::string_view reason);

}  // namespace tovlex::okf
