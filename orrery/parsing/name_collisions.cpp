#include "name_collisions.hpp"

#include <cstdint>

namespace orrery {

bool NameCollisions::declare(const NameKey& absolute_name) {
  return names_.insert(absolute_name).second;
}

bool NameCollisions::taken(const NameKey& absolute_name) {
  return names_.find(absolute_name) != nullptr;
}

bool NameCollisions::record(std::string_view scope, uint32_t scope_bytes, std::string_view id,
                            bool use) {
  if (id.size() >= 2 && id[0] == ':' && id[1] == ':') id.remove_prefix(2);
  if (id.find(':') == std::string_view::npos) {
    // A simple name, the usual case: its key goes into the table from its parts, and only a
    // use that finds the name there is compared with the spelling it has.
    auto added = names_.insert(ScopedKey(scope, id, scope_bytes, name_hash::bytes(id)));
    if (added.second || !use) return true;
    const std::string_view stored = names_.key_of(added.first);
    return stored.size() == scope.size() + 2 + id.size() &&
           stored.compare(0, scope.size(), scope) == 0 &&
           stored.compare(scope.size() + 2, id.size(), id) == 0;
  }
  join_scoped_name(spelled_, scope, id);
  // A qualified name is hashed whole.
  auto added = names_.insert(NameKey(spelled_));
  return added.second || !use || names_.key_of(added.first) == spelled_;
}

}  // namespace orrery
