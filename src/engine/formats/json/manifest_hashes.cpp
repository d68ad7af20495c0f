#include "engine/formats/json/manifest_hashes.h"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "engine/formats/json/json_reader.h"
#include "engine/util/error.h"

namespace tovlex {

std::vector<std::pair<std::string, std::string>> manifest_file_hashes(std::string_view files_json) {
  std::map<std::string, std::optional<std::string>> members;
  {
    JsonReader r(files_json);
    if (r.peek() != '{') r.fail_invalid_type("a map");
    r.open('{');
    bool first = true;
    std::string key;
    while (r.next_key(first, key)) {
      std::optional<std::string> hash;
      if (r.peek() == '"') {
        hash = r.read_string_token();
      } else {
        r.skip_value();
      }
      members.insert_or_assign(key, std::move(hash));
    }
    r.finish();
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(members.size());
  for (auto& [path, hash] : members) {
    if (!hash) throw EngineError::invalid_argument(fmt::format("`files.{}` is not a hash string", path));
    out.emplace_back(path, std::move(*hash));
  }
  return out;
}

}  // namespace tovlex
