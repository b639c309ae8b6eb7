// Names: the scopes being declared in, the entries of the symbol table, pending forward
// declarations, collisions of names within a scope, and the repository ids of what is declared
// (their bookkeeping, which needs no Lua, is RepositoryIds). The grammar calls define(),
// dcl_name(), dcl_forward(), goto_father_scope(), get_definition() and the register_* functions;
// the rest serves them.
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

// Gives the declaration at `target` the id at `id`, once: a second, different id is an error.
void Parser::set_repository_id(int target, int entry, Forward* forward, int id) {
  bool* marked = nullptr;
  if (entry >= 0 && !entries_[entry].is_name) {
    marked = &entries_[entry].pragma_id;
  } else if (forward != nullptr) {
    marked = &forward->pragma_id;
  }
  if (marked == nullptr || !lua_istable(L_, target)) return;  // member names carry no id
  if (*marked) {
    get_field(L_, target, field::kRepId);
    bool same = lua_rawequal(L_, -1, id);
    lua_pop(L_, 1);
    if (!same) semantic_error("repository ID ever defined");
    return;
  }
  // After #pragma version, an id must be the one that version gave (a forward declaration's id
  // is not made yet: its version part must be that version).
  push_version_set(target, entry, forward);
  if (!lua_isnil(L_, -1)) {
    if (forward != nullptr) {
      const char* text = lua_tostring(L_, id);
      const char* colon = strrchr(text, ':');
      if (strncmp(text, "IDL:", 4) != 0 || colon == nullptr ||
          strcmp(colon + 1, lua_tostring(L_, -1)) != 0) {
        version_conflict(target,
                         "#pragma ID '%s' for '%s' conflicts with the version %s that "
                         "#pragma version gave it",
                         id, lua_gettop(L_));
      }
    } else {
      get_field(L_, target, field::kRepId);
      if (!lua_rawequal(L_, -1, id)) {
        version_conflict(target,
                         "#pragma ID '%s' for '%s' conflicts with the id '%s' that "
                         "#pragma version gave it",
                         id, lua_gettop(L_));
      }
      lua_pop(L_, 1);
    }
  }
  lua_pop(L_, 1);
  *marked = true;
  lua_pushvalue(L_, id);
  put_field(L_, target, field::kRepId);
}

std::string_view Parser::build_abs_name(const char* base, size_t base_length, int name_index) {
  size_t length = 0;
  const char* name = lua_tolstring(L_, name_index, &length);
  join_scoped_name(key_, {base, base_length}, {name, length});
  return {name, length};
}

// key_ built for the name at `name_index` in the current scope, with its hash taken from the
// parts. Every key declared in a scope that can be a base passes here, so this is where the
// name is noted for the lookups through bases.
NameKey Parser::declared_key(int name_index) {
  const std::string_view name = build_abs_name(abs_name_.data(), abs_name_.size(), name_index);
  const uint32_t name_bytes = name_hash::bytes(name);
  const Scope& scope = current();
  if (!scope.is_root && may_inherit(scope.kind)) base_scope_names_.add(name_bytes);
  return NameKey(key_, name_hash::scoped(scope.bytes_hash, name_bytes));
}

bool Parser::may_inherit(Kind k) {
  return k == Kind::INTERFACE || k == Kind::VALUETYPE || k == Kind::EVENTTYPE ||
         k == Kind::COMPONENT || k == Kind::HOME;
}

bool Parser::named_scope(Kind k) const {
  return is_named_scope(k) || (standard_ && (k == Kind::VALUETYPE || k == Kind::EVENTTYPE ||
                                             k == Kind::COMPONENT || k == Kind::HOME));
}

// The parts of a repository id: module names go into the prefix root, the names of interfaces,
// structs, unions and exceptions into the scope name; other kinds name only themselves.
void Parser::update_global_name(Kind kind, int name_index) {
  size_t length = 0;
  const char* name = lua_tolstring(L_, name_index, &length);
  if (kind == Kind::MODULE) {
    ids_.enter_module({name, length});
  } else if (named_scope(kind)) {
    ids_.enter_named_scope({name, length});
  }
}

// Pushes the id of a declaration of `kind` named at `name_index`, from the parts gathered so
// far.
void Parser::push_repository_id(Kind kind, int name_index) {
  size_t length = 0;
  const char* name = nullptr;
  if (kind != Kind::MODULE && !named_scope(kind)) name = lua_tolstring(L_, name_index, &length);
  const std::string_view id = ids_.id_here({name, length});
  lua_pushlstring(L_, id.data(), id.size());
}

