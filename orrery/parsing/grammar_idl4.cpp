// Grammar of what IDL 4 adds as DDS and ROS 2 write it (the option `idl4`): the sized integers,
// maps, bitsets and bitmasks, struct inheritance, and #pragma keylist. Annotations are in
// annotations.cpp. The tokens read here come only from the IDL 4 mode's lexer, so the other
// modes never reach these rules.
#include <cstdio>
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

// int8 | uint8 | int16 | uint16 | int32 | uint32 | int64 | uint64
// The wider ones are the types of classic IDL under other names (int32 is long), so they give
// the same shared nodes; int8 and uint8 are types of their own.
void Parser::sized_integer() {
  Kind kind;
  switch (tok_) {
    case kTokenInt8:
      kind = Kind::INT8;
      break;
    case kTokenUInt8:
      kind = Kind::UINT8;
      break;
    case kTokenInt16:
      kind = Kind::SHORT;
      break;
    case kTokenUInt16:
      kind = Kind::USHORT;
      break;
    case kTokenInt32:
      kind = Kind::LONG;
      break;
    case kTokenUInt32:
      kind = Kind::ULONG;
      break;
    case kTokenInt64:
      kind = Kind::LLONG;
      break;
    default:
      kind = Kind::ULLONG;
      break;
  }
  next_token();
  push_basic(kind);
}

// map_type ::= "map" "<" simple_type_spec "," simple_type_spec [ "," positive_int_const ] ">"
// {_type "map", keytype, elementtype, maxlength (0 when unbounded)}.
void Parser::map_type() {
  enter();
  recognize(kTokenMap);
  recognize('<');
  const int key_annotations = template_argument_annotations();
  simple_type_spec(NameContext::SequenceElement);
  const int key = lua_gettop(L_);
  ExprType key_type;
  classify_type(key, &key_type);
  switch (key_type.cls) {
    case ExprType::Class::Integer:
    case ExprType::Class::Char:
    case ExprType::Class::WChar:
    case ExprType::Class::String:
    case ExprType::Class::WString:
    case ExprType::Class::Enum:
      break;
    default:
      semantic_errorf("the key of a map must be an integer, character, string or enum type, not %s",
                      key_type.name);
  }
  recognize(',');
  const int element_annotations = template_argument_annotations();
  simple_type_spec(NameContext::SequenceElement);
  note_sequence_element(lua_gettop(L_));
  if (test_next(',')) {
    typed_const(ExprContext::SequenceBound, bound_type(), "map bound");
    recognize('>');
  } else if (test_next('>')) {
    lua_pushinteger(L_, 0);
  } else {
    syntax_error(kErrCommaOrAngle);
  }
  lua_createtable(L_, 0, 4);
  const int node = lua_gettop(L_);
  push_kind_name(Kind::MAP);
  put_field(L_, node, field::kNodeType);
  set_field(L_, node, field::kKeyType, key);
  set_field(L_, node, field::kElementType, key + 1);
  set_field(L_, node, field::kMaxLength, key + 2);
  if (key_annotations != 0) {
    push_slot(key_annotations);
    lua_setfield(L_, node, "key_annotations");
  }
  if (element_annotations != 0) {
    push_slot(element_annotations);
    lua_setfield(L_, node, "element_annotations");
  }
  lua_replace(L_, key);
  lua_settop(L_, key);
  callback("map", key);
  leave();
}

// IDL 4: the annotations of a template argument (`sequence<@external T>`), as a slot (0: none).
int Parser::template_argument_annotations() {
  if (!starts_annotation()) return 0;
  const int annotations = annotation_list();
  if (annotations != 0) check_placement(kAtTemplateArgument);
  return annotations;
}

// The width of the bitfields a bitset and its bases hold.
static int64_t bitset_width(lua_State* L, int node) {
  int64_t total = 0;
  lua_pushvalue(L, node);
  for (int guard = 0; guard < 1000 && lua_istable(L, -1); ++guard) {
    const int at = lua_gettop(L);
    const int count = static_cast<int>(lua_objlen(L, at));
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L, at, i);
      get_field(L, -1, field::kBits);
      total += static_cast<int64_t>(lua_tonumber(L, -1));
      lua_pop(L, 2);
    }
    get_field(L, at, field::kBase);
    lua_remove(L, at);
  }
  lua_pop(L, 1);
  return total;
}

