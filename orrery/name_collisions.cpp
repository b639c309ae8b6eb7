/*
 * Declarations and uses go into one set of names, so each is checked against the spellings stored
 * before it.
 */
#include "name_collisions.hpp"

namespace orrery {

bool NameCollisions::declare(const NameKey& absolute_name) {
  return names_.insert(absolute_name).second;
}

bool NameCollisions::taken(const NameKey& absolute_name) {
  return names_.find(absolute_name) != nullptr;
}

bool NameCollisions::record(std::string_view scope, std::string_view id, bool use) {
  if (id.size() >= 2 && id[0] == ':' && id[1] == ':') id.remove_prefix(2);
  join_scoped_name(spelled_, scope, id);
  auto added = names_.insert(spelled_);
  // Fails only for a use that matches a stored name spelled differently; with `use` false, a
  // repeat passes.
  return added.second || !use || names_.key_of(added.first) == spelled_;
}

}  // namespace orrery
