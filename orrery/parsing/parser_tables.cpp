// The parser's fixed tables that need a definition of their own: the tokens that may follow a
// scoped name or an expression in each place, the types a typedef may name, and the spellings
// of expected tokens.
#include "parser_tables.hpp"

#include <cstring>

namespace orrery {

namespace {

const char* const kLegalTypes[] = {
    "typedef", "struct", "enum",      "interface", "native",    "union",      "char",
    "boolean", "octet",  "any",       "Object",    "valuebase", "float",      "double",
    "short",   "ushort", "ulonglong", "ulong",     "longlong",  "longdouble", "long",
    "fixed",   "void",   "TypeCode",  "sequence",  "string",    "wchar",      "wstring"};

// Kinds the standard lets a typedef name besides those.
const char* const kStandardLegalTypes[] = {"valuetype", "valuebox", "eventtype", "int8",
                                           "uint8",     "map",      "bitset",    "bitmask"};

struct NameContextInfo {
  const char* error;  // "':' or " + what may follow the name
  int follow[3];      // tokens that may follow the name (0 ends the list)
};

// Indexed by NameContext.
const NameContextInfo kNameContexts[] = {
    {"':' or identifier", {TK_ID}},                                     // Type
    {"':' or ';'", {';'}},                                              // ValueBox
    {"':' or ',' or '>'", {',', '>'}},                                  // SequenceElement
    {"':' or ',' or ')'", {',', ')'}},                                  // SwitchType
    {"':' or ',', '{'", {',', '{'}},                                    // InterfaceBase
    {"':' or identifier", {TK_ID}},                                     // ParamType
    {"':' or ',', ')'", {',', ')'}},                                    // RaisesEntry
    {"':' or ',', 'supports' or '{'", {',', TK_SUPPORTS, '{'}},         // ValueBase
    {"':' or '{'", {TK_SUPPORTS, '{'}},                                 // ComponentBase
    {"':' or ',' or '{'", {',', '{'}},                                  // Supports
    {"':' or ':', ',' or 'manages'", {',', TK_MANAGES}},                // HomeSupports
    {"':' or identifier", {TK_ID}},                                     // PortInterface
    {"':' or identifier", {TK_ID}},                                     // PortEvent
    {"':' or string literal", {TK_STRING_LITERAL}},                     // PragmaId
    {"':' or version number", {TK_FLOAT_LITERAL, TK_INTEGER_LITERAL}},  // PragmaVersion
    {"':' or 'primarykey' or '{'", {TK_PRIMARYKEY, '{'}},               // ManagedComponent
    {"':' or '{'", {'{'}},                                              // PrimaryKey
    {"':' or 'supports' or 'manages'", {TK_SUPPORTS, TK_MANAGES}},      // HomeBase
    {"':' or '{'", {'{'}},                                              // StructBase
};

struct ExprContextInfo {
  const char* error;  // the standard mode's error when the expression does not end here
  int follow[2];      // tokens that end the expression (0 ends the list)
};

// Indexed by ExprContext.
const ExprContextInfo kExprContexts[] = {
    {"operator or ';'", {';'}},            // Constant
    {"operator or ']'", {']'}},            // ArrayDim
    {"operator or '>'", {'>'}},            // SequenceBound
    {"operator, ',' or '>'", {',', '>'}},  // FixedDigits
    {"operator or ':'", {':'}},            // CaseLabel
    {"operator or ')'", {')'}},            // Paren
    {"operator, ',' or ')'", {',', ')'}},  // AnnotationParam
};

template <size_t N>
bool listed(const int (&tokens)[N], int token) {
  for (int t : tokens) {
    if (t == token && t != 0) return true;
  }
  return false;
}

}  // namespace

bool follows_name(NameContext context, int token) {
  return listed(kNameContexts[static_cast<int>(context)].follow, token);
}

const char* name_context_error(NameContext context) {
  return kNameContexts[static_cast<int>(context)].error;
}

bool follows_expression(ExprContext context, int token) {
  return listed(kExprContexts[static_cast<int>(context)].follow, token);
}

const char* expression_end(ExprContext context) {
  return kExprContexts[static_cast<int>(context)].error;
}

namespace {

bool named_in(const char* name, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (strcmp(names[i], name) == 0) return true;
  }
  return false;
}

const char* const kTypeKindNames[] = {"typedef", "struct",    "union",    "enum",      "interface",
                                      "native",  "valuetype", "valuebox", "eventtype", "component",
                                      "home",    "TypeCode",  "bitset",   "bitmask"};
constexpr size_t kTypeKindNameCount = sizeof kTypeKindNames / sizeof kTypeKindNames[0];

// Per kind, from the lists of names above: whether a typedef may name it (plainly, and in the
// standard mode), and whether it is a type.
struct KindTables {
  bool legal[2][kKindCount];
  bool type[kKindCount];
  KindTables() {
    for (size_t k = 0; k < kKindCount; ++k) {
      const char* name = type_name(static_cast<Kind>(k));
      legal[0][k] = is_legal_type(name, false);
      legal[1][k] = is_legal_type(name, true);
      type[k] = named_in(name, kTypeKindNames, kTypeKindNameCount);
    }
  }
};

const KindTables& kind_tables() {
  static const KindTables tables;
  return tables;
}

}  // namespace

bool is_legal_type_kind(size_t kind, bool standard) {
  return kind < kKindCount && kind_tables().legal[standard ? 1 : 0][kind];
}

bool is_type_name(const char* name) { return named_in(name, kTypeKindNames, kTypeKindNameCount); }

bool is_type_kind(size_t kind) { return kind < kKindCount && kind_tables().type[kind]; }

bool is_legal_type(const char* type_name, bool standard) {
  if (type_name == nullptr) return false;
  for (const char* legal : kLegalTypes) {
    if (strcmp(legal, type_name) == 0) return true;
  }
  if (!standard) return false;
  for (const char* legal : kStandardLegalTypes) {
    if (strcmp(legal, type_name) == 0) return true;
  }
  return false;
}

const char* expected_text(int token) {
  switch (token) {
    case TK_ID:
      return "<identifier>";
    case TK_EXCEPTION:
      return "except";
    case TK_VALUEBASE:
      return "valuebase";
    case TK_INTEGER_LITERAL:
      return "<integer literal>";
    case TK_FLOAT_LITERAL:
      return "<float literal>";
    case TK_CHAR_LITERAL:
      return "<char literal>";
    case TK_WCHAR_LITERAL:
      return "<wchar literal>";
    case TK_STRING_LITERAL:
      return "<string literal>";
    case TK_WSTRING_LITERAL:
      return "<wstring literal>";
    case TK_FIXED_LITERAL:
      return "<fixed literal>";
    case TK_PRAGMA_PREFIX:
      return "<pragma prefix>";
    case TK_PRAGMA_ID:
      return "<pragma id>";
    default:
      return keyword_spelling(token);
  }
}

}  // namespace orrery