// bitset_dcl ::= "bitset" identifier [ ":" scoped_name ] "{" { bitfield } "}"
void Parser::bitset_dcl() {
  enter();
  recognize(kTokenBitset);
  recognize(TK_ID);
  push_id();
  const int name = lua_gettop(L_);
  int64_t total = 0;
  if (test_next(':')) {
    scoped_name(NameContext::StructBase);
    resolve_typedefs(name + 1);
    if (!has_type(L_, name + 1, "bitset")) {
      if (lua_istable(L_, name + 1)) get_field(L_, name + 1, field::kAbsoluteName);
      semantic_errorf("'%s' is not a bitset, which a bitset may inherit",
                      lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "?");
    }
    total = bitset_width(L_, name + 1);
    define(name, Kind::BITSET, 0);
    set_field(L_, name + 2, field::kBase, name + 1);
    lua_remove(L_, name + 1);
  } else {
    define(name, Kind::BITSET, 0);
  }
  const int node = name + 1;
  recognize('{');
  while (tok_ != '}') {
    int width = static_cast<int>(total);
    bitfield(node, &width);
    total = width;
  }
  recognize('}');
  goto_father_scope();
  callback("bitset", node);
  lua_settop(L_, name - 1);
  leave();
}

// bitfield ::= "bitfield" "<" positive_int_const [ "," type ] ">" [ identifier { "," identifier } ]
// ";" A record {name, bits, type} per name (type absent when not written); without a name, one
// record {bits} that only takes room.
void Parser::bitfield(int node, int* total_bits) {
  const int annotations = starts_annotation() ? annotation_list() : 0;
  if (tok_ != kTokenBitfield) syntax_error("'bitfield' or '}'");
  if (annotations != 0) check_placement(kAtBitfield);
  next_token();
  recognize('<');
  const int bits = lua_gettop(L_) + 1;
  typed_const(ExprContext::FixedDigits, bound_type(), "bitfield width");
  const int64_t width = static_cast<int64_t>(last_value_.integer);
  if (width > 64) semantic_error("a bitfield holds 1 to 64 bits");
  int type = 0;
  if (test_next(',')) {
    if (!starts_base_type(tok_, true)) syntax_error("'boolean', 'octet' or an integer type");
    base_type_spec();
    type = lua_gettop(L_);
    ExprType t;
    classify_type(type, &t);
    const bool fits = (t.cls == ExprType::Class::Boolean && width == 1) ||
                      (t.cls == ExprType::Class::Integer && width <= t.bits);
    if (!fits) {
      lua_pushfstring(L_, "bitfield<%d> does not fit its type %s", static_cast<int>(width), t.name);
      semantic_error(lua_tostring(L_, -1));
    }
  }
  recognize('>');
  *total_bits += static_cast<int>(width);
  if (*total_bits > 64) {
    get_field(L_, node, field::kAbsoluteName);
    semantic_errorf("the bitfields of '%s' hold more than 64 bits", lua_tostring(L_, -1));
  }
  auto new_record = [&]() {
    lua_createtable(L_, 0, 4);
    const int record = lua_gettop(L_);
    set_field(L_, record, field::kBits, bits);
    if (type != 0) set_field(L_, record, field::kType, type);
    if (annotations != 0) set_annotations(record, annotations);
    return record;
  };
  if (tok_ == TK_ID) {
    do {
      recognize(TK_ID);
      push_id();
      const int name = lua_gettop(L_);
      new_record();
      dcl_name(name, node, name + 1);
      lua_settop(L_, name - 1);
    } while (test_next(','));
  } else {
    append(node, new_record());
  }
  if (tok_ != ';') syntax_error(kErrCommaSemicolon);
  next_token();
  lua_settop(L_, bits - 1);
}

