// What the standard mode adds to names and declarations: names inherited through every level
// of bases (interfaces, value and event types, components, homes), bases named through
// typedefs, and the checks that reject what the standard forbids.
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

namespace {

constexpr int kMaxBaseDepth = 200;

}  // namespace

// The bases of a node, read in place (lookups are frequent: no list is built): an interface's
// base interfaces (its list part, natives left out), the base value, abstract bases and
// supported interfaces of a value or event type, the base and supported interfaces of a
// component or home. Each call pushes the next base and returns true, or pushes nothing and
// returns false at the end; `cursor` starts at 0.
bool Parser::next_base(int node, int* cursor) {
  static const char* const kSingle[] = {field::kBaseValue, field::kComponentBase, field::kHomeBase};
  static const char* const kLists[] = {field::kAbstractBaseValues, field::kSupports};
  for (;;) {
    int at = (*cursor)++;
    if (has_type(L_, node, "interface")) {
      lua_rawgeti(L_, node, at + 1);
      if (lua_isnil(L_, -1)) {
        lua_pop(L_, 1);
        return false;
      }
      if (has_type(L_, -1, "interface")) return true;
      lua_pop(L_, 1);
      continue;
    }
    // Other kinds: the three single fields first, then the entries of the two lists, each
    // list taking the cursor values from its start code onwards.
    if (at < 3) {
      lua_getfield(L_, node, kSingle[at]);
      if (lua_istable(L_, -1)) return true;
      lua_pop(L_, 1);
      continue;
    }
    int list = (at - 3) >> 20;  // which list, and the position in it
    int index = (at - 3) & 0xFFFFF;
    if (list >= 2) return false;
    lua_getfield(L_, node, kLists[list]);
    if (lua_istable(L_, -1)) {
      lua_rawgeti(L_, -1, index + 1);
      lua_remove(L_, -2);
      if (!lua_isnil(L_, -1)) return true;
    }
    lua_pop(L_, 1);
    *cursor = 3 + ((list + 1) << 20);  // on to the next list
  }
}

// Records the bases of the scope at `node` (its inheritance just read) by absolute name, so
// that lookups of inherited names run on strings, without touching the tree.
const Parser::BaseList* Parser::record_bases(int node) {
  get_field(L_, node, field::kAbsoluteName);
  size_t length = 0;
  const char* scope = lua_tolstring(L_, -1, &length);
  if (scope == nullptr) {
    lua_pop(L_, 1);
    return nullptr;
  }
  BaseList* bases = bases_.insert(std::string_view(scope, length), BaseList{0, 0}).first;
  lua_pop(L_, 1);
  // Recorded again (a scope whose inheritance is read twice), the new list replaces the old.
  bases->first = static_cast<uint32_t>(base_names_.size());
  bases->count = 0;
  int cursor = 0;
  while (next_base(node, &cursor)) {
    get_field(L_, -1, field::kAbsoluteName);
    const char* name = lua_tolstring(L_, -1, &length);
    if (name != nullptr) {
      const std::string_view base(name, length);
      base_names_.push_back({static_cast<uint32_t>(base_bytes_.size()),
                             static_cast<uint32_t>(length), NameKey(base).hash,
                             name_hash::bytes(base)});
      base_bytes_.append(name, length);
      ++bases->count;
    }
    lua_pop(L_, 2);
  }
  return bases;
}

NameKey Parser::base_key(const NameSpan& span) const {
  return NameKey({base_bytes_.data() + span.offset, span.length}, span.hash);
}

