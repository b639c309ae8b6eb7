// Grammar of classic IDL: definitions, modules, type declarations, constants and constant
// expressions, exceptions, interfaces, operations, attributes and scoped names. One function
// per production; every choice is made on the current token alone.
#include <cmath>
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

// ---------------------------------------------------------------------------------------------
// Definitions and modules

// definition ::= (type_dcl | const_dcl | except_dcl | interface | value | module | ...) ";"
void Parser::definition() {
  // Each enter() is paired with a leave() on every normal way out, including the early return for
  // an annotation declaration; a new return added here needs one too.
  enter();
  if (starts_annotation()) {
    // The list waits in pending_annotations_ while the production called below reads its tokens; 0
    // stands for no annotations. It is cleared again at the end so that it cannot reach the next
    // definition.
    pending_annotations_ = annotation_list();
    if (annotation_declared_) {  // `@annotation Name { ... };` is a definition of its own
      annotation_declared_ = false;
      pending_annotations_ = 0;
      recognize(';');
      leave();
      return;
    }
    const uint32_t place = definition_place();
    if (place != kAtOperation) check_placement(place);  // (else a syntax error follows)
  }
  switch (tok_) {
    case TK_TYPEDEF:
    case TK_ENUM:
    case TK_NATIVE:
    case TK_UNION:
    case TK_STRUCT:
      type_dcl();
      break;
    case TK_CONST:
      const_dcl();
      break;
    case TK_EXCEPTION:
      except_dcl();
      break;
    case TK_INTERFACE:
    case TK_ABSTRACT:
    case TK_LOCAL:
    case TK_VALUETYPE:
    case TK_CUSTOM:
    case TK_EVENTTYPE:
      inter_value_event();
      break;
    case TK_MODULE:
      module_dcl();
      break;
    case TK_COMPONENT:
      component_dcl();
      break;
    case TK_HOME:
      home_dcl();
      break;
    case TK_TYPEID:
      type_id_dcl();
      break;
    case TK_TYPEPREFIX:
      type_prefix_dcl();
      break;
    case kTokenBitset:
      bitset_dcl();
      break;
    case kTokenBitmask:
      bitmask_dcl();
      break;
    default:
      syntax_error(kErrDefinition);
  }
  recognize(';');
  pending_annotations_ = 0;  // (what defines no node, a forward declaration, takes none)
  leave();
}

// module ::= "module" identifier "{" definition { definition } "}"
void Parser::module_dcl() {
  recognize(TK_MODULE);
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  // The flag is set before the module's body is read, so the definitions inside CORBA are already
  // parsed with it on.
  if (strcmp(lua_tostring(L_, name), "CORBA") == 0) corba_visible_ = true;
  define(name, Kind::MODULE, 0);
  int node = lua_gettop(L_);
  recognize('{');
  // At least one definition is required: an empty body is reported here, before the do loop would
  // call definition() on the closing brace.
  if (!starts_definition(tok_) && !starts_annotation()) syntax_error(kErrModuleBody);
  do {
    definition();
  } while (starts_definition(tok_) || starts_annotation());
  if (tok_ != '}') syntax_error(kErrModuleBody);
  // The scope is left while '}' is still the current token, so whatever follows the brace is read
  // with the enclosing scope current.
  goto_father_scope();
  recognize('}');
  callback("module", node);
  // Drops the identifier and the node that define() left above it, so the production leaves the
  // stack as it found it.
  lua_pop(L_, 2);
}

// type_id_dcl ::= "typeid" scoped_name string_literal
// typeid and typeprefix do what #pragma ID and #pragma prefix do, for the scope they name.
void Parser::type_id_dcl() {
  recognize(TK_TYPEID);
  scoped_name(NameContext::PragmaId);
  int target = lua_gettop(L_);
  // The entry and the forward record are taken right after scoped_name, because both members
  // describe the latest lookup only.
  int entry = last_entry_;
  Forward* forward = last_forward_;
  if (tok_ != TK_STRING_LITERAL) expected_token(TK_STRING_LITERAL);
  next_token();
  // push_id pushes the text of the token just consumed, which is why it comes after next_token
  // here and after recognize(TK_ID) elsewhere.
  push_id();
  set_repository_id(target, entry, forward, lua_gettop(L_));
  lua_pop(L_, 2);
}

// type_prefix_dcl ::= "typeprefix" scoped_name string_literal
// The prefix belongs to the scope named: the scope's own id takes it at once (unless an id was
// given; a forward declaration takes it when completed), and the declarations made inside it
// from then on start with it. Naming something that opens no scope has no effect.
void Parser::type_prefix_dcl() {
  recognize(TK_TYPEPREFIX);
  scoped_name(NameContext::PragmaId);
  int target = lua_gettop(L_);
  int entry = last_entry_;
  bool forward = last_forward_ != nullptr;
  if (tok_ != TK_STRING_LITERAL) expected_token(TK_STRING_LITERAL);
  next_token();
  push_id();
  size_t length = 0;
  // The pointer is valid only while its string stays on the Lua stack. For that reason nothing is
  // popped before the last use of prefix, and the same holds for scope and name below.
  const char* prefix = lua_tolstring(L_, -1, &length);
  // entry is tested for a negative value before it indexes entries_. A name that is no declaration
  // of its own, or whose kind opens no scope, fails the test and is left alone unless it was found
  // as a forward declaration.
  bool scope_node = entry >= 0 && !entries_[entry].is_name && defines_scope(entries_[entry].kind);
  if (!scope_node && !forward) {
    lua_pop(L_, 2);
    return;
  }
  get_field(L_, target, field::kAbsoluteName);
  size_t scope_length = 0;
  const char* scope = lua_tolstring(L_, -1, &scope_length);
  ids_.set_type_prefix({scope, scope_length}, {prefix, length});
  // A forward declaration has no finished node to give an id to. The prefix has been recorded
  // under its absolute name, and the three strings and values pushed so far are dropped.
  if (forward) {
    lua_pop(L_, 3);
    return;
  }
  get_field(L_, target, field::kName);
  size_t name_length = 0;
  const char* name = lua_tolstring(L_, -1, &name_length);
  if (!entries_[entry].pragma_id) {
    // The key joins prefix and simple name with "::", so prefix "p" and module M give "p::M",
    // which id_text turns into the repository id stored in the node.
    key_.assign(prefix, length).append("::", 2).append(name, name_length);
    const std::string_view id = ids_.id_text(key_);
    lua_pushlstring(L_, id.data(), id.size());
    put_field(L_, target, field::kRepId);
  }
  // Inside the scope it names (a module): what follows takes it now.
  if (scope_length == abs_name_.size() && abs_name_.compare(0, scope_length, scope) == 0) {
    ids_.apply_type_prefix(abs_name_, {name, name_length}, current().kind == Kind::MODULE);
  }
  lua_pop(L_, 4);
}

// ---------------------------------------------------------------------------------------------
// Type declarations

// type_dcl ::= "typedef" type_declarator | enum_type | "native" identifier | struct | union
void Parser::type_dcl() {
  switch (tok_) {
    case TK_TYPEDEF:
      next_token();
      type_declarator();
      break;
    case TK_ENUM:
      enum_type();
      // enum_type leaves its node on the stack because a type_spec needs one; as a declaration of
      // its own the enum has no user for it.
      lua_pop(L_, 1);
      break;
    case TK_NATIVE:
      next_token();
      recognize(TK_ID);
      push_id();
      define(lua_gettop(L_), Kind::NATIVE, 0);
      lua_pop(L_, 2);
      break;
    case TK_STRUCT:
    case TK_UNION:
      // A declaration of its own may be a forward one, so this goes to union_or_struct, which
      // accepts ';' after the name. Inside a type_spec the stricter struct_type and union_type are
      // used instead.
      union_or_struct();
      break;
    default:
      syntax_error(kErrTypeDcl);
  }
}

