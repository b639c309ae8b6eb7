/*
 * Keeps a stack of prefix roots and one scope name, and joins them into repository id texts.
 * reset() has to run first, since the scope, prefix and id methods read roots_.back(). Files and
 * prefixes push roots, enter_module() extends the top one, and leave_scope() undoes both when
 * given the same names. id_here() gathers the parts in parts_ and id_text() rewrites them into
 * text_, so the next id overwrites the last.
 */
#include "repository_ids.hpp"

#include <algorithm>
#include <cstring>

#include "lexer.hpp"

namespace orrery {

namespace {

// Needs the "::" as well as the name: "::AB" doesn't end with the component "B".
bool ends_with_component(const std::string& text, std::string_view name) {
  return text.size() >= name.size() + 2 &&
         text.compare(text.size() - name.size(), name.size(), name.data(), name.size()) == 0 &&
         text.compare(text.size() - name.size() - 2, 2, "::") == 0;
}

// The first `length` bytes of `buffer`, made writable; the buffer grows, never shrinks.
char* room(std::string& buffer, size_t length) {
  // At least doubles, so that slowly growing ids rarely reallocate: size 10 asked for 12 becomes
  // 20. Growing can move the bytes, so pointers from an earlier call don't outlive it.
  if (buffer.size() < length) buffer.resize(std::max(length, 2 * buffer.size()));
  return &buffer[0];
}

char* copy(char* out, std::string_view text) {
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

void RepositoryIds::reset() {
  roots_.clear();
  roots_.push_back({std::string(), std::string()});
  scope_name_.clear();
  type_prefixes_.clear();
}

void RepositoryIds::file_begins(const std::string& scope) {
  roots_.push_back({std::string(), scope});
}

void RepositoryIds::file_resumes() {
  if (roots_.size() > 1) roots_.pop_back();
}

void RepositoryIds::set_prefix(std::string_view prefix, const std::string& scope) {
  // Only the top root is compared, so a prefix set in an included file replaces that file's root
  // and leaves the includer's below it.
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
  // The inner root must go first: the module's name was added to the one below. With "::M::N"
  // there, leaving N cuts it to "::M".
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
  if (module) parts_.append("::", 2).append(name.data(), name.size());
  set_prefix(parts_, scope);
  return true;
}

std::string_view RepositoryIds::id_here(std::string_view name) {
  const std::string& root = roots_.back().root;
  const size_t length = root.size() + scope_name_.size() + (name.empty() ? 0 : 2 + name.size());
  char* out = room(parts_, length);
  out = copy(out, root);
  out = copy(out, scope_name_);
  if (!name.empty()) out = copy(copy(out, "::"), name);
  // parts_ may be longer than this id, hence the explicit length.
  return id_text({parts_.data(), length});
}

// Built whole: one Lua string per id, no intermediate pieces for the collector. Each "::"
// becomes "/"; the names between are copied in one piece each.
std::string_view RepositoryIds::id_text(std::string_view parts) {
  if (parts.compare(0, 2, "::") == 0) parts.remove_prefix(2);
  const std::string_view version = kPragmaVersion;
  // Enough for the longest result, as each "::" shrinks to "/": "::M::I" gives "IDL:M/I:" and the
  // version.
  char* const start = room(text_, 4 + parts.size() + 1 + version.size());
  char* out = copy(start, "IDL:");
  const char* at = parts.data();
  const char* const end = at + parts.size();
  while (const auto* colon = static_cast<const char*>(std::memchr(at, ':', end - at))) {
    // A single ':' is kept as part of the text; just a pair becomes '/'.
    const bool pair = colon + 1 < end && colon[1] == ':';
    out = copy(out, {at, static_cast<size_t>(colon - at) + (pair ? 0 : 1)});
    if (pair) *out++ = '/';
    at = colon + (pair ? 2 : 1);
  }
  out = copy(out, {at, static_cast<size_t>(end - at)});
  *out++ = ':';
  out = copy(out, version);
  return {start, static_cast<size_t>(out - start)};
}

}  // namespace orrery
