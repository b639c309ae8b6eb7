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
  join_scoped_name(spelled_, scope, id);
  // A simple name's key hashes from its parts; a qualified one is hashed whole.
  const bool simple = id.find(':') == std::string_view::npos;
  const NameKey key = simple
                          ? NameKey(spelled_, name_hash::scoped(scope_bytes, name_hash::bytes(id)))
                          : NameKey(spelled_);
  auto added = names_.insert(key);
  return added.second || !use || names_.key_of(added.first) == spelled_;
}

}  // namespace orrery