// type_declarator ::= type_spec declarator { "," declarator }
void Parser::type_declarator() {
  // The annotations before "typedef" are every declarator's (one list), not an inline struct's.
  const int annotations = pending_annotations_;
  pending_annotations_ = 0;
  type_spec(NameContext::Type);
  int type = lua_gettop(L_);
  const char* kind = type_of(L_, type);
  const size_t found = kind_of_text(kind);
  // kind_of_text answers kKindCount for a text that is no known kind, and only then is the text
  // itself judged. kind may also be null, hence the "nil" in the message.
  const bool legal =
      found != kKindCount ? is_legal_type_kind(found, standard_) : is_legal_type(kind, standard_);
  if (!legal) semantic_errorf(kErrNotType, kind != nullptr ? kind : "nil");
  pending_annotations_ = annotations;
  type_dcl_name(type);
  while (test_next(',')) {
    pending_annotations_ = annotations;
    type_dcl_name(type);
  }
  pending_annotations_ = 0;
  // The ';' is checked but not consumed: definition() and export_dcl() consume it after every kind
  // of declaration.
  if (tok_ != ';') syntax_error(kErrCommaSemicolon);
  lua_pop(L_, 1);
}

// declarator ::= identifier { fixed_array_size }  (of a typedef)
void Parser::type_dcl_name(int type) {
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  // Leaves the declared type at name + 1: the type itself without dimensions, or a new array node.
  // The completeness check below tells the two apart by comparing it with the original.
  fixed_array_size_l(type);
  // A typedef of a struct or union only declared forward would let it hold itself.
  if (standard_ && struct_forward_seen_) {
    check_complete_member(lua_gettop(L_), !lua_rawequal(L_, -1, type));
  }
  if (idl4_ && repeats_typedef(name, lua_gettop(L_))) {
    // A repeated typedef adds no second node. Cutting the stack back to just below the name leaves
    // the type on top, ready for the next declarator.
    lua_settop(L_, name - 1);
    return;
  }
  lua_createtable(L_, 0, 5);
  // Moves the new table below the type, so that put_field can take the type from the top and the
  // table ends up at name + 1, where define() is told to find it.
  lua_insert(L_, -2);
  put_field(L_, -2, field::kOriginalType);
  define(name, Kind::TYPEDEF, name + 1);
  callback("typedef", lua_gettop(L_));
  lua_pop(L_, 3);
}

// fixed_array_size ::= "[" positive_int_const "]"
// Pushes the type with the dimensions applied: the innermost array is completed first.
void Parser::fixed_array_size_l(int type) {
  if (tok_ != '[') {
    // Without a dimension only ',' or ';' may follow, so a stray token after a declarator is
    // caught here for typedefs, members and union cases alike.
    if (tok_ != ',' && tok_ != ';') syntax_error(kErrDimension);
    lua_pushvalue(L_, type);
    return;
  }
  enter();
  next_token();
  typed_const(ExprContext::ArrayDim, bound_type(), "array dimension");
  recognize(']');
  // The recursion reads the remaining dimensions and leaves the element type above this length.
  // For "m[2][3]" the call for [3] builds an array of 3 of the base type, and this one then wraps
  // it in an array of 2.
  fixed_array_size_l(type);
  lua_createtable(L_, 0, 3);
  lua_pushstring(L_, kArrayType);
  put_field(L_, -2, field::kNodeType);
  // The stack holds length, element type and table. The two inserts bring each value to the top in
  // turn, so put_field can consume it and one array node remains.
  lua_insert(L_, -2);
  put_field(L_, -2, field::kElementType);
  lua_insert(L_, -2);
  put_field(L_, -2, field::kLength);
  callback("array", lua_gettop(L_));
  leave();
}

// type_spec ::= simple_type_spec | constr_type_spec
void Parser::type_spec(NameContext context) {
  if (starts_simple_type(tok_, standard_)) {
    simple_type_spec(context);
  } else if (tok_ == TK_STRUCT || tok_ == TK_UNION || tok_ == TK_ENUM) {
    constr_type_spec();
  } else {
    syntax_error(kErrTypeSpec);
  }
}

// simple_type_spec ::= base_type_spec | sequence_type | string_type | fixed_pt_type | scoped_name
void Parser::simple_type_spec(NameContext context) {
  if (starts_base_type(tok_, standard_)) {
    base_type_spec();
  } else if (tok_ == TK_SEQUENCE) {
    sequence_type();
  } else if (tok_ == TK_STRING || (standard_ && tok_ == TK_WSTRING)) {
    string_type();
  } else if (tok_ == TK_FIXED) {
    fixed_pt_type();
  } else if (starts_scoped_name(tok_)) {
    scoped_name(context);
  } else if (tok_ == kTokenMap) {
    map_type();
  } else {
    syntax_error(kErrSimpleTypeSpec);
  }
}

// base_type_spec ::= float | integer | "char" | "boolean" | "octet" | "any" | "Object" | ...
void Parser::base_type_spec() {
  Kind kind;
  switch (tok_) {
    case TK_CHAR:
      kind = Kind::CHAR;
      break;
    case TK_BOOLEAN:
      kind = Kind::BOOLEAN;
      break;
    case TK_OCTET:
      kind = Kind::OCTET;
      break;
    case TK_ANY:
      kind = Kind::ANY;
      break;
    case TK_OBJECT:
      kind = Kind::OBJECT;
      break;
    case TK_VALUEBASE:
      kind = Kind::VALUEBASE;
      break;
    case TK_WCHAR:
      if (!standard_) syntax_error(kErrFloatOrInt);
      next_token();
      // The wide character node comes from a stack slot kept by the parser, not from push_basic,
      // so this case must return before the common ending below.
      push_slot(wchar_slot_);
      return;
    default:
      float_type_or_int_type();
      return;
  }
  next_token();
  push_basic(kind);
}

// floating_pt_type | integer_type ::= "float" | "double" | "long" "double" | integer_type
void Parser::float_type_or_int_type() {
  switch (tok_) {
    case TK_FLOAT:
      next_token();
      push_basic(Kind::FLOAT);
      break;
    case TK_DOUBLE:
      next_token();
      push_basic(Kind::DOUBLE);
      break;
    case TK_SHORT:
    case TK_UNSIGNED:
      integer_type(false);
      break;
    case TK_LONG:
      // "long" alone does not settle the type: a second "long" or a "double" is consumed as part
      // of it, and any other token is left for the caller to judge.
      next_token();
      if (test_next(TK_LONG)) {
        push_basic(Kind::LLONG);
      } else if (test_next(TK_DOUBLE)) {
        push_basic(Kind::LDOUBLE);
      } else {
        push_basic(Kind::LONG);
      }
      break;
    case kTokenInt8:
    case kTokenUInt8:
    case kTokenInt16:
    case kTokenUInt16:
    case kTokenInt32:
    case kTokenUInt32:
    case kTokenInt64:
    case kTokenUInt64:
      sized_integer();
      break;
    default:
      syntax_error(kErrFloatOrInt);
  }
}