int Parser::define(int name_index, Kind kind, int node_index, const char* modifier) {
  if (standard_ && (kind == Kind::OPERATION || kind == Kind::ATTRIBUTE)) {
    check_not_inherited(name_index);
  }
  // The name is taken at once (an error below ends the parse); its entry follows.
  const NameKey key = declared_key(name_index);  // views key_, left as it is while it serves
  auto taken = namespaces_.insert(key, -1);
  if (!taken.second) {
    const int found_entry = *taken.first;
    const Entry existing = entries_[found_entry];
    if (!existing.is_name && existing.kind == Kind::MODULE && kind == Kind::MODULE) {
      size_t length = 0;
      const char* name = lua_tolstring(L_, name_index, &length);
      ids_.enter_module({name, length});
      abs_name_.swap(key_);
      scopes_.push_back({existing.slot, existing.defs_slot, Kind::MODULE, abs_name_.size(), length,
                         false, key.hash, name_hash::bytes(abs_name_)});
      ids_.apply_type_prefix(abs_name_, {name, length}, true);
      push_slot(existing.slot);
      if (pending_annotations_ != 0) take_annotations(lua_gettop(L_));
      if (found_entry == implicit_corba_) {
        // The implicit module takes the id of its first real opening (a prefix may be set).
        implicit_corba_ = -1;
        if (!existing.pragma_id) {
          push_repository_id(Kind::MODULE, name_index);
          put_field(L_, -2, field::kRepId);
        }
      }
      return existing.slot;
    }
    semantic_errorf(kErrRedefinition, lua_tostring(L_, name_index));
  }

  bool pragma_id = false;
  int version_slot = 0;
  const Forward* forward = forwards_.find(key);
  if (forward != nullptr && forward->kind != kind) {
    // Only a declaration of the forward declaration's own kind completes it.
    lua_pushfstring(L_, "'%s' is declared forward as %s and cannot be defined as %s",
                    lua_tostring(L_, name_index), type_name(forward->kind), type_name(kind));
    semantic_error(lua_tostring(L_, -1));
  }
  if (standard_) {
    if (forward != nullptr)
      check_forward_matches(name_index, kind, *forward, modifier_of(modifier));
    check_scope_name_clash(name_index);
    // Names that differ only in case collide with declarations too (a forward declaration
    // being completed is the same name).
    if (!collisions_.declare(key) && forward == nullptr) semantic_error("collide");
  }
  if (forward != nullptr) {
    push_slot(forward->slot);
    pragma_id = forward->pragma_id;
    version_slot = forward->version_slot;
    forwards_.erase(key);
  } else if (node_index != 0) {
    lua_pushvalue(L_, node_index);
  } else {
    // Structs, exceptions, unions and enums keep their members in the node's own list part.
    lua_createtable(L_, holds_member_list(kind) ? kListRoom : 0, 6);
  }
  int node = lua_gettop(L_);
  int slot = new_slot(node);

  // A TypeCode node given through the callbacks is the caller's own table: its fields are set
  // as Lua code would set them, metamethods included. Every other node here is the parser's.
  const bool callers_node = kind == Kind::TYPECODE && node_index != 0;
  const auto store = callers_node ? lua_settable : lua_rawset;
  push_key(L_, field::kName);
  lua_pushvalue(L_, name_index);
  store(L_, node);
  push_key(L_, field::kNodeType);
  push_kind_name(kind);
  store(L_, node);
  push_key(L_, field::kAbsoluteName);
  lua_pushlstring(L_, key_.data(), key_.size());
  store(L_, node);
  update_global_name(kind, name_index);
  int defs_slot = 0;
  if (accepts_definitions(kind)) {
    // A struct's or exception's definitions (types declared inside it) are nearly always none.
    if (kind == Kind::STRUCT || kind == Kind::EXCEPTION) {
      lua_newtable(L_);
    } else {
      new_list(L_);
    }
    defs_slot = new_slot(-1);
    put_field(L_, node, field::kDefinitions);
  }
  place_node(node, kind);
  if (standard_ && (kind == Kind::OPERATION || kind == Kind::ATTRIBUTE) &&
      may_inherit(current().kind)) {
    note_inheritable(abs_name_, key_, key_.size() - abs_name_.size() - 2);
  }

  int entry = static_cast<int>(entries_.size());
  entries_.push_back({slot, defs_slot, kind, false, pragma_id, 0, version_slot != 0});
  defined_slot_ = slot;
  defined_from_forward_ = forward != nullptr;
  if (defines_scope(kind)) {
    size_t length = 0;
    const char* name = lua_tolstring(L_, name_index, &length);
    *taken.first = entry;
    abs_name_.swap(key_);
    scopes_.push_back({slot, defs_slot, kind, abs_name_.size(), length, false, key.hash,
                       name_hash::bytes(abs_name_)});
    // the scope's own id carries it as well
    ids_.apply_type_prefix(abs_name_, {name, length}, kind == Kind::MODULE);
  } else {
    *taken.first = entry;
  }
  if (kind != Kind::TYPECODE && !pragma_id) {
    push_key(L_, field::kRepId);
    push_repository_id(kind, name_index);
    if (version_slot != 0) {  // #pragma version named the forward declaration
      const char* id = lua_tostring(L_, -1);
      lua_pushlstring(L_, id, static_cast<size_t>(strrchr(id, ':') - id) + 1);
      push_slot(version_slot);
      lua_concat(L_, 2);
      lua_remove(L_, -2);
    }
    store(L_, node);
  }
  if (pending_annotations_ != 0) take_annotations(node);
  return slot;
}