// Looks the name at `name` up in the scopes of all the bases of the scope `scope`, level by
// level. Pushes what it finds and returns true; a name that two bases give different meanings
// is ambiguous. Each base is searched once per lookup: a lattice of diamonds would otherwise
// cost exponential time, and the same declaration reached again adds nothing.
bool Parser::find_inherited(const NameKey& scope, const LookupName& name, int depth) {
  if (depth > kMaxBaseDepth || bases_.empty() || !base_scope_names_.may_hold(name.bytes_hash)) {
    return false;
  }
  const BaseList* bases = bases_.find(scope);
  if (bases == nullptr || bases->count == 0) return false;
  if (depth == 0) visited_bases_.clear();
  luaL_checkstack(L_, 4, "bases nested too deeply");
  lua_pushnil(L_);
  int result = lua_gettop(L_);
  int found_entry = -1;
  Forward* found_forward = nullptr;
  bool found = false;
  // Lookups record no bases: the list and the bytes it names stay where they are.
  for (uint32_t i = bases->first, end = bases->first + bases->count; i < end; ++i) {
    const NameSpan& span = base_names_[i];
    const NameKey base = base_key(span);
    if (!visited_bases_.insert(base).second) continue;
    if (!lookup(ScopedKey(base.text, name.text, span.bytes_hash, name.bytes_hash)) &&
        !find_inherited(base, name, depth + 1)) {
      continue;
    }
    if (!found) {
      found = true;
      found_entry = last_entry_;
      found_forward = last_forward_;
      lua_replace(L_, result);
    } else {
      if (last_entry_ != found_entry || last_forward_ != found_forward) {
        semantic_errorf("'%s' is ambiguous: bases declare it differently", text_of(name));
      }
      lua_pop(L_, 1);
    }
  }
  if (!found) {
    lua_pop(L_, 1);
    return false;
  }
  last_entry_ = found_entry;
  last_forward_ = found_forward;
  return true;
}

// A base named through typedefs stands for what they name, which must be complete.
void Parser::resolve_typedefs(int index) {
  bool through = false;
  for (int guard = 0; guard < kMaxBaseDepth && has_type(L_, index, "typedef"); ++guard) {
    get_field(L_, index, field::kOriginalType);
    lua_replace(L_, index);
    through = true;
  }
  if (!through || !lua_istable(L_, index)) return;
  get_field(L_, index, field::kRepId);
  bool forward = lua_isnil(L_, -1);
  lua_pop(L_, 1);
  if (forward) {
    get_field(L_, index, field::kAbsoluteName);
    semantic_errorf("'%s' is only declared forward and cannot be inherited or supported yet",
                    lua_tostring(L_, -1));
  }
}

// Whether the value at `index`, found through the bases, is an operation, an attribute or a
// state member (text of a member name that is no enumerator).
bool Parser::is_inherited_member(int index) {
  if (lua_istable(L_, index)) {
    return has_type(L_, index, "operation") || has_type(L_, index, "attribute");
  }
  return last_entry_ >= 0 && entries_[last_entry_].is_name && entries_[last_entry_].owner == 0;
}

// An operation, attribute or state member may not take the name of one its scope inherits.
void Parser::check_not_inherited(int name_index) {
  if (current().is_root || !may_inherit(current().kind)) return;
  if (find_inherited({abs_name_, current().hash}, lookup_name(name_index), 0)) {
    if (is_inherited_member(lua_gettop(L_))) {
      semantic_errorf("'%s' clashes with an inherited operation, attribute or state member",
                      lua_tostring(L_, name_index));
    }
    lua_pop(L_, 1);
  }
}

// Two bases may not bring operations or attributes of one name from different declarations
// (one declaration reached along two paths is fine). `bases` are those record_bases() just
// recorded for the scope. A single base brings no clash: its own declarations were checked
// against what it inherits, and its bases against each other, as it was declared.
void Parser::check_inherited_clashes(const BaseList* bases) {
  if (bases == nullptr || bases->count < 2) return;
  inherited_names_.clear();
  visited_scopes_.clear();
  for (uint32_t i = bases->first, end = bases->first + bases->count; i < end; ++i) {
    collect_inherited(base_key(base_names_[i]), 0);
  }
}