// integer_type ::= "short" | "long" | "long" "long" | "unsigned" unsigned_int_tail
void Parser::integer_type(bool in_switch) {
  // A leading "long" never gets here from float_type_or_int_type or switch_type_spec, which read
  // it themselves. Whatever is not "short" must therefore be "unsigned".
  if (test_next(TK_SHORT)) {
    push_basic(Kind::SHORT);
    return;
  }
  recognize(TK_UNSIGNED);
  unsigned_int_tail(in_switch);
}

// unsigned_int_tail ::= "short" | "long" | "long" "long"
// Only a union's switch lets ")" follow "unsigned long"; elsewhere it is "'long' expected".
void Parser::unsigned_int_tail(bool in_switch) {
  if (test_next(TK_SHORT)) {
    push_basic(Kind::USHORT);
  } else if (test_next(TK_LONG)) {
    if (test_next(TK_LONG)) {
      push_basic(Kind::ULLONG);
    } else if (tok_ == TK_ID || tok_ == '>' || tok_ == ',' || tok_ == ';' ||
               (in_switch && tok_ == ')')) {
      push_basic(Kind::ULONG);
    } else {
      syntax_error(kErrLong);
    }
  } else {
    syntax_error(kErrLongOrShort);
  }
}

// string_type ::= ("string" | "wstring") [ "<" positive_int_const ">" ]
// "string" (the shared node) or, in the standard mode, "wstring" and bounded forms
// {_type "string" or "wstring", maxlength = N}.
void Parser::string_type() {
  bool wide = tok_ == TK_WSTRING;
  next_token();
  // Outside the standard mode a '<' is left unread, so a bounded string fails in the production
  // that asked for the type.
  if (!standard_ || tok_ != '<') {
    if (wide) {
      push_slot(wstring_slot_);
    } else {
      push_basic(Kind::STRING);
    }
    return;
  }
  next_token();
  typed_const(ExprContext::SequenceBound, bound_type(), "string bound");
  recognize('>');
  lua_createtable(L_, 0, 2);
  // The bound was pushed first; swapping the table below it lets put_field take the bound from the
  // top.
  lua_insert(L_, -2);
  put_field(L_, -2, field::kMaxLength);
  lua_pushstring(L_, wide ? "wstring" : "string");
  put_field(L_, -2, field::kNodeType);
}

// sequence_type ::= "sequence" "<" simple_type_spec [ "," positive_int_const ] ">"
void Parser::sequence_type() {
  enter();
  recognize(TK_SEQUENCE);
  recognize('<');
  const int annotations = template_argument_annotations();
  simple_type_spec(NameContext::SequenceElement);
  if (standard_) note_sequence_element(lua_gettop(L_));
  if (test_next(',')) {
    typed_const(ExprContext::SequenceBound, bound_type(), "sequence bound");
    recognize('>');
  } else if (test_next('>')) {
    // A sequence without a bound is stored with length 0. A written bound cannot collide with
    // that, since the grammar asks for a positive constant there.
    lua_pushinteger(L_, 0);
  } else {
    syntax_error(kErrCommaOrAngle);
  }
  lua_createtable(L_, 0, 3);
  lua_pushliteral(L_, "sequence");
  put_field(L_, -2, field::kNodeType);
  // From element, bound, table the inserts bring first the bound and then the element to the top,
  // until only the sequence node is left.
  lua_insert(L_, -2);
  put_field(L_, -2, field::kMaxLength);
  lua_insert(L_, -2);
  put_field(L_, -2, field::kElementType);
  if (annotations != 0) {
    push_slot(annotations);
    lua_setfield(L_, -2, "element_annotations");
  }
  callback("sequence", lua_gettop(L_));
  leave();
}

// fixed_pt_type ::= "fixed" "<" positive_int_const "," positive_int_const ">"
void Parser::fixed_pt_type() {
  recognize(TK_FIXED);
  recognize('<');
  ExprType digits = bound_type();
  // Five bits hold at most 31, so the range check of typed_const enforces the limit on the digits.
  if (standard_) digits.bits = 5;  // at most 31 digits
  digits.name = standard_ ? "fixed digits (1 to 31)" : digits.name;
  typed_const(ExprContext::FixedDigits, digits, "fixed digits");
  // The count is saved now because reading the scale overwrites last_value_.
  const int64_t digit_count = static_cast<int64_t>(last_value_.integer);
  recognize(',');
  ExprType scale = bound_type();
  // Unlike the digits, the scale may be 0: fixed<5,0> is a whole number.
  scale.positive = false;
  typed_const(ExprContext::FixedDigits, scale, "fixed scale");
  recognize('>');
  // By now last_value_ is the scale: fixed<5,2> passes, fixed<3,4> does not.
  if (standard_ && last_value_.integer > digit_count) {
    semantic_error("the scale of a fixed type exceeds its digits");
  }
  if (!standard_) {
    // The default mode reads both numbers only for their syntax and checks, then drops them in
    // favour of the shared node.
    lua_pop(L_, 2);
    push_basic(Kind::FIXED);
    return;
  }
  // The standard form keeps both: {_type "fixed", digits, scale}.
  lua_createtable(L_, 0, 3);
  // The table goes below both numbers. The scale lies on top and is stored first, with the table
  // at -3; once it is gone the table is at -2 for the digits.
  lua_insert(L_, -3);
  put_field(L_, -3, field::kScale);
  put_field(L_, -2, field::kDigits);
  lua_pushliteral(L_, "fixed");
  put_field(L_, -2, field::kNodeType);
}

// constr_type_spec ::= struct_type | union_type | enum_type
void Parser::constr_type_spec() {
  switch (tok_) {
    case TK_STRUCT:
      struct_type();
      break;
    case TK_UNION:
      union_type();
      break;
    case TK_ENUM:
      enum_type();
      break;
    default:
      syntax_error(kErrConstrType);
  }
}

// struct_type ::= "struct" identifier "{" member_list "}"
void Parser::struct_type() {
  enter();
  recognize(TK_STRUCT);
  recognize(TK_ID);
  push_id();
  // The struct is defined before its body is read, so that the members are declared in its scope
  // and may already refer to its name.
  define(lua_gettop(L_), Kind::STRUCT, 0);
  recognize('{');
  member_l();
  goto_father_scope();
  recognize('}');
  callback("struct", lua_gettop(L_));
  // Removes the identifier from under the node: like the other type productions, this one must
  // leave exactly one value for type_spec's caller.
  lua_remove(L_, -2);
  leave();
}

// union_type ::= "union" identifier "switch" union_body
void Parser::union_type() {
  enter();
  recognize(TK_UNION);
  recognize(TK_ID);
  push_id();
  recognize(TK_SWITCH);
  define(lua_gettop(L_), Kind::UNION, 0);
  union_body(lua_gettop(L_));
  lua_remove(L_, -2);
  leave();
}

