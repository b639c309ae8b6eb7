// Repository ids without Lua: what each id is built from while a parse goes through scopes and
// files, and the id texts. The prefix root holds the prefix in force (#pragma prefix, a
// typeprefix or none) followed by the modules opened since it was set; the scope name holds
// the interfaces, structs, unions and exceptions (in the standard mode also value types, event
// types, components and homes) around the declaration. An included file starts with an empty
// root of its own and the includer's comes back after it.
//
// Names are "::"-joined parts; `scope` arguments are the absolute name of the current scope.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orrery {

class RepositoryIds {
 public:
  void reset();  // one root without prefix; no typeprefixes

  void file_begins(const std::string& scope);
  void file_resumes();
  // #pragma prefix, or a typeprefix taking effect: replaces one set in the same scope.
  void set_prefix(std::string_view prefix, const std::string& scope);

  void enter_module(std::string_view name);
  void enter_named_scope(std::string_view name);
  // Leaving the scope `scope` named `name`: a prefix set inside it ends, and the name leaves
  // the root (a module) or the scope name (a named scope).
  void leave_scope(const std::string& scope, std::string_view name, bool module, bool named);

  // typeprefix: the prefix of the scope with that absolute name.
  void set_type_prefix(std::string_view scope, std::string_view prefix);
  // Opening `scope`: a typeprefix given for it takes effect inside it (for a module, whose own
  // name then follows the prefix). False when it has none.
  bool apply_type_prefix(const std::string& scope, std::string_view name, bool module);

  // The prefix in force and the modules opened since it was set ("::"-joined).
  std::string_view root() const { return roots_.back().root; }

  // The id of a declaration here: `name` follows the root and the scope name unless empty.
  // Both views are good until the next id is asked for.
  std::string_view id_here(std::string_view name);
  // "IDL:" + the parts with "/" between them + ":" + the version (a leading "::" dropped).
  std::string_view id_text(std::string_view parts);

 private:
  struct Root {
    std::string root;
    std::string scope;  // where it was set; a prefix set in a scope ends with it
  };
  std::vector<Root> roots_;
  std::string scope_name_;
  std::unordered_map<std::string, std::string> type_prefixes_;  // scope -> typeprefix
  std::string parts_;                                           // scratch
  // The id text last built, at the front of a buffer that only grows: ids are built for
  // nearly every declaration, and a string resized to each one's length would clear its
  // bytes again every time.
  std::string text_;
};

}  // namespace orrery