// The operations and attributes `scope` declares and inherits, into inherited_names_; all
// from what the parse recorded, without reading the tree.
void Parser::collect_inherited(const NameKey& scope, int depth) {
  if (depth > kMaxBaseDepth || !visited_scopes_.insert(scope).second) return;
  if (const InheritableChain* chain = inheritable_chains_.find(scope)) {
    for (uint32_t i = chain->first; i != kNoInheritable; i = inheritables_[i].next) {
      const Inheritable& record = inheritables_[i];
      const std::string_view declared(inheritable_bytes_.data() + record.offset, record.length);
      const std::string_view name = declared.substr(record.length - record.name_length);
      auto added = inherited_names_.insert(name, declared);
      if (!added.second && *added.first != declared) {
        lua_pushlstring(L_, name.data(), name.size());
        semantic_errorf("'%s' is inherited from more than one base", lua_tostring(L_, -1));
      }
    }
  }
  const BaseList* bases = bases_.find(scope);
  if (bases == nullptr) return;
  for (uint32_t i = bases->first, end = bases->first + bases->count; i < end; ++i) {
    collect_inherited(base_key(base_names_[i]), depth + 1);
  }
}

// Records an operation or attribute declared in `scope`, for what inherits it.
void Parser::note_inheritable(std::string_view scope, std::string_view absolute_name,
                              size_t name_length) {
  const auto at = static_cast<uint32_t>(inheritables_.size());
  inheritables_.push_back({static_cast<uint32_t>(inheritable_bytes_.size()),
                           static_cast<uint32_t>(absolute_name.size()),
                           static_cast<uint32_t>(name_length), kNoInheritable});
  inheritable_bytes_.append(absolute_name.data(), absolute_name.size());
  auto chain = inheritable_chains_.insert(scope, InheritableChain{at, at});
  if (!chain.second) {
    inheritables_[chain.first->last].next = at;
    chain.first->last = at;
  }
}

// The base at `base` of the interface or value type at `node` (whose bases are in `list`, or
// in its list part when `list` is 0): an interface where `kind` says so, and named once.
void Parser::check_base(int node, int base, int list, const char* kind) {
  if (kind != nullptr && !has_type(L_, base, kind)) {
    get_field(L_, base, field::kAbsoluteName);
    const char* name = lua_tostring(L_, -1);
    lua_pushfstring(L_, "'%s' is not an %s", name != nullptr ? name : "?", kind);
    semantic_error(lua_tostring(L_, -1));
  }
  int from = list != 0 ? list : node;
  int n = static_cast<int>(lua_objlen(L_, from));
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L_, from, i);
    bool same = lua_rawequal(L_, -1, base);
    lua_pop(L_, 1);
    if (same) {
      get_field(L_, base, field::kAbsoluteName);
      semantic_errorf("'%s' is named twice as a base", lua_tostring(L_, -1));
    }
  }
}

// A value type or event type inherits value types and event types; interfaces it supports.
void Parser::check_value_base(int base) {
  if (has_type(L_, base, "valuetype") || has_type(L_, base, "eventtype")) return;
  const bool interface = has_type(L_, base, "interface");
  get_field(L_, base, field::kAbsoluteName);
  const char* name = lua_tostring(L_, -1);
  semantic_errorf(
      interface ? "'%s' is an interface, which value and event types support, not inherit"
                : "'%s' is not a value type",
      name != nullptr ? name : "?");
}

// What an IDL 3 declaration names must be of its kind (through typedefs): `words` says it in
// the message ("an event type").
void Parser::check_kind(int index, const char* kind, const char* words) {
  lua_pushvalue(L_, index);
  for (int guard = 0; guard < kMaxBaseDepth && has_type(L_, -1, "typedef"); ++guard) {
    get_field(L_, -1, field::kOriginalType);
    lua_remove(L_, -2);
  }
  const bool right = has_type(L_, -1, kind);
  lua_pop(L_, 1);
  if (right) return;
  if (lua_istable(L_, index)) {
    get_field(L_, index, field::kAbsoluteName);
  } else {
    lua_pushvalue(L_, index);
  }
  const char* name = lua_tostring(L_, -1);
  lua_pushfstring(L_, "'%s' is not %s", name != nullptr ? name : "?", words);
  semantic_error(lua_tostring(L_, -1));
}