// union_body ::= "(" switch_type_spec ")" "{" switch_body "}"
// From "(" of the switch to the closing "}"; the union's scope is open and is closed here.
void Parser::union_body(int node) {
  // -1 says that the union has no default case. case_dcl replaces it with the position of the
  // default record when it meets one.
  lua_pushinteger(L_, -1);
  put_field(L_, node, field::kDefault);
  recognize('(');
  if (starts_annotation()) {  // IDL 4: `switch (@key long)`, the discriminator a key
    const int annotations = annotation_list();
    if (annotations != 0) {
      check_placement(kAtDiscriminator);
      push_slot(annotations);
      lua_setfield(L_, node, "switch_annotations");
    }
  }
  switch_type_spec();
  put_field(L_, node, field::kSwitch);
  recognize(')');
  recognize('{');
  CaseContext cases;
  cases.union_slot = slot_count_;  // unique to this union
  // put_field took the type off the stack, so it is fetched again to classify it. The result in
  // cases.type is what case_label checks each label against.
  get_field(L_, node, field::kSwitch);
  if (standard_) {
    classify_type(lua_gettop(L_), &cases.type);
    if (cases.type.cls != ExprType::Class::Integer && cases.type.cls != ExprType::Class::Char &&
        cases.type.cls != ExprType::Class::Boolean && cases.type.cls != ExprType::Class::Enum &&
        cases.type.cls != ExprType::Class::WChar) {
      semantic_error("the discriminator of a union must be an integer, char, boolean or enum");
    }
  }
  lua_pop(L_, 1);
  case_l(node, &cases);
  // Possible only after case_l, when cases holds the final number of labels.
  if (standard_ && cases.has_default) check_default_possible(cases);
  recognize('}');
  goto_father_scope();
  callback("union", node);
}

// enum_type ::= "enum" identifier "{" enumerator { "," enumerator } "}"
void Parser::enum_type() {
  recognize(TK_ENUM);
  recognize(TK_ID);
  push_id();
  // The slot returned identifies this enum and is stored below as the owner of every enumerator.
  int enum_slot = define(lua_gettop(L_), Kind::ENUM, 0);
  int node = lua_gettop(L_);
  EnumValues values;
  if (idl4_) values.bound = enum_bit_bound(node);
  recognize('{');
  for (;;) {
    const int annotations = starts_annotation() ? annotation_list() : 0;
    if (annotations != 0) check_placement(kAtEnumerator);
    recognize(TK_ID);
    push_id();
    if (annotations != 0) {  // enumerators are texts: their annotations go by name
      // Pushes the table that maps enumerator names to annotation lists. The name is then at -2
      // and is copied as the key, which leaves the original in place for the declaration below.
      int list = list_field(L_, node, field::kEnumeratorAnnotations);
      lua_pushvalue(L_, -2);
      push_slot(annotations);
      lua_rawset(L_, list);
      lua_pop(L_, 1);
    }
    if (idl4_) check_enumerator_value(enum_slot, annotations, lua_gettop(L_), &values);
    dcl_name(lua_gettop(L_), node, 0);
    // Must directly follow dcl_name, because it relies on the enumerator's entry still being the
    // last one.
    entries_.back().owner = enum_slot;  // so that labels and constants know its type
    size_t length = 0;
    const char* name = lua_tolstring(L_, -1, &length);
    register_id(name, length);
    lua_pop(L_, 1);
    // After a comma another enumerator is required, so a trailing comma before '}' ends in an
    // error at recognize(TK_ID).
    if (test_next(',')) continue;
    if (tok_ == '}') break;
    syntax_error(kErrCommaOrEnd);
  }
  recognize('}');
  callback("enum", node);
  lua_remove(L_, -2);
}

// struct_type | union_type | "struct" identifier | "union" identifier  (the last two forward)
void Parser::union_or_struct() {
  if (test_next(TK_STRUCT)) {
    recognize(TK_ID);
    push_id();
    int name = lua_gettop(L_);
    if (idl4_ && tok_ == ':') {  // IDL 4: struct D : B { ... }
      // struct_base takes the place of define() here: it is expected to open the struct's scope
      // and leave the node at name + 1, as the branch below does.
      struct_base(name);
      recognize('{');
      member_l();
      recognize('}');
      goto_father_scope();
      callback("struct", name + 1);
    } else if (tok_ == '{') {
      define(name, Kind::STRUCT, 0);
      next_token();
      member_l();
      recognize('}');
      goto_father_scope();
      callback("struct", name + 1);
    } else if (tok_ == ';') {
      dcl_forward(name, Kind::STRUCT);
    } else {
      syntax_error(kErrUnionBodyOrEnd);
    }
    // All three branches leave one value above the name, the forward declaration included, so a
    // single pop serves them all.
    lua_pop(L_, 2);
  } else if (test_next(TK_UNION)) {
    recognize(TK_ID);
    push_id();
    if (standard_ && tok_ == ';') {  // the standard has forward unions too
      dcl_forward(lua_gettop(L_), Kind::UNION);
      lua_pop(L_, 2);
      return;
    }
    define(lua_gettop(L_), Kind::UNION, 0);
    if (tok_ != TK_SWITCH) syntax_error(kErrSwitch);
    next_token();
    union_body(lua_gettop(L_));
    lua_pop(L_, 2);
  } else {
    syntax_error(kErrStructOrUnion);
  }
}

// switch_type_spec ::= integer_type | "char" | "boolean" | "enum" ... | scoped_name
void Parser::switch_type_spec() {
  switch (tok_) {
    case TK_SHORT:
    case TK_UNSIGNED:
      integer_type(true);
      break;
    case TK_LONG:
      next_token();
      if (test_next(TK_LONG)) {
        push_basic(Kind::LLONG);
      } else if (tok_ == ')') {
        push_basic(Kind::LONG);
      } else {
        syntax_error(kErrLong);
      }
      break;
    case TK_CHAR:
      next_token();
      push_basic(Kind::CHAR);
      break;
    case TK_BOOLEAN:
      next_token();
      push_basic(Kind::BOOLEAN);
      break;
    case TK_WCHAR:
      if (!standard_) syntax_error(kErrSwitchType);
      next_token();
      push_slot(wchar_slot_);
      break;
    case TK_ENUM:
      if (standard_) {  // an enum declared in place
        enum_type();
        break;
      }
      next_token();
      // The default mode accepts the bare word "enum" as a switch type. The nil keeps the rule
      // that one value is pushed, and it leaves the field of the union unset.
      lua_pushnil(L_);
      break;
    case TK_ID:
    case ':':
      scoped_name(NameContext::SwitchType);
      break;
    case kTokenInt8:
    case kTokenUInt8:
    case kTokenInt16:
    case kTokenUInt16:
    case kTokenInt32:
    case kTokenUInt32:
    case kTokenInt64:
    case kTokenUInt64:
      sized_integer();
      break;
    case TK_OCTET:  // IDL 4 lets an octet discriminate
      if (!idl4_) syntax_error(kErrSwitchType);
      next_token();
      push_basic(Kind::OCTET);
      break;
    default:
      syntax_error(kErrSwitchType);
  }
}

// switch_body ::= case { case }
void Parser::case_l(int node, CaseContext* cases) {
  if (tok_ != TK_CASE && tok_ != TK_DEFAULT && !starts_annotation()) {
    syntax_error(kErrCaseOrDefault);
  }
  for (;;) {
    case_dcl(node, cases);
    if (tok_ == TK_CASE || tok_ == TK_DEFAULT || starts_annotation()) continue;
    if (tok_ == '}') break;
    syntax_error(kErrCaseOrEnd);
  }
}