void Parser::place_node(int node, Kind kind) {
  Scope& scope = scopes_.back();
  const char* list_field = nullptr;
  if (is_contained(kind) && !scope.is_root) {
    if (scope.defs_slot == 0) {
      // Only a union lacks the list: an inline struct, union or enum of a member goes there.
      push_slot(scope.slot);
      new_list(L_);
      scope.defs_slot = new_slot(-1);
      put_field(L_, -2, field::kDefinitions);
      lua_pop(L_, 1);
    }
    push_slot(scope.defs_slot);
  } else if (kind == Kind::FACTORY || kind == Kind::FINDER) {
    list_field = kind == Kind::FACTORY ? "initializers" : "finders";
    push_slot(scope.slot);
    lua_getfield(L_, -1, list_field);
    if (!lua_istable(L_, -1)) {
      lua_pop(L_, 1);
      lua_newtable(L_);
      lua_pushvalue(L_, -1);
      lua_setfield(L_, -3, list_field);
    }
    lua_remove(L_, -2);
  } else {
    push_slot(scope.slot);
  }
  append(lua_gettop(L_), node);
  lua_pop(L_, 1);
}

void Parser::dcl_name(int name_index, int target_index, int record_index) {
  if (standard_) check_scope_name_clash(name_index);
  // An error ends the parse: the name may be taken before the checks.
  const NameKey key = declared_key(name_index);
  if (!namespaces_.insert(key, static_cast<int>(entries_.size())).second) {
    semantic_errorf(kErrDeclared, lua_tostring(L_, name_index));
  }
  if (collisions_.taken(key)) semantic_error("collide");
  int slot = new_slot(name_index);
  entries_.push_back({slot, 0, Kind::MODULE, true, false});
  if (record_index != 0) {
    lua_pushvalue(L_, name_index);
    put_field(L_, record_index, field::kName);
    append(target_index, record_index);
  } else {
    append(target_index, name_index);
  }
}

uint8_t Parser::modifier_of(const char* modifier_field) {
  if (modifier_field == nullptr) return kPlain;
  if (strcmp(modifier_field, field::kHeader) == 0) return kLocal;
  return strcmp(modifier_field, field::kAbstract) == 0 ? kAbstract : kPlain;
}

// The standard: a definition completes its forward declaration only as the same kind of
// interface or value type (local, abstract or neither) and under the same prefix.
void Parser::check_forward_matches(int name_index, Kind kind, const Forward& forward,
                                   uint8_t modifier) {
  static const char* const kWords[] = {"", "local ", "abstract "};
  if (forward.modifier != modifier) {
    lua_pushfstring(L_, "'%s' is declared forward as %s%s and cannot be defined as %s%s",
                    lua_tostring(L_, name_index), kWords[forward.modifier], type_name(kind),
                    kWords[modifier], type_name(kind));
    semantic_error(lua_tostring(L_, -1));
  }
  if (forward.root_slot == 0) return;
  push_slot(forward.root_slot);
  size_t length = 0;
  const char* declared = lua_tolstring(L_, -1, &length);
  const std::string_view root = ids_.root();
  if (root.size() == length && (length == 0 || memcmp(root.data(), declared, length) == 0)) {
    lua_pop(L_, 1);
    return;
  }
  // Shown as the ids have them: "p/M" for the prefix p and the module M.
  lua_pushlstring(L_, root.data(), root.size());
  for (int at : {-2, -1}) {
    const char* text = lua_tostring(L_, at);
    if (text[0] == ':' && text[1] == ':') text += 2;
    luaL_gsub(L_, text, "::", "/");
    lua_replace(L_, at - 1);
  }
  lua_pushfstring(L_,
                  "'%s' is declared forward under the prefix '%s' and cannot be defined "
                  "under the prefix '%s'",
                  lua_tostring(L_, name_index), lua_tostring(L_, -2), lua_tostring(L_, -1));
  semantic_error(lua_tostring(L_, -1));
}