// What a member, parameter, attribute, result, value box or typedef holds (the type at
// `type`) must be complete, through typedefs and arrays: no struct or union only declared
// forward yet, nor one whose declaration is still open (it would hold itself). A sequence of
// one only declared forward may be declared, which is how a type refers to itself
// (`struct S; typedef sequence<S> SSeq; struct S { SSeq children; };`), but what holds that
// sequence may be used only once the definition of the struct or union has begun. With
// `sequences` false such a sequence passes (a typedef without dimensions names it).
void Parser::check_complete_member(int type, bool sequences) {
  // Kinds are told by the address of their interned names; the type itself is looked at in
  // place, and only what it leads to is pushed.
  int at = type;
  bool in_sequence = false;
  for (int guard = 0; guard < kMaxBaseDepth; ++guard) {
    const char* text = type_of(L_, at);
    const size_t kind = kind_of_text(text);
    field::Name inner = field::kElementType;
    if (kind == static_cast<size_t>(Kind::TYPEDEF)) {
      // Without a forward struct or union, no typedef names one that is incomplete (an open
      // one cannot be named by a typedef: none is declared inside it).
      if (!struct_forward_seen_) break;
      inner = field::kOriginalType;
    } else if (kind == static_cast<size_t>(Kind::SEQUENCE)) {
      // No sequence of an incomplete struct or union so far: none can hold one.
      if (!sequences || !incomplete_sequence_seen_) break;
      in_sequence = true;
    } else if (kind == static_cast<size_t>(Kind::STRUCT) ||
               kind == static_cast<size_t>(Kind::UNION) ||
               kind == static_cast<size_t>(Kind::EXCEPTION)) {
      check_complete_struct(at, in_sequence);
      break;
    } else if (kind != kKindCount || text == nullptr || strcmp(text, kArrayType) != 0) {
      break;
    }
    get_field(L_, at, inner);
    if (at != type) lua_remove(L_, at);
    at = lua_gettop(L_);
  }
  if (at != type) lua_pop(L_, 1);
}

void Parser::check_complete_struct(int node, bool in_sequence) {
  get_field(L_, node, field::kAbsoluteName);
  size_t length = 0;
  const char* name = lua_tolstring(L_, -1, &length);
  get_field(L_, node, field::kRepId);
  bool forward = lua_isnil(L_, -1);
  lua_pop(L_, 1);
  if (forward) {
    semantic_errorf(in_sequence ? "'%s' is used in a sequence before it is defined"
                                : "'%s' is used by value before it is defined",
                    name);
  }
  bool open = abs_name_.compare(0, length, name, length) == 0 &&
              (abs_name_.size() == length || abs_name_.compare(length, 2, "::") == 0);
  if (open && !in_sequence) semantic_errorf("'%s' holds itself by value", name);
  lua_pop(L_, 1);
}

// A sequence whose elements are (through typedefs, arrays and sequences) a struct or union
// only declared forward: from now on what holds a sequence is checked for one.
void Parser::note_sequence_element(int type) {
  if (incomplete_sequence_seen_ || !struct_forward_seen_) return;
  lua_pushvalue(L_, type);
  for (int guard = 0; guard < kMaxBaseDepth; ++guard) {
    const char* kind = type_of(L_, -1);
    if (kind == nullptr) break;
    field::Name inner = field::kElementType;
    if (strcmp(kind, "typedef") == 0) {
      inner = field::kOriginalType;
    } else if (strcmp(kind, "sequence") != 0 && strcmp(kind, kArrayType) != 0) {
      if (strcmp(kind, "struct") == 0 || strcmp(kind, "union") == 0) {
        get_field(L_, -1, field::kRepId);
        incomplete_sequence_seen_ = lua_isnil(L_, -1);
        lua_pop(L_, 1);
      }
      break;
    }
    get_field(L_, -1, inner);
    lua_remove(L_, -2);
  }
  lua_pop(L_, 1);
}