// case ::= case_label { case_label } element_spec ";"
// One member with all its labels: a record per label, the first one declaring the name.
void Parser::case_dcl(int node, CaseContext* cases) {
  enter();
  // IDL 4: annotations before the labels or between them and the member
  int annotations = starts_annotation() ? annotation_list() : 0;
  if (annotations != 0) check_placement(kAtCase);
  uint64_t listed = annotations != 0 ? listed_bits_ : 0;
  // case_label pushes exactly one value per label, so the labels occupy the slots from first_label
  // to last_label and can be walked by index later.
  int first_label = lua_gettop(L_) + 1;
  int default_label = 0;
  for (;;) {
    // Noted before case_label consumes the token that tells the two forms apart.
    bool is_default = tok_ == TK_DEFAULT;
    case_label(cases);
    if (is_default) default_label = lua_gettop(L_);
    if (tok_ == TK_CASE || tok_ == TK_DEFAULT) continue;
    if (starts_type_spec(tok_, standard_)) break;
    // A second list is accepted only if none stood before the labels; otherwise the annotation
    // falls through to the syntax error.
    if (starts_annotation() && annotations == 0) {
      annotations = annotation_list();
      if (annotations != 0) check_placement(kAtCase);
      // Copied at once, because an inline struct in the type may read annotations of its own and
      // overwrite listed_bits_.
      listed = listed_bits_;
      if (starts_type_spec(tok_, standard_)) break;
    }
    syntax_error(kErrCaseOrType);
  }
  int last_label = lua_gettop(L_);
  if (!starts_type_spec(tok_, standard_)) syntax_error(kErrTypeSpec);
  type_spec(NameContext::ParamType);
  int type = lua_gettop(L_);
  if (standard_) check_complete_member(type);
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  if (standard_) {  // a member may be an array
    fixed_array_size_l(type);
    // The array type replaces the plain one in its slot, so that every record built below refers
    // to it.
    lua_replace(L_, type);
  }
  for (int label = first_label; label <= last_label; ++label) {
    lua_createtable(L_, 0, 3);
    int record = lua_gettop(L_);
    set_field(L_, record, field::kType, type);
    set_field(L_, record, field::kLabel, label);
    if (annotations != 0) set_annotations(record, annotations);
    // "case 1: case 2: long x;" gives two records named x. Only the first goes through dcl_name;
    // declaring the name again for the second would clash with the first.
    if (label == first_label) {
      if (annotations != 0) check_member_annotations(record, type, listed);
      dcl_name(name, node, record);
      size_t length = 0;
      const char* text = lua_tolstring(L_, name, &length);
      register_id(text, length);
    } else {
      set_field(L_, record, field::kName, name);
      append(node, record);
    }
    if (label == default_label) {
      // The record was just appended, so the list's length is its position, counted from 1. With
      // "case 1: long a; case 2: default: long b;" the third record is the default and 3 is
      // stored.
      lua_pushinteger(L_, static_cast<lua_Integer>(lua_objlen(L_, node)));
      put_field(L_, node, field::kDefault);
    }
    lua_pop(L_, 1);
  }
  recognize(';');
  // Cuts away the labels, the type and the name in one step, however many labels there were.
  lua_settop(L_, first_label - 1);
  leave();
}

// case_label ::= "case" const_exp ":" | "default" ":"
void Parser::case_label(CaseContext* cases) {
  if (test_next(TK_CASE)) {
    typed_const(ExprContext::CaseLabel, cases->type, "case label");
    if (standard_) recognize(':');
    check_label(cases->union_slot, last_value_);
    ++cases->labels;
  } else if (test_next(TK_DEFAULT)) {
    recognize(':');
    if (cases->has_default) semantic_error("A default case can appear at most once.");
    cases->has_default = true;
    // The default label has no value, but it must still fill a stack slot, because case_dcl counts
    // on one for each label.
    lua_pushliteral(L_, "none");
  } else {
    syntax_error(kErrCaseOrDefault);
  }
}

// member_list ::= member { member }
void Parser::member_l() {
  if (idl4_ && tok_ == '}') return;  // IDL 4 has empty structs
  if (!starts_type_spec(tok_, standard_) && !starts_annotation()) syntax_error(kErrTypeSpec);
  for (;;) {
    member(nullptr);
    if (starts_type_spec(tok_, standard_) || starts_annotation()) continue;
    if (tok_ == '}') break;
    syntax_error(kErrMemberOrEnd);
  }
}

// member ::= type_spec declarator { "," declarator } ";"
void Parser::member(const char* access) {
  enter();
  // An inline struct of the member's type has members of its own: their annotations come back.
  const int outer_annotations = member_annotations_;
  const uint64_t outer_listed = member_listed_;
  member_annotations_ = starts_annotation() ? annotation_list() : 0;
  if (member_annotations_ != 0) check_placement(kAtMember);
  // Kept in a member because declarator() needs it after type_spec, when an inline struct may
  // already have changed listed_bits_.
  member_listed_ = member_annotations_ != 0 ? listed_bits_ : 0;
  type_spec(NameContext::Type);
  int type = lua_gettop(L_);
  if (standard_) check_complete_member(type);
  declarator(type, access);
  while (test_next(',')) declarator(type, access);
  if (tok_ != ';') syntax_error(kErrCommaSemicolon);
  // Members consume their own ';', unlike the declarations that definition() and export_dcl()
  // finish.
  next_token();
  lua_pop(L_, 1);
  member_annotations_ = outer_annotations;
  member_listed_ = outer_listed;
  leave();
}

// declarator ::= identifier { fixed_array_size }
void Parser::declarator(int type, const char* access) {
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  lua_createtable(L_, 0, 3);
  int record = lua_gettop(L_);
  fixed_array_size_l(type);
  // Takes the type that fixed_array_size_l pushed, with any dimensions applied. The plain type
  // stays in its slot for the next declarator of the same member.
  put_field(L_, record, field::kType);
  if (access != nullptr) {
    lua_pushstring(L_, access);
    put_field(L_, record, field::kAccess);
  }
  if (standard_ && access != nullptr) check_not_inherited(name);
  if (idl4_) {
    check_base_member(name);
    if (member_annotations_ != 0) {
      set_annotations(record, member_annotations_);
      check_member_annotations(record, type, member_listed_);
    }
  }
  // The owner is whatever scope is open, so the same code serves struct and exception members.
  push_current_node();
  dcl_name(name, lua_gettop(L_), record);
  size_t length = 0;
  const char* text = lua_tolstring(L_, name, &length);
  register_id(text, length);
  // Pops the owner, the record and the name. text points into the name's string, so this has to
  // come after register_id.
  lua_pop(L_, 3);
}

// ---------------------------------------------------------------------------------------------
// Constants and exceptions

// const_dcl ::= "const" const_type identifier "=" const_exp
void Parser::const_dcl() {
  recognize(TK_CONST);
  const_type();
  int type = lua_gettop(L_);
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  recognize('=');
  ExprType value_type;
  // The declared type is classified before the expression is read, because typed_const needs it to
  // check the value.
  classify_type(type, &value_type);
  subject_.assign("constant '").append(lua_tostring(L_, name)).append("'");
  typed_const(ExprContext::Constant, value_type, subject_.c_str());
  lua_createtable(L_, 0, 6);
  int node = lua_gettop(L_);
  set_field(L_, node, field::kType, type);
  // typed_const left the value directly below the new table, hence node - 1.
  set_field(L_, node, field::kValue, node - 1);
  // The name is defined only after its expression has been read, so a constant cannot refer to
  // itself.
  define(name, Kind::CONST, node);
  // define() has just added the constant's entry, which makes it the last one. Declaring anything
  // else in between would attach the value to the wrong entry.
  remember_value(static_cast<int>(entries_.size()) - 1);
  callback("const", node);
  lua_settop(L_, type - 1);
}

