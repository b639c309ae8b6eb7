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
const char* const kStandardLegalTypes[] = {"valuetype", "valuebox", "eventtype"};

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