// bitmask_dcl ::= "bitmask" identifier "{" bit_value { "," bit_value } "}"
// {_type "bitmask", bit_bound (of @bit_bound, 32 by default), records {name, position}}: a
// value without @position takes the one after the value before it (the first 0).
void Parser::bitmask_dcl() {
  enter();
  recognize(kTokenBitmask);
  recognize(TK_ID);
  push_id();
  const int name = lua_gettop(L_);
  const int slot = define(name, Kind::BITMASK, 0);
  const int node = name + 1;
  int64_t bound = 32;
  if (push_annotation_param(node, "bit_bound", "value")) {
    bound = static_cast<int64_t>(lua_tonumber(L_, -1));
    if (bound < 1 || bound > 64) semantic_error("the bit bound of a bitmask is 1 to 64");
  }
  lua_pop(L_, 1);
  check_not_mutable(node, "a bitmask");
  lua_pushinteger(L_, static_cast<lua_Integer>(bound));
  put_field(L_, node, field::kBitBound);
  recognize('{');
  int64_t position = 0;
  for (;;) {
    const int annotations = starts_annotation() ? annotation_list() : 0;
    if (annotations != 0) check_placement(kAtBitValue);
    recognize(TK_ID);
    push_id();
    const int value = lua_gettop(L_);
    lua_createtable(L_, 0, 3);
    const int record = value + 1;
    if (annotations != 0) {
      set_annotations(record, annotations);
      if (push_annotation_param(record, "position", "value")) {
        position = static_cast<int64_t>(lua_tonumber(L_, -1));
      }
      lua_pop(L_, 1);
    }
    if (position >= bound) {
      lua_pushfstring(L_, "'%s' has the position %d, beyond the bit bound %d of its bitmask",
                      lua_tostring(L_, value), static_cast<int>(position), static_cast<int>(bound));
      semantic_error(lua_tostring(L_, -1));
    }
    char key[48];
    snprintf(key, sizeof key, "@position:%d:%d", slot, static_cast<int>(position));
    if (!labels_.insert(std::string_view(key)).second) {
      lua_pushfstring(L_, "'%s' takes the position %d of another value", lua_tostring(L_, value),
                      static_cast<int>(position));
      semantic_error(lua_tostring(L_, -1));
    }
    lua_pushinteger(L_, static_cast<lua_Integer>(position));
    put_field(L_, record, field::kPosition);
    dcl_name(value, node, record);
    lua_settop(L_, value - 1);
    ++position;
    if (test_next(',')) continue;
    if (tok_ == '}') break;
    syntax_error(kErrCommaOrEnd);
  }
  recognize('}');
  goto_father_scope();
  callback("bitmask", node);
  lua_settop(L_, name - 1);
  leave();
}

// "struct" identifier ":" scoped_name: defines the struct with its `base`, a struct defined
// before it; pushes the node (above the name).
void Parser::struct_base(int name) {
  recognize(':');
  scoped_name(NameContext::StructBase);
  require_complete(name + 1);
  resolve_typedefs(name + 1);
  if (!has_type(L_, name + 1, "struct")) {
    if (lua_istable(L_, name + 1)) get_field(L_, name + 1, field::kAbsoluteName);
    semantic_errorf("'%s' is not a struct, which a struct may inherit",
                    lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "?");
  }
  if (last_forward_ != nullptr) {
    get_field(L_, name + 1, field::kAbsoluteName);
    semantic_errorf("'%s' is only declared forward and cannot be inherited yet",
                    lua_tostring(L_, -1));
  }
  define(name, Kind::STRUCT, 0);
  set_field(L_, name + 2, field::kBase, name + 1);
  lua_remove(L_, name + 1);
}

// A member of a struct that inherits may not take a name its bases' members have.
void Parser::check_base_member(int name) {
  if (current().kind != Kind::STRUCT) return;
  const int top = lua_gettop(L_);
  push_current_node();
  get_field(L_, -1, field::kBase);
  for (int guard = 0; guard < 1000 && lua_istable(L_, -1); ++guard) {
    const int base = lua_gettop(L_);
    const int count = static_cast<int>(lua_objlen(L_, base));
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L_, base, i);
      get_field(L_, -1, field::kName);
      if (lua_rawequal(L_, -1, name)) {
        get_field(L_, base, field::kAbsoluteName);
        lua_pushfstring(L_, "'%s' is a member of the base '%s' already", lua_tostring(L_, name),
                        lua_tostring(L_, -1));
        semantic_error(lua_tostring(L_, -1));
      }
      lua_pop(L_, 2);
    }
    get_field(L_, base, field::kBase);
    lua_remove(L_, base);
  }
  lua_settop(L_, top);
}