void Parser::dcl_forward(int name_index, Kind kind, const char* modifier) {
  const NameKey key = declared_key(name_index);
  if (const int* found = namespaces_.find(key)) {
    const Entry& existing = entries_[*found];
    if (existing.is_name || existing.kind != kind)
      forward_kind_error(name_index, kind, existing.is_name ? nullptr : type_name(existing.kind));
    push_slot(existing.slot);
    return;
  }
  if (const Forward* forward = forwards_.find(key)) {
    if (forward->kind != kind) forward_kind_error(name_index, kind, type_name(forward->kind));
    push_slot(forward->slot);
    return;
  }
  lua_createtable(L_, 0, 3);
  lua_pushvalue(L_, name_index);
  put_field(L_, -2, field::kName);
  push_kind_name(kind);
  put_field(L_, -2, field::kNodeType);
  lua_pushlstring(L_, key_.data(), key_.size());
  put_field(L_, -2, field::kAbsoluteName);
  int slot = new_slot(-1);
  Forward forward{slot, kind, false, modifier_of(modifier), 0};
  struct_forward_seen_ = struct_forward_seen_ || kind == Kind::STRUCT || kind == Kind::UNION;
  if (standard_) {
    const std::string_view root = ids_.root();
    lua_pushlstring(L_, root.data(), root.size());
    forward.root_slot = new_slot(-1);
    lua_pop(L_, 1);
  }
  forwards_.insert(key, forward);
}

// The standard: a scope's name cannot be used again immediately inside it (operations and
// factories excepted: their parameters may bear their name), whatever the case.
void Parser::check_scope_name_clash(int name_index) {
  const Scope& scope = current();
  if (scope.is_root || scope.kind == Kind::OPERATION || scope.kind == Kind::FACTORY ||
      scope.kind == Kind::FINDER) {
    return;
  }
  size_t length = 0;
  const char* name = lua_tolstring(L_, name_index, &length);
  const char* scope_name = abs_name_.data() + abs_name_.size() - scope.name_length;
  if (length != scope.name_length) return;
  for (size_t i = 0; i < length; ++i) {
    char a = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
    char b = scope_name[i] >= 'a' && scope_name[i] <= 'z' ? static_cast<char>(scope_name[i] - 32)
                                                          : scope_name[i];
    if (a != b) return;
  }
  // ROS 2 names members like their message but for case (sensor_msgs/Range holds `range`):
  // the IDL 4 mode refuses only the very name of the scope.
  if (idl4_ && std::memcmp(name, scope_name, length) != 0) return;
  semantic_errorf("'%s' clashes with the name of the scope it is declared in", name);
}

void Parser::forward_kind_error(int name_index, Kind kind, const char* existing) {
  lua_pushfstring(L_, "'%s' is already declared as %s and cannot be declared forward as %s",
                  lua_tostring(L_, name_index), existing != nullptr ? existing : "a member name",
                  type_name(kind));
  semantic_error(lua_tostring(L_, -1));
}

// A base or supported interface must be complete where it is named: a pending forward
// declaration would let a declaration inherit from itself.
void Parser::require_complete(int index) {
  if (last_forward_ == nullptr || !lua_istable(L_, index)) return;
  get_field(L_, index, field::kAbsoluteName);
  lua_pushfstring(L_, "'%s' is only declared forward and cannot be inherited or supported yet",
                  lua_tostring(L_, -1));
  semantic_error(lua_tostring(L_, -1));
}

void Parser::goto_father_scope() {
  const Scope closing = scopes_.back();
  const char* name = abs_name_.data() + abs_name_.size() - closing.name_length;
  ids_.leave_scope(abs_name_, {name, closing.name_length}, closing.kind == Kind::MODULE,
                   named_scope(closing.kind));
  scopes_.pop_back();
  abs_name_.resize(scopes_.back().abs_length);
}

// A base that is the node whose bases are read: it completes a forward declaration (else its
// lookup would not find it), and would be its own base.
void Parser::check_not_self(int node, int base) {
  if (!lua_rawequal(L_, node, base)) return;
  get_field(L_, node, field::kAbsoluteName);
  semantic_errorf("'%s' is only declared forward and cannot be inherited or supported yet",
                  lua_tostring(L_, -1));
}