// const_type ::= integer | "char" | "boolean" | float | string | "fixed" | "octet" | scoped_name
void Parser::const_type() {
  switch (tok_) {
    case TK_CHAR:
    case TK_BOOLEAN:
    case TK_OCTET:
      base_type_spec();
      break;
    case TK_STRING:
      string_type();
      break;
    case TK_WSTRING:
    case TK_WCHAR:
      if (!standard_) syntax_error(kErrConstType);
      if (tok_ == TK_WCHAR) {
        base_type_spec();
      } else {
        string_type();
      }
      break;
    case TK_FIXED:
      // A constant's type is the bare word "fixed", without digits and scale in angle brackets, so
      // fixed_pt_type cannot be used here.
      next_token();
      push_basic(Kind::FIXED);
      break;
    case TK_ID:
    case ':':
      scoped_name(NameContext::Type);
      break;
    case TK_FLOAT:
    case TK_DOUBLE:
    case TK_SHORT:
    case TK_UNSIGNED:
    case TK_LONG:
    case kTokenInt8:
    case kTokenUInt8:
    case kTokenInt16:
    case kTokenUInt16:
    case kTokenInt32:
    case kTokenUInt32:
    case kTokenInt64:
    case kTokenUInt64:
      float_type_or_int_type();
      break;
    default:
      syntax_error(kErrConstType);
  }
}

// except_dcl ::= "exception" identifier "{" { member } "}"
void Parser::except_dcl() {
  recognize(TK_EXCEPTION);
  recognize(TK_ID);
  push_id();
  define(lua_gettop(L_), Kind::EXCEPTION, 0);
  // Members are read in a plain loop and not through member_l, which would demand at least one
  // outside IDL 4: an exception may be empty.
  recognize('{');
  while (starts_type_spec(tok_, standard_) || starts_annotation()) member(nullptr);
  if (tok_ != '}') syntax_error(kErrExceptionBody);
  goto_father_scope();
  recognize('}');
  callback("except", lua_gettop(L_));
  lua_pop(L_, 2);
}

// ---------------------------------------------------------------------------------------------
// Interfaces

// interface | value ::= ["local"] "interface" ... | "abstract" ... | ["custom"] "valuetype" ...
void Parser::inter_value_event() {
  switch (tok_) {
    case TK_INTERFACE:
    case TK_LOCAL: {
      // header is the name of the field that interface_tail sets to true in the node, or null for
      // an interface without a modifier.
      const char* header = tok_ == TK_LOCAL ? field::kHeader.text : nullptr;
      if (header != nullptr) next_token();
      recognize(TK_INTERFACE);
      recognize(TK_ID);
      push_id();
      interface_tail(lua_gettop(L_), header);
      callback("interface", lua_gettop(L_));
      lua_pop(L_, 2);
      break;
    }
    case TK_ABSTRACT:
      next_token();
      abstract_tail();
      break;
    case TK_VALUETYPE:
      next_token();
      recognize(TK_ID);
      push_id();
      // value_tail leaves nothing on the stack, so only the name is popped, while the interface
      // and event cases pop two values.
      value_tail(lua_gettop(L_), nullptr);
      lua_pop(L_, 1);
      break;
    case TK_CUSTOM:
      next_token();
      value_or_event();
      break;
    case TK_EVENTTYPE:
      next_token();
      recognize(TK_ID);
      push_id();
      eventtype_tail(lua_gettop(L_), nullptr);
      // eventtype_tail may leave nil instead of a node. The callback is then skipped, but the nil
      // still has to be popped.
      if (!lua_isnil(L_, -1)) callback("eventtype", lua_gettop(L_));
      lua_pop(L_, 2);
      break;
    default:
      syntax_error(kErrAbstractTail);
  }
}

// abstract_tail ::= ("interface" | "valuetype" | "eventtype") identifier ...
void Parser::abstract_tail() {
  // Saved because next_token changes tok_, and the choice of the tail is made only after the name
  // has been read.
  int token = tok_;
  if (token != TK_INTERFACE && token != TK_VALUETYPE && token != TK_EVENTTYPE) {
    syntax_error(kErrInterValueEvent);
  }
  next_token();
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  if (token == TK_INTERFACE) {
    interface_tail(name, field::kAbstract);
    callback("interface", name + 1);
    lua_pop(L_, 1);
  } else if (token == TK_VALUETYPE) {
    value_tail(name, field::kAbstract);
  } else {
    eventtype_tail(name, field::kAbstract);
    if (!lua_isnil(L_, -1)) callback("eventtype", name + 1);
    lua_pop(L_, 1);
  }
  lua_pop(L_, 1);
}

// interface_tail ::= ";" | [ ":" scoped_name { "," scoped_name } ] "{" export_list "}"
void Parser::interface_tail(int name, const char* header_field) {
  if (tok_ == ';') {
    dcl_forward(name, Kind::INTERFACE, header_field);
    return;
  }
  if (tok_ != ':' && tok_ != '{') syntax_error(kErrInterfaceHeader);
  if (test_next(':')) {
    scoped_name(NameContext::InterfaceBase);  // the first base is looked up outside
    require_complete(lua_gettop(L_));
    // A base may be named through a typedef, so it is resolved before it is checked and appended
    // to the node.
    if (standard_) resolve_typedefs(lua_gettop(L_));
    define(name, Kind::INTERFACE, 0, header_field);
    int node = lua_gettop(L_);
    if (standard_) check_base(node, node - 1, 0, "interface");
    // The first base was pushed before define() and therefore lies just below the node. Later
    // bases are read with the interface's scope already open and lie above it.
    append(node, node - 1);
    while (test_next(',')) {
      scoped_name(NameContext::InterfaceBase);
      require_complete(lua_gettop(L_));
      if (standard_) {
        resolve_typedefs(lua_gettop(L_));
        check_base(node, lua_gettop(L_), 0, "interface");
      }
      append(node, lua_gettop(L_));
      lua_pop(L_, 1);
    }
    if (tok_ != '{') syntax_error(kErrCommaOrBrace);
    if (standard_) {
      // Inherited names can be compared only when all bases are known, and this is done before the
      // body adds declarations of its own.
      check_inherited_clashes(record_bases(node));
    }
    // Takes the first base out from under the node, which moves the node to name + 1, where
    // abstract_tail expects it.
    lua_remove(L_, node - 1);
  } else {
    define(name, Kind::INTERFACE, 0, header_field);
  }
  next_token();
  export_l();
  recognize('}');
  if (header_field != nullptr) set_true(L_, lua_gettop(L_), header_field);
  goto_father_scope();
}

// export_list ::= { export }
void Parser::export_l() {
  // The loop may run zero times: unlike a module, an interface can have an empty body.
  while (tok_ != '}') {
    if (!starts_export(tok_, standard_) && !starts_annotation() && tok_ != kTokenMap) {
      syntax_error(kErrInterfaceBody);
    }
    export_dcl();
  }
}