// What a type stands for must be a type: not a module, constant, exception, operation,
// attribute, member or enumerator.
void Parser::check_is_type(int index) {
  const char* kind = type_of(L_, index);
  if (kind != nullptr) {
    // A node's `_type` is its kind's interned name: found by address, with no comparison.
    const size_t found = kind_of_text(kind);
    if (found != kKindCount ? is_type_kind(found) : is_type_name(kind)) return;
    get_field(L_, index, field::kAbsoluteName);
  } else {
    lua_pushvalue(L_, index);
  }
  const char* name = lua_tostring(L_, -1);
  semantic_errorf("'%s' is not a type", name != nullptr ? name : "?");
}

// A union whose cases name every value of its discriminator (both booleans, every
// enumerator) has no room for a default case.
void Parser::check_default_possible(const CaseContext& cases) {
  int values = 0;
  if (cases.type.cls == ExprType::Class::Boolean) {
    values = 2;
  } else if (cases.type.cls == ExprType::Class::Enum && cases.type.enum_slot != 0) {
    push_slot(cases.type.enum_slot);
    values = static_cast<int>(lua_objlen(L_, -1));
    lua_pop(L_, 1);
  }
  if (values > 0 && cases.labels >= values) {
    semantic_error("a default case has no value left: the cases name every discriminator value");
  }
}

// A value box holds a type that is not itself a value type.
void Parser::check_boxable(int type) {
  lua_pushvalue(L_, type);
  for (int guard = 0; guard < kMaxBaseDepth && has_type(L_, -1, "typedef"); ++guard) {
    get_field(L_, -1, field::kOriginalType);
    lua_remove(L_, -2);
  }
  bool value = has_type(L_, -1, "valuetype") || has_type(L_, -1, "valuebox") ||
               has_type(L_, -1, "eventtype");
  lua_pop(L_, 1);
  if (value) semantic_error("a value type cannot be boxed");
}

// oneway operations return nothing: no out or inout parameters, no raises.
void Parser::check_oneway(int node) {
  get_field(L_, node, field::kExceptions);
  bool raises = lua_istable(L_, -1);
  lua_pop(L_, 1);
  if (raises) semantic_error("a oneway operation cannot raise exceptions");
  get_field(L_, node, field::kParameters);
  int list = lua_gettop(L_);
  int n = lua_istable(L_, list) ? static_cast<int>(lua_objlen(L_, list)) : 0;
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L_, list, i);
    get_field(L_, -1, field::kMode);
    bool in = lua_isstring(L_, -1) && strcmp(lua_tostring(L_, -1), "PARAM_IN") == 0;
    lua_pop(L_, 2);
    if (!in) semantic_error("a oneway operation can only have in parameters");
  }
  lua_pop(L_, 1);
}

// A value type supports at most one interface that is not abstract, and an abstract one has
// no state.
void Parser::check_value_supports(int node) {
  if (!has_type(L_, node, "valuetype") && !has_type(L_, node, "eventtype")) return;
  get_field(L_, node, field::kSupports);
  int list = lua_gettop(L_);
  int n = lua_istable(L_, list) ? static_cast<int>(lua_objlen(L_, list)) : 0;
  int concrete = 0;
  for (int i = 1; i <= n; ++i) {
    lua_rawgeti(L_, list, i);
    if (!field_is_true(L_, -1, field::kAbstract)) {
      ++concrete;
      if (i > 1) concrete = 2;  // the one that is not abstract comes first
    }
    lua_pop(L_, 1);
  }
  lua_pop(L_, 1);
  if (concrete > 1) {
    semantic_error("a value type supports at most one interface that is not abstract, named first");
  }
}

void Parser::check_state_allowed() {
  push_current_node();
  bool abstract = field_is_true(L_, -1, field::kAbstract);
  lua_pop(L_, 1);
  if (abstract) semantic_error("an abstract value type has no state members");
}

}  // namespace orrery