template <typename Key>
bool Parser::lookup_key(const Key& key) {
  if (const int* found = namespaces_.find(key)) {
    if (entries_[*found].slot == self_slot_) return false;  // not declared for its own bases
    last_entry_ = *found;
    last_forward_ = nullptr;
    push_slot(entries_[*found].slot);
    return true;
  }
  if (Forward* forward = forwards_.find(key)) {
    last_entry_ = -1;
    last_forward_ = forward;
    push_slot(forward->slot);
    return true;
  }
  return false;
}

bool Parser::lookup(const NameKey& key) { return lookup_key(key); }
bool Parser::lookup(const ScopedKey& key) { return lookup_key(key); }

Parser::LookupName Parser::lookup_name(int index) {
  size_t length = 0;
  const char* text = lua_tolstring(L_, index, &length);
  const std::string_view view(text, length);
  return {index, view, name_hash::bytes(view)};
}

Parser::LookupName Parser::token_name() const {
  const std::string_view view = prev_.view();
  return {0, view, name_hash::bytes(view)};
}

const char* Parser::text_of(const LookupName& name) {
  if (name.index != 0) return lua_tostring(L_, name.index);
  lua_pushlstring(L_, name.text.data(), name.text.size());
  return lua_tostring(L_, -1);
}

void Parser::get_definition(int name_index, const char* base, size_t base_length) {
  get_definition(lookup_name(name_index), base, base_length);
}

void Parser::get_definition(const LookupName& name, const char* base, size_t base_length) {
  if (base != nullptr) {
    const std::string_view scope(base, base_length);
    if (lookup(ScopedKey(scope, name.text, name_hash::bytes(scope), name.bytes_hash))) return;
    // The standard: the inside of an interface or value type holds what it inherits too.
    if (standard_ && find_inherited(NameKey(scope), name, 0)) return;
  } else {
    for (size_t i = scopes_.size(); i-- > 0;) {
      const Scope& scope = scopes_[i];
      const std::string_view scope_name(abs_name_.data(), scope.abs_length);
      if (lookup(ScopedKey(scope_name, name.text, scope.bytes_hash, name.bytes_hash))) return;
      if (standard_ && !scope.is_root) {
        // Names inherited through every level of bases.
        if (may_inherit(scope.kind) && find_inherited({scope_name, scope.hash}, name, 0)) {
          return;
        }
        continue;
      }
      if (scope.kind != Kind::INTERFACE || scope.is_root) continue;
      // Names inherited from the bases, one level deep.
      push_slot(scope.slot);
      int node = lua_gettop(L_);
      int n = static_cast<int>(lua_objlen(L_, node));
      for (int b = 1; b <= n; ++b) {
        lua_rawgeti(L_, node, b);
        if (lua_istable(L_, -1)) {
          get_field(L_, -1, field::kAbsoluteName);
          size_t length = 0;
          const char* base_name = lua_tolstring(L_, -1, &length);
          if (base_name != nullptr && lua_type(L_, -1) == LUA_TSTRING) {
            const std::string_view base_scope(base_name, length);
            const ScopedKey key(base_scope, name.text, name_hash::bytes(base_scope),
                                name.bytes_hash);
            lua_pop(L_, 2);  // the base's name and the base: the key views an interned string
            if (lookup(key)) {
              lua_remove(L_, -2);  // the interface node
              return;
            }
            continue;
          }
          lua_pop(L_, 1);
        }
        lua_pop(L_, 1);
      }
      lua_pop(L_, 1);
    }
  }
  semantic_errorf(kErrUndeclared, text_of(name));
}

void Parser::register_id(const char* id, size_t length) {
  register_in(current(), id, length, false);
}

// The standard: a name used in an operation (or factory) is introduced into the interface or
// value type around it as well as into the operation's own scope.
void Parser::register_use(const char* id, size_t length) {
  register_in(current(), id, length, true);
  const Scope& scope = current();
  if (scopes_.size() > 1 && (scope.kind == Kind::OPERATION || scope.kind == Kind::FACTORY ||
                             scope.kind == Kind::FINDER)) {
    register_in(scopes_[scopes_.size() - 2], id, length, true);
  }
}

// Adds the id to the collision set of `scope` (the current one or one around it). A use (`use`
// true) of a name that is there in another case collides with it.
void Parser::register_in(const Scope& scope, const char* id, size_t length, bool use) {
  if (!collisions_.record({abs_name_.data(), scope.abs_length}, scope.bytes_hash, {id, length},
                          use)) {
    semantic_error("collide");
  }
}

}  // namespace orrery