// export ::= (type_dcl | const_dcl | except_dcl | attr_dcl | op_dcl) ";"
void Parser::export_dcl() {
  enter();
  if (starts_annotation()) {
    pending_annotations_ = annotation_list();
    if (annotation_declared_) {  // `@annotation Name { ... };`, as in a module
      annotation_declared_ = false;
      pending_annotations_ = 0;
      recognize(';');
      leave();
      return;
    }
    // An operation has no keyword of its own, so this answer alone does not prove that one
    // follows. The placement is checked only if the token can start an operation; otherwise the
    // switch below reports the syntax error.
    const bool operation = definition_place() == kAtOperation;
    if (!operation || tok_ == TK_ONEWAY || tok_ == TK_VOID || starts_param_type_here()) {
      check_placement(definition_place());
    }
  }
  switch (tok_) {
    case TK_TYPEDEF:
    case TK_ENUM:
    case TK_NATIVE:
    case TK_STRUCT:
    case TK_UNION:
      type_dcl();
      break;
    case TK_CONST:
      const_dcl();
      break;
    case TK_EXCEPTION:
      except_dcl();
      break;
    case TK_READONLY:
    case TK_ATTRIBUTE:
      attr_dcl();
      break;
    case kTokenBitset:
      bitset_dcl();
      break;
    case kTokenBitmask:
      bitmask_dcl();
      break;
    default:
      if (tok_ != TK_ONEWAY && tok_ != TK_VOID && !starts_param_type_here()) {
        syntax_error(kErrExport);
      }
      op_dcl();
  }
  recognize(';');
  pending_annotations_ = 0;
  leave();
}

// ---------------------------------------------------------------------------------------------
// Operations

// op_dcl ::= [ "oneway" ] op_type_spec identifier parameter_dcls [ raises_expr ] [ context_expr ]
void Parser::op_dcl() {
  bool oneway = test_next(TK_ONEWAY);
  if (!oneway && tok_ != TK_VOID && !starts_param_type_here()) {
    syntax_error(kErrOnewayOrType);
  }
  op_type_spec();
  int type = lua_gettop(L_);
  // Tested on the node that op_type_spec pushed, so it comes after the type has been read and
  // before anything is declared.
  if (oneway && !has_type(L_, type, "void")) {
    semantic_error("An operation with the oneway attribute must specify a 'void' return type.");
  }
  recognize(TK_ID);
  push_id();
  lua_createtable(L_, 0, 8);
  int node = lua_gettop(L_);
  if (oneway) {
    set_true(L_, node, field::kOneway);
  } else {
    // A oneway operation gets no result field at all; the oneway mark takes its place.
    set_field(L_, node, field::kResult, type);
  }
  // The table already holds its first fields when it is handed over. define() opens the
  // operation's scope, in which the parameters are declared and which goto_father_scope closes
  // below.
  define(node - 1, Kind::OPERATION, node);
  parameter_dcls(node);
  raises_expr_e(node);
  context_expr_e(node);
  // Waits until the parameters and the raises clause are in the node, since the check is given
  // nothing but the node.
  if (standard_ && oneway) check_oneway(node);
  goto_father_scope();
  callback("operation", node);
  lua_settop(L_, type - 1);
}

// op_type_spec ::= param_type_spec | "void"
void Parser::op_type_spec() {
  if (test_next(TK_VOID)) {
    push_basic(Kind::VOID);
  } else if (starts_param_type_here()) {
    param_type_spec();
  } else {
    syntax_error(kErrOpType);
  }
}

// param_type_spec ::= base_type_spec | string_type | scoped_name
void Parser::param_type_spec() {
  // There is no branch for sequence or fixed: in a signature such types are used through a
  // typedef's name.
  if (starts_base_type(tok_, standard_)) {
    base_type_spec();
  } else if (tok_ == TK_STRING || (standard_ && tok_ == TK_WSTRING)) {
    string_type();
  } else if (tok_ == kTokenMap) {  // (IDL 4)
    map_type();
  } else if (starts_scoped_name(tok_)) {
    scoped_name(NameContext::ParamType);
    // Only a forward struct or union is incomplete where a parameter or attribute names it.
    if (standard_ && struct_forward_seen_) check_complete_member(lua_gettop(L_));
  } else {
    syntax_error(kErrParamType);
  }
}

// parameter_dcls ::= "(" [ param_dcl { "," param_dcl } ] ")"
void Parser::parameter_dcls(int node) {
  recognize('(');
  // Returns before the list is requested, so an operation without parameters takes no trip through
  // the parameter loop.
  if (test_next(')')) return;
  if (tok_ != TK_IN && tok_ != TK_OUT && tok_ != TK_INOUT && !starts_annotation()) {
    syntax_error(kErrParamOrParen);
  }
  int list = list_field(L_, node, field::kParameters);
  for (;;) {
    param_dcl(list);
    if (test_next(',')) continue;
    // "raises" and "context" leave the loop too, so that recognize(')') below reports the missing
    // parenthesis.
    if (tok_ == TK_RAISES || tok_ == TK_CONTEXT || tok_ == ')') break;
    syntax_error(kErrParamFollow);
  }
  recognize(')');
  lua_pop(L_, 1);
}

// param_dcl ::= ("in" | "out" | "inout") param_type_spec identifier
void Parser::param_dcl(int list) {
  const int annotations = starts_annotation() ? annotation_list() : 0;
  if (annotations != 0) check_placement(kAtParameter);
  // Serves as an offset from kModeNames, the stack index of the first mode name, so 0, 1 and 2
  // must match the order in which the names lie there. The default branch leaves it unset and
  // relies on syntax_error not returning.
  int mode;  // in kParamModes
  switch (tok_) {
    case TK_IN:
      mode = 0;
      break;
    case TK_OUT:
      mode = 1;
      break;
    case TK_INOUT:
      mode = 2;
      break;
    default:
      syntax_error(kErrParamAttribute);
  }
  next_token();
  lua_createtable(L_, 0, 3);
  int record = lua_gettop(L_);
  lua_pushvalue(L_, kModeNames + mode);
  put_field(L_, record, field::kMode);
  if (annotations != 0) set_annotations(record, annotations);
  param_type_spec();
  put_field(L_, record, field::kType);
  recognize(TK_ID);
  push_id();
  // The name lies directly above the record, at record + 1, because put_field has already taken
  // the parameter's type off the stack.
  dcl_name(record + 1, list, record);
  size_t length = 0;
  const char* name = lua_tolstring(L_, -1, &length);
  register_id(name, length);
  lua_pop(L_, 2);
}

// raises_expr ::= "raises" "(" scoped_name { "," scoped_name } ")"
void Parser::raises_expr_e(int node) {
  if (!test_next(TK_RAISES)) {
    // The clause is optional. When it is absent, only the tokens that may follow it are accepted,
    // and they are left for context_expr_e and the caller.
    if (tok_ != ';' && tok_ != TK_CONTEXT) syntax_error(kErrRaisesContext);
    return;
  }
  recognize('(');
  int list = list_field(L_, node, field::kExceptions);
  for (;;) {
    scoped_name(NameContext::RaisesEntry);
    int entry = lua_gettop(L_);
    check_exception(entry);
    append(list, entry);
    lua_pop(L_, 1);
    if (test_next(',')) continue;
    if (tok_ == ')') break;
    syntax_error(kErrCloseParen);
  }
  recognize(')');
  lua_pop(L_, 1);
}

// context_expr ::= "context" "(" string_literal { "," string_literal } ")"
void Parser::context_expr_e(int node) {
  if (!test_next(TK_CONTEXT)) {
    if (tok_ != ';') syntax_error(kErrContextOrEnd);
    return;
  }
  recognize('(');
  int list = list_field(L_, node, field::kContexts);
  for (;;) {
    recognize(TK_STRING_LITERAL);
    push_id();
    lua_createtable(L_, 0, 1);
    // The stack is laid out by position: the string is at list + 1 and its empty record at list +
    // 2. Both are popped each round, so the positions hold for every string.
    dcl_name(list + 1, list, list + 2);
    size_t length = 0;
    const char* name = lua_tolstring(L_, list + 1, &length);
    register_id(name, length);
    lua_pop(L_, 2);
    if (test_next(',')) continue;
    if (tok_ == ')') break;
    syntax_error(kErrCommaOrParen);
  }
  recognize(')');
  lua_pop(L_, 1);
}

