/*
 * Builds repository ids as "IDL:", a path joined by "/", ":" and a version. The path is the root
 * on top of a stack, then the open named scopes, then the name asked for. Files and prefixes push
 * or replace roots, modules lengthen the top root, and leaving a scope undoes both. Calls must
 * therefore nest as the scopes do, starting from reset(), since other methods read the top root
 * unchecked.
 */
#include "repository_ids.hpp"

#include "lexer.hpp"

namespace orrery {

namespace {

// The "::" must match too: "::FooBar" does not end with component "Bar". The size test comes first
// so that the subtractions cannot wrap.
bool ends_with_component(const std::string& text, std::string_view name) {
  return text.size() >= name.size() + 2 &&
         text.compare(text.size() - name.size(), name.size(), name.data(), name.size()) == 0 &&
         text.compare(text.size() - name.size() - 2, 2, "::") == 0;
}

}  // namespace

void RepositoryIds::reset() {
  roots_.clear();
  roots_.push_back({std::string(), std::string()});
  scope_name_.clear();
  type_prefixes_.clear();
}

// The empty root keeps the includer's prefix and modules out of the ids until file_resumes().
void RepositoryIds::file_begins(const std::string& scope) {
  roots_.push_back({std::string(), scope});
}

void RepositoryIds::file_resumes() {
  if (roots_.size() > 1) roots_.pop_back();
}

void RepositoryIds::set_prefix(std::string_view prefix, const std::string& scope) {
  // A second prefix in one scope replaces the first, so leave_scope() has a single entry to pop.
  if (roots_.back().scope == scope) roots_.pop_back();
  roots_.push_back({std::string(prefix), scope});
}

void RepositoryIds::enter_module(std::string_view name) {
  roots_.back().root.append("::", 2).append(name.data(), name.size());
}

void RepositoryIds::enter_named_scope(std::string_view name) {
  scope_name_.append("::", 2).append(name.data(), name.size());
}

void RepositoryIds::leave_scope(const std::string& scope, std::string_view name, bool module,
                                bool named) {
  // Popping comes first: the module's name was added to the root beneath a prefix set inside it.
  if (roots_.size() > 1 && roots_.back().scope == scope) roots_.pop_back();
  if (module) {
    std::string& root = roots_.back().root;
    if (ends_with_component(root, name)) root.resize(root.size() - name.size() - 2);
  } else if (named) {
    if (ends_with_component(scope_name_, name)) {
      scope_name_.resize(scope_name_.size() - name.size() - 2);
    }
  }
}

void RepositoryIds::set_type_prefix(std::string_view scope, std::string_view prefix) {
  type_prefixes_[std::string(scope)].assign(prefix.data(), prefix.size());
}

bool RepositoryIds::apply_type_prefix(const std::string& scope, std::string_view name,
                                      bool module) {
  if (type_prefixes_.empty()) return false;
  auto found = type_prefixes_.find(scope);
  if (found == type_prefixes_.end()) return false;
  parts_.assign(found->second);
  // The new root hides the one enter_module() extends, so it must carry the module's name itself.
  if (module) parts_.append("::", 2).append(name.data(), name.size());
  set_prefix(parts_, scope);
  return true;
}

// The result refers to a buffer that the next call overwrites. Root "omg.org::M", scope "::I" and
// name "op" give "IDL:omg.org/M/I/op:" and the version.
const std::string& RepositoryIds::id_here(std::string_view name) {
  parts_.assign(roots_.back().root);
  parts_.append(scope_name_);
  if (!name.empty()) parts_.append("::", 2).append(name.data(), name.size());
  return id_text(parts_);
}

// Built whole: one Lua string per id, no intermediate pieces for the collector. Each "::"
// becomes "/"; the names between are copied in one piece each.
const std::string& RepositoryIds::id_text(std::string_view parts) {
  if (parts.compare(0, 2, "::") == 0) parts.remove_prefix(2);
  text_.assign("IDL:", 4);
  for (size_t colons; (colons = parts.find("::")) != std::string_view::npos;) {
    text_.append(parts.data(), colons).push_back('/');
    parts.remove_prefix(colons + 2);
  }
  text_.append(parts.data(), parts.size());
  text_.push_back(':');
  text_.append(kPragmaVersion);
  return text_;
}

}  // namespace orrery
