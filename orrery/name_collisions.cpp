#include "name_collisions.hpp"

namespace orrery {

namespace {

void append_upper(std::string& out, std::string_view text) {
  size_t at = out.size();
  out.resize(at + text.size());
  char* dest = &out[at];
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    dest[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

}  // namespace

bool NameCollisions::declare(std::string_view absolute_name) {
  upper_.clear();
  append_upper(upper_, absolute_name);
  return names_.emplace(upper_, std::string(absolute_name)).second;
}

bool NameCollisions::taken(std::string_view absolute_name) {
  upper_.clear();
  append_upper(upper_, absolute_name);
  return names_.count(upper_) != 0;
}

bool NameCollisions::record(std::string_view scope, std::string_view id, bool use) {
  if (id.size() >= 2 && id[0] == ':' && id[1] == ':') id.remove_prefix(2);
  upper_.clear();
  append_upper(upper_, scope);
  upper_.append("::", 2);
  append_upper(upper_, id);
  spelled_.assign(scope.data(), scope.size()).append("::", 2).append(id.data(), id.size());
  // Most uses record a name already there (a type used again in the same scope).
  auto found = names_.find(upper_);
  if (found == names_.end()) {
    names_.emplace(upper_, spelled_);
    return true;
  }
  return !use || found->second == spelled_;
}

}  // namespace orrery