// ---------------------------------------------------------------------------------------------
// Attributes

// attr_dcl ::= [ "readonly" ] "attribute" param_type_spec identifier attr_names_and_raises
void Parser::attr_dcl() {
  bool readonly = test_next(TK_READONLY);
  if (readonly) {
    recognize(TK_ATTRIBUTE);
  } else if (!test_next(TK_ATTRIBUTE)) {
    syntax_error(kErrAttribute);
  }
  param_type_spec();
  int type = lua_gettop(L_);
  recognize(TK_ID);
  push_id();
  lua_createtable(L_, 0, 7);
  int node = lua_gettop(L_);
  set_field(L_, node, field::kType, type);
  if (readonly) set_true(L_, node, field::kReadonly);
  define(node - 1, Kind::ATTRIBUTE, node);
  if (readonly) {
    // A readonly attribute has only a getter, so it takes a plain "raises"; the other form takes
    // getraises and setraises. In both, a further name and a raises clause exclude each other.
    if (tok_ == TK_RAISES) {
      raises_expr_e(node);
    } else if (tok_ == ',') {
      attr_names(type, true);
    } else if (tok_ != ';') {
      syntax_error(kErrReadonlyRaises);
    }
  } else {
    if (tok_ == TK_GETRAISES || tok_ == TK_SETRAISES) {
      attr_raises_expr(node);
    } else if (tok_ == ',') {
      attr_names(type, false);
    } else if (tok_ != ';') {
      syntax_error(kErrAttrRaises);
    }
  }
  callback("attribute", node);
  lua_settop(L_, type - 1);
}

// attr_names ::= { "," identifier }
// The further names of one attribute declaration, each its own node of the same type.
void Parser::attr_names(int type, bool readonly) {
  while (test_next(',')) {
    recognize(TK_ID);
    push_id();
    lua_createtable(L_, 0, 6);
    int node = lua_gettop(L_);
    set_field(L_, node, field::kType, type);
    if (readonly) set_true(L_, node, field::kReadonly);
    define(node - 1, Kind::ATTRIBUTE, node);
    // Pops the name, the table and the value that define() pushes, so that the shared type is
    // still in its slot for the next name.
    lua_pop(L_, 3);
  }
}

// attr_raises_expr ::= get_excep_expr [ set_excep_expr ] | set_excep_expr
void Parser::attr_raises_expr(int node) {
  // Both clauses fill the same list. Each record carries its kind, so "getraises(A, B)
  // setraises(C)" gives three records, two marked getraises and one setraises.
  int list = list_field(L_, node, field::kRaises);
  if (test_next(TK_GETRAISES)) {
    exception_l(list, "getraises");
    if (test_next(TK_SETRAISES)) {
      exception_l(list, "setraises");
    } else if (tok_ != ';') {
      syntax_error(kErrSetraises);
    }
  } else {
    recognize(TK_SETRAISES);
    exception_l(list, "setraises");
  }
  lua_pop(L_, 1);
}

// What a raises list names must be an exception.
void Parser::check_exception(int entry) {
  if (has_type(L_, entry, "except")) return;
  const char* kind = type_of(L_, entry);
  // An entry that is not a table has no absolute name to fetch, so the value itself is printed, or
  // "?" if it cannot be read as text.
  if (lua_istable(L_, entry))
    get_field(L_, entry, field::kAbsoluteName);
  else
    lua_pushvalue(L_, entry);
  const char* name = lua_tostring(L_, -1);
  lua_pushfstring(L_, "The type of '%s' is %s, but it should be exception.",
                  name != nullptr ? name : "?", kind != nullptr ? kind : "nil");
  semantic_error(lua_tostring(L_, -1));
}

// exception_list ::= "(" scoped_name { "," scoped_name } ")"
// (getraises and setraises: the standard mode checks that they name exceptions)
void Parser::exception_l(int list, const char* kind) {
  recognize('(');
  do {
    lua_createtable(L_, 0, 2);
    lua_pushstring(L_, kind);
    put_field(L_, -2, field::kType);
    scoped_name(NameContext::RaisesEntry);
    if (standard_) check_exception(lua_gettop(L_));
    // put_field consumes the name's value, which leaves the record on top for append.
    put_field(L_, -2, field::kException);
    append(list, lua_gettop(L_));
    lua_pop(L_, 1);
  } while (test_next(','));
  recognize(')');
}

// ---------------------------------------------------------------------------------------------
// Scoped names

// scoped_name continued ::= "::" identifier
// One "::" step: the name at `name` is looked up inside what `result` names, which then holds
// the outcome; the stack ends at `result`. Only declarations have an inside.
void Parser::qualify(int result, int name) {
  const char* base = nullptr;
  size_t base_length = 0;
  if (lua_istable(L_, result)) {
    get_field(L_, result, field::kAbsoluteName);
    if (lua_type(L_, -1) == LUA_TSTRING) base = lua_tolstring(L_, -1, &base_length);
  }
  if (base == nullptr) semantic_errorf(kErrUndeclared, lua_tostring(L_, name));
  // base points into the absolute name, which is still on the stack during this call. It may be
  // dropped only afterwards, as the last line does.
  get_definition(name, base, base_length);
  lua_replace(L_, result);
  lua_settop(L_, result);
}

// scoped_name ::= [ "::" ] identifier { "::" identifier }
void Parser::scoped_name(NameContext context) {
  enter();
  const char* base = nullptr;
  // The "::" arrives as two ':' tokens, so the first is tested and the second is then required.
  if (test_next(':')) {
    recognize(':');
    base = "";  // a leading "::" names the global scope: nothing else is searched
  }
  recognize(TK_ID);
  // Looked up as it stands in the text: what is found takes its place on the stack.
  const LookupName first = token_name();
  if (standard_ && base == nullptr) {
    // The standard: a name used in a scope is introduced there by its first identifier, and
    // may then not be declared there with another meaning.
    register_use(first.text.data(), first.text.size());
  }
  // A null base means a search from the current scope outwards, whereas "" ties the lookup to the
  // global scope; the two must not be confused.
  get_definition(first, base, 0);
  const int result = lua_gettop(L_);
  while (test_next(':')) {
    recognize(':');
    recognize(TK_ID);
    push_id();
    int name = lua_gettop(L_);
    qualify(result, name);
  }
  // The accepted follow tokens depend on where the name stands, so a stray token is reported with
  // the error that suits the context.
  if (!follows_name(context, tok_)) {
    syntax_error(name_context_error(context));
  }
  // Bases and raises entries are left out because their callers make their own checks, with
  // check_base and check_exception.
  if (standard_ && (context == NameContext::Type || context == NameContext::SequenceElement ||
                    context == NameContext::ParamType || context == NameContext::ValueBox ||
                    context == NameContext::SwitchType)) {
    check_is_type(result);
  }
  // The default collision rule registers the name found; the standard's registers the first
  // identifier as written, above (a name written from "::" introduces nothing).
  if (!standard_ && lua_istable(L_, result)) {
    get_field(L_, result, field::kAbsoluteName);
    if (lua_type(L_, -1) == LUA_TSTRING) {
      size_t length = 0;
      const char* name = lua_tolstring(L_, -1, &length);
      register_id(name, length);
    }
    lua_pop(L_, 1);
  }
  leave();
}

}  // namespace orrery