// Whether two types are the same: the same node, or arrays, sequences, maps or bounded strings
// of the same bounds over the same types.
bool Parser::same_type(int a, int b, int depth) {
  if (lua_rawequal(L_, a, b)) return true;
  if (depth > 50 || !lua_istable(L_, a) || !lua_istable(L_, b)) return false;
  get_field(L_, a, field::kAbsoluteName);
  const bool declared = !lua_isnil(L_, -1);
  lua_pop(L_, 1);
  if (declared) return false;  // two declarations are two types
  static const field::Name kCompared[] = {field::kNodeType, field::kLength, field::kMaxLength,
                                          field::kDigits, field::kScale};
  for (const field::Name& name : kCompared) {
    get_field(L_, a, name);
    get_field(L_, b, name);
    const bool equal = lua_rawequal(L_, -1, -2) != 0;
    lua_pop(L_, 2);
    if (!equal) return false;
  }
  for (const field::Name& name : {field::kElementType, field::kKeyType}) {
    get_field(L_, a, name);
    get_field(L_, b, name);
    const int top = lua_gettop(L_);
    const bool equal = same_type(top - 1, top, depth + 1);
    lua_pop(L_, 2);
    if (!equal) return false;
  }
  return true;
}

// ROS 2 declares the typedefs of array members in every file that uses them, in the module of
// the message (`typedef double double__36[36];` in two messages of one package), and its files
// include one another: a typedef that repeats one of its scope exactly is that one.
bool Parser::repeats_typedef(int name, int type) {
  const int* entry = namespaces_.find(declared_key(name));
  if (entry == nullptr || *entry < 0 || entries_[*entry].is_name ||
      entries_[*entry].kind != Kind::TYPEDEF) {
    return false;
  }
  push_slot(entries_[*entry].slot);
  get_field(L_, -1, field::kOriginalType);
  const bool same = same_type(lua_gettop(L_), type, 0);
  lua_pop(L_, 2);
  return same;
}

// `#pragma keylist TYPE MEMBER...`: the older DDS form of @key. The struct gets `keylist`, the
// names in order; each must name one of its members (or its bases').
void Parser::pragma_keylist() {
  annotation_text_.assign(lex_->value().text, lex_->value().length);
  const int top = lua_gettop(L_);
  const std::string& text = annotation_text_;
  size_t at = 0;
  auto word = [&](size_t* begin) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
    *begin = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\r') ++at;
    return at - *begin;
  };
  size_t begin = 0;
  size_t length = word(&begin);
  if (length == 0) semantic_error("#pragma keylist names no type");
  // The type: a scoped name, looked up step by step.
  {
    size_t part = begin;
    const size_t end = begin + length;
    const char* base = nullptr;
    if (text.compare(part, 2, "::") == 0) {
      base = "";
      part += 2;
    }
    int result = 0;
    while (part < end) {
      size_t next = text.find("::", part);
      if (next == std::string::npos || next > end) next = end;
      lua_pushlstring(L_, text.data() + part, next - part);
      if (result == 0) {
        get_definition(lua_gettop(L_), base, 0);
        lua_remove(L_, -2);
        result = lua_gettop(L_);
      } else {
        qualify(result, lua_gettop(L_));
      }
      part = next + 2;
    }
  }
  const int type = lua_gettop(L_);
  resolve_typedefs(type);
  if (!has_type(L_, type, "struct")) {
    lua_pushlstring(L_, text.data() + begin, length);
    semantic_errorf("#pragma keylist names '%s', which is no struct", lua_tostring(L_, -1));
  }
  const int keys = list_field(L_, type, field::kKeylist);
  while ((length = word(&begin)) != 0) {
    lua_pushlstring(L_, text.data() + begin, length);
    const int key = lua_gettop(L_);
    bool found = false;
    lua_pushvalue(L_, type);
    for (int guard = 0; !found && guard < 1000 && lua_istable(L_, -1); ++guard) {
      const int holder = lua_gettop(L_);
      const int count = static_cast<int>(lua_objlen(L_, holder));
      for (int i = 1; i <= count && !found; ++i) {
        lua_rawgeti(L_, holder, i);
        get_field(L_, -1, field::kName);
        found = lua_rawequal(L_, -1, key) != 0;
        lua_pop(L_, 2);
      }
      get_field(L_, holder, field::kBase);
      lua_remove(L_, holder);
    }
    lua_pop(L_, 1);
    if (!found) {
      get_field(L_, type, field::kAbsoluteName);
      lua_pushfstring(L_, "#pragma keylist: '%s' is no member of '%s'", lua_tostring(L_, key),
                      lua_tostring(L_, -1));
      semantic_error(lua_tostring(L_, -1));
    }
    append(keys, key);
    lua_settop(L_, keys);
  }
  lua_settop(L_, top);
  fetch();
}

}  // namespace orrery
