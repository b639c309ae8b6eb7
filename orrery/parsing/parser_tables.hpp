// Fixed tables of the parser: which kinds open scopes or hold definitions, which tokens begin
// which productions, and the texts of its messages.
#pragma once

#include <cstdint>

#include "lexer.hpp"
#include "tree.hpp"

namespace orrery {

// Where a scoped name stands: decides which tokens may follow it and what the error names.
enum class NameContext : uint8_t {
  Type,      // typedef, member, state member, constant
  ValueBox,  // the boxed type of a value box
  SequenceElement,
  SwitchType,
  InterfaceBase,
  ParamType,  // parameter, attribute, operation result, union member
  RaisesEntry,
  ValueBase,
  ComponentBase,
  Supports,  // supported interface of a value type, event type or component
  HomeSupports,
  PortInterface,  // provides, uses
  PortEvent,      // emits, publishes, consumes
  PragmaId,
  PragmaVersion,
  ManagedComponent,
  PrimaryKey,
  HomeBase,
  StructBase,  // IDL 4: the base of a struct or bitset
};

// Where a constant expression stands: decides the tokens that may follow it.
enum class ExprContext : uint8_t {
  Constant,
  ArrayDim,
  SequenceBound,
  FixedDigits,
  CaseLabel,
  Paren,
  AnnotationParam,  // IDL 4: a parameter of an annotation
};

// --- kind sets ---
inline bool accepts_definitions(Kind k) {
  switch (k) {
    case Kind::STRUCT:
    case Kind::EXCEPTION:
    case Kind::INTERFACE:
    case Kind::MODULE:
    case Kind::COMPONENT:
    case Kind::HOME:
    case Kind::VALUETYPE:
    case Kind::EVENTTYPE:
      return true;
    default:
      return false;
  }
}

// Kinds whose nodes list their members in their own list part.
inline bool holds_member_list(Kind k) {
  return k == Kind::STRUCT || k == Kind::EXCEPTION || k == Kind::UNION || k == Kind::ENUM ||
         k == Kind::BITSET || k == Kind::BITMASK;
}

// A finder opens a scope like a factory, so that its parameter names live inside it.

inline bool defines_scope(Kind k) {
  switch (k) {
    case Kind::INTERFACE:
    case Kind::EXCEPTION:
    case Kind::OPERATION:
    case Kind::FACTORY:
    case Kind::FINDER:
    case Kind::STRUCT:
    case Kind::UNION:
    case Kind::MODULE:
    case Kind::COMPONENT:
    case Kind::VALUETYPE:
    case Kind::HOME:
    case Kind::EVENTTYPE:
    case Kind::BITSET:
    case Kind::BITMASK:
      return true;
    default:
      return false;
  }
}

inline bool is_contained(Kind k) {
  switch (k) {
    case Kind::ATTRIBUTE:
    case Kind::TYPEDEF:
    case Kind::INTERFACE:
    case Kind::OPERATION:
    case Kind::CONST:
    case Kind::STRUCT:
    case Kind::EXCEPTION:
    case Kind::MODULE:
    case Kind::ENUM:
    case Kind::UNION:
    case Kind::COMPONENT:
    case Kind::HOME:
    case Kind::VALUETYPE:
    case Kind::VALUEBOX:
    case Kind::EVENTTYPE:
    case Kind::TYPECODE:
    case Kind::BITSET:
    case Kind::BITMASK:
      return true;
    default:
      return false;
  }
}

// Scopes whose names are part of the repository ids of their members.
inline bool is_named_scope(Kind k) {
  return k == Kind::INTERFACE || k == Kind::STRUCT || k == Kind::UNION || k == Kind::EXCEPTION;
}

// `_type` values a typedef may name; `standard`: as the standard mode has it.
bool is_legal_type(const char* type_name, bool standard);
// The same for the type name of `kind`, from a table made once.
bool is_legal_type_kind(size_t kind, bool standard);
// `_type` values of nodes that are types (what a name used as a type must stand for), and the
// same for the type name of `kind`, from a table made once.
bool is_type_name(const char* name);
bool is_type_kind(size_t kind);

// --- contexts ---
// Whether the token may follow a scoped name in this place, and the error when it does not.
bool follows_name(NameContext context, int token);
const char* name_context_error(NameContext context);
// Whether the token ends an expression in this place, and the standard mode's error when not.
bool follows_expression(ExprContext context, int token);
const char* expression_end(ExprContext context);

// --- token classes ---
// `wide`: the standard mode, where wchar and wstring are types.
inline bool starts_base_type(int t, bool wide = false) {
  if (wide && t == TK_WCHAR) return true;
  switch (t) {
    case TK_FLOAT:
    case TK_DOUBLE:
    case TK_SHORT:
    case TK_UNSIGNED:
    case TK_LONG:
    case TK_CHAR:
    case TK_BOOLEAN:
    case TK_OCTET:
    case TK_ANY:
    case TK_OBJECT:
    case TK_VALUEBASE:
    case kTokenInt8:  // the IDL 4 mode's lexer alone makes these
    case kTokenUInt8:
    case kTokenInt16:
    case kTokenUInt16:
    case kTokenInt32:
    case kTokenUInt32:
    case kTokenInt64:
    case kTokenUInt64:
      return true;
    default:
      return false;
  }
}
inline bool starts_scoped_name(int t) { return t == TK_ID || t == ':'; }
inline bool starts_simple_type(int t, bool wide = false) {
  return starts_base_type(t, wide) || starts_scoped_name(t) || t == TK_SEQUENCE || t == TK_STRING ||
         t == TK_FIXED || (wide && t == TK_WSTRING) || t == kTokenMap;
}
inline bool starts_type_spec(int t, bool wide = false) {
  return starts_simple_type(t, wide) || t == TK_STRUCT || t == TK_UNION || t == TK_ENUM;
}
inline bool starts_param_type(int t, bool wide = false) {
  return starts_base_type(t, wide) || starts_scoped_name(t) || t == TK_STRING ||
         (wide && t == TK_WSTRING);
}
inline bool starts_definition(int t) {
  switch (t) {
    case TK_TYPEDEF:
    case TK_ENUM:
    case TK_NATIVE:
    case TK_UNION:
    case TK_STRUCT:
    case TK_CONST:
    case TK_EXCEPTION:
    case TK_ABSTRACT:
    case TK_LOCAL:
    case TK_INTERFACE:
    case TK_CUSTOM:
    case TK_VALUETYPE:
    case TK_EVENTTYPE:
    case TK_MODULE:
    case TK_TYPEID:
    case TK_TYPEPREFIX:
    case TK_COMPONENT:
    case TK_HOME:
    case kTokenBitset:  // IDL 4 mode only
    case kTokenBitmask:
      return true;
    default:
      return false;
  }
}
inline bool starts_export(int t, bool wide = false) {
  switch (t) {
    case TK_TYPEDEF:
    case TK_ENUM:
    case TK_NATIVE:
    case TK_STRUCT:
    case TK_UNION:
    case TK_CONST:
    case TK_EXCEPTION:
    case TK_READONLY:
    case TK_ATTRIBUTE:
    case TK_ONEWAY:
    case TK_VOID:
    case kTokenBitset:  // IDL 4 mode only
    case kTokenBitmask:
      return true;
    default:
      return starts_param_type(t, wide);
  }
}
inline bool starts_value_element(int t, bool wide = false) {
  return starts_export(t, wide) || t == TK_PUBLIC || t == TK_PRIVATE || t == TK_FACTORY;
}
inline bool starts_literal(int t) {
  switch (t) {
    case TK_INTEGER_LITERAL:
    case TK_STRING_LITERAL:
    case TK_CHAR_LITERAL:
    case TK_FIXED_LITERAL:
    case TK_FLOAT_LITERAL:
    case TK_TRUE:
    case TK_FALSE:
      return true;
    default:
      return false;
  }
}

// What a failed recognize() names for a token that is not one character, or nullptr.
const char* expected_text(int token);

// --- messages ---
constexpr const char* kErrDeclared = "'%s' has already been declared";
constexpr const char* kErrRedefinition = "redefinition of '%s'";
constexpr const char* kErrNotType = "%s is not a legal type";
constexpr const char* kErrUndeclared = "%s is an undeclared type";
constexpr const char* kErrForward = "There is a forward reference to %s, but it is not defined";

constexpr const char* kErrDefinition =
    "definition ('typedef', 'enum', 'native', 'union', 'struct', 'const', 'exception', "
    "'abstract', 'local', 'interface', 'custom', 'valuetype', 'eventtype', 'module', 'typeid', "
    "'typeprefix', 'component' or 'home')";
constexpr const char* kErrTypeDcl =
    "type declaration ('typedef', 'struct', 'union', 'enum' or 'native')";
constexpr const char* kErrTypeSpec =
    "type specification ('char', 'boolean', 'octet', 'any', 'Object', 'ValueBase', 'long', "
    "'float', 'double', 'short', 'unsigned', 'sequence', 'string', 'fixed', identifier, "
    "'struct', 'union', 'enum')";
constexpr const char* kErrSimpleTypeSpec =
    "simple type specification (base type, template type or a scoped name)";
constexpr const char* kErrFloatOrInt = "'float', 'double', 'short', 'unsigned' or 'long'";
constexpr const char* kErrLongOrShort = "'long' or 'short'";
constexpr const char* kErrLong = "'long'";
constexpr const char* kErrCommaSemicolon = "',' or ';'";
constexpr const char* kErrDimension = "'[', ',' or ';'";
constexpr const char* kErrExprStart =
    "'-', '+', '~', '(', identifier, ':', <integer literal>,<string literal>, <char literal>, "
    "<fixed literal>,<float literal>, 'TRUE' or 'FALSE'";
constexpr const char* kErrPrimary =
    "'(', identifier, ':', <integer literal>,<string literal>, <char literal>, <fixed "
    "literal>,<float literal>, 'TK_TRUE', 'TK_FALSE'";
constexpr const char* kErrMult = "'*', '/', '%', '+', '-', ']', ')', '>>', '<<', '&', '^', '|'";
constexpr const char* kErrAdd = "'+', '-', '>>', '<<'";
constexpr const char* kErrShift = "'>>', '<<', '&'";
constexpr const char* kErrAnd = "'&', '^'";
constexpr const char* kErrXor = "'^', '|'";
constexpr const char* kErrOr = "'|'";
constexpr const char* kErrPositive = "you must entry with a positive integer";
constexpr const char* kErrInteger = "you must entry with a integer";
constexpr const char* kErrConstType =
    "constant type ('char', 'boolean', 'octet', 'string', 'fixed', an integer or floating "
    "type, or a scoped name)";
constexpr const char* kErrConstrType =
    "constructed type specification ('struct', 'union' or 'enum')";
constexpr const char* kErrMemberOrEnd = "type specification or '}'";
constexpr const char* kErrSwitchType =
    "'short', 'unsigned', 'char', 'boolean', 'enum', identifier, '::'";
constexpr const char* kErrCaseOrDefault = "'case', 'default'";
constexpr const char* kErrCaseOrType = "'case', 'default' or type specification";
constexpr const char* kErrCaseOrEnd = "'case', 'default' or '}'";

constexpr const char* kErrLabelName =
    "The <scoped_name> in the <const_type> production must be a previously \n"
    "                  defined name of an <integer_type>, <char_type>, <wide_char_type>, \n"
    "                  <boolean_type>, <floating_pt_type>, \n"
    "                  <string_type>, <wide_string_type>, <octet_type>, or <enum_type> constant.";
constexpr const char* kErrPortInterface =
    "The interface type of this provides declaration shall be either the keyword \n"
    "                Object or a scoped name that denotes a previously-declared interface type";

// Syntax errors of single productions: what the parser expected instead.
constexpr const char* kErrAbstractTail = "'interface', 'abstract', 'local' or 'valuetype'";
constexpr const char* kErrAttrRaises = "'getraises', 'setraises', ',' or ';'";
constexpr const char* kErrAttribute = "'readonly' or 'attribute'";
constexpr const char* kErrCloseParen = "')'";
constexpr const char* kErrCommaOrAngle = "',' or '>'";
constexpr const char* kErrCommaOrBrace = "',' or '{'";
constexpr const char* kErrCommaOrEnd = "',' or '}'";
constexpr const char* kErrCommaOrParen = "',' or ')'";
constexpr const char* kErrComponentHeader = "':', 'supports' or '{'";
constexpr const char* kErrContextOrEnd = "'context' or ';'";
constexpr const char* kErrExceptionBody = "member list { ... } or '}'";
constexpr const char* kErrExport = "constant, type, exception, attribute or operation declaration";
constexpr const char* kErrHomeHeader = "'supports', 'manages', ':'";
constexpr const char* kErrIn = "'in'";
constexpr const char* kErrInterValueEvent = "'interface', 'valuetype' or 'event'";
constexpr const char* kErrInterfaceBody = "empty interface, a declaration or '}'";
constexpr const char* kErrInterfaceHeader = "'{', ':' or ';'";
constexpr const char* kErrModuleBody = "definition";
constexpr const char* kErrOnewayOrType = "'oneway' or type specification";
constexpr const char* kErrOpType = "type return";
constexpr const char* kErrParamAttribute = "'in', 'out' or 'inout'";
constexpr const char* kErrParamFollow = "',', ')', 'raises' or 'context'";
constexpr const char* kErrParamOrParen = "'in', 'out', 'inout' or ')'";
constexpr const char* kErrParamType = "type specification";
constexpr const char* kErrPortInterfaceType = "<identifier> or 'Object'";
constexpr const char* kErrRaisesContext = "'raises', 'context', ';'";
constexpr const char* kErrReadonlyRaises = "'raises', ',' or ';'";
constexpr const char* kErrSetraises = "'setraises' or ';'";
constexpr const char* kErrStructOrUnion = "'struct' or 'union'";
constexpr const char* kErrSwitch = "'switch'";
constexpr const char* kErrUnionBodyOrEnd = " '{' or ';' ";
constexpr const char* kErrUsesTail = "'multiple', <identifier>, ':' or 'Object'";
constexpr const char* kErrValueInheritance = "':', 'supports'";
constexpr const char* kErrValueOrEvent = "'valuetype' or 'eventtype'";
constexpr const char* kErrConcreteBaseDeclared = "The single base concrete has been declared.";
constexpr const char* kErrConcreteBaseFirst =
    "The single base concrete must be the first element specified in the inheritance list.";
constexpr const char* kErrSupports = "':', ',', or ',' or '{'";
constexpr const char* kErrHomeSupports = "':', ',', or ':', ',' or 'manages'";
constexpr const char* kErrComponentBody =
    "'provides', 'uses', 'emits', 'publishes', 'consumes', 'readonly' 'attribute' or '}'";

}  // namespace orrery
