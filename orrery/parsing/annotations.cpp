// IDL 4 annotations: the built-in set, declarations with @annotation, and their applications
// to definitions, members, enumerators, union cases, parameters, operations and attributes.
// Built-in and declared annotations are checked by one description of their parameters
// (AnnotationDecl); an annotation neither knows is kept as written, with a warning.
//
// An application becomes {name, scoped_name (declared ones: "::M::A"), parameters = {NAME = value},
// kinds = {NAME = "integer" | "float" | "boolean" | "string" | "char" | "enumerator" | ...}},
// the parameters not written holding their defaults; an unknown one {name, text}.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

namespace {

// The built-in annotations' parameters. type: 'b' boolean, 'u' unsigned short, 'U' unsigned
// long, 's' string, 'a' any, 'e' one of `names`, 'm' several of `names` joined by '|'.
// `fallback` is the default (nullptr: the parameter must be given).
struct BuiltinParam {
  const char* name;
  char type;
  const char* names;
  const char* fallback;
};
struct BuiltinAnnotation {
  const char* name;
  uint32_t places;  // the kinds of element it may stand on (Parser::Place)
  BuiltinParam params[3];
};

constexpr const char* kPlacements =
    "BEGIN_FILE BEFORE_DECLARATION BEGIN_DECLARATION END_DECLARATION AFTER_DECLARATION END_FILE";

// Where the built-in ones stand, as the IDL 4 standard and XTypes place them.
constexpr uint32_t kMembers = kAtMember;
constexpr uint32_t kAggregates = kAtStruct | kAtUnion;
constexpr uint32_t kScopes = kAtModule | kAggregates;
constexpr uint32_t kConstructed = kAggregates | kAtEnum | kAtBitset | kAtBitmask;

constexpr BuiltinAnnotation kBuiltins[] = {
    {"id", kMembers | kAtCase, {{"value", 'U', nullptr, nullptr}}},
    {"autoid", kScopes, {{"value", 'e', "SEQUENTIAL HASH", "HASH"}}},
    {"hashid", kMembers | kAtCase, {{"value", 's', nullptr, ""}}},
    {"optional", kMembers, {{"value", 'b', nullptr, "TRUE"}}},
    {"position", kAtBitValue, {{"value", 'u', nullptr, nullptr}}},
    {"value", kAtEnumerator, {{"value", 'a', nullptr, nullptr}}},
    {"extensibility", kConstructed, {{"value", 'e', "FINAL APPENDABLE MUTABLE", nullptr}}},
    {"final", kConstructed, {}},
    {"appendable", kConstructed, {}},
    {"mutable", kConstructed, {}},
    {"key", kMembers | kAtDiscriminator, {{"value", 'b', nullptr, "TRUE"}}},
    {"must_understand", kMembers, {{"value", 'b', nullptr, "TRUE"}}},
    {"default_literal", kAtEnumerator, {}},
    {"default", kMembers, {{"value", 'a', nullptr, nullptr}}},
    {"range", kMembers | kAtCase, {{"min", 'a', nullptr, nullptr}, {"max", 'a', nullptr, nullptr}}},
    {"min", kMembers | kAtCase, {{"value", 'a', nullptr, nullptr}}},
    {"max", kMembers | kAtCase, {{"value", 'a', nullptr, nullptr}}},
    {"unit", kMembers | kAtCase, {{"value", 's', nullptr, nullptr}}},
    {"bit_bound", kAtEnum | kAtBitmask, {{"value", 'u', nullptr, nullptr}}},
    {"external", kMembers | kAtCase | kAtTemplateArgument, {{"value", 'b', nullptr, "TRUE"}}},
    {"nested", kAggregates, {{"value", 'b', nullptr, "TRUE"}}},
    {"verbatim",
     kAtAnywhere,
     {{"language", 's', nullptr, "*"},
      {"placement", 'e', kPlacements, "BEFORE_DECLARATION"},
      {"text", 's', nullptr, nullptr}}},
    {"service", kAtInterface, {{"platform", 's', nullptr, "*"}}},
    {"oneway", kAtOperation, {{"value", 'b', nullptr, "TRUE"}}},
    {"ami", kAtInterface | kAtOperation, {{"value", 'b', nullptr, "TRUE"}}},
    {"topic", kAggregates, {{"name", 's', nullptr, ""}, {"platform", 's', nullptr, "*"}}},
    {"data_representation", kScopes, {{"allowed_kinds", 'm', "XCDR1 XML XCDR2", nullptr}}},
    {"try_construct",
     kMembers | kAtCase | kAtTemplateArgument,
     {{"value", 'e', "DISCARD USE_DEFAULT TRIM", "USE_DEFAULT"}}},
};

// The bit of a built-in annotation in Parser::listed_bits_: that of its place in kBuiltins,
// which are the first declarations of every parse.
constexpr uint64_t builtin_bit(std::string_view name) {
  uint64_t bit = 1;
  for (const BuiltinAnnotation& builtin : kBuiltins) {
    if (name == builtin.name) return bit;
    bit <<= 1;
  }
  return 0;
}
static_assert(sizeof kBuiltins / sizeof kBuiltins[0] <= 64, "a bit for each built-in annotation");

constexpr uint64_t kKeyBit = builtin_bit("key");
constexpr uint64_t kMustUnderstandBit = builtin_bit("must_understand");
constexpr uint64_t kIdBit = builtin_bit("id");
constexpr uint64_t kHashidBit = builtin_bit("hashid");
constexpr uint64_t kDefaultBit = builtin_bit("default");
constexpr uint64_t kMinBit = builtin_bit("min");
constexpr uint64_t kMaxBit = builtin_bit("max");
constexpr uint64_t kRangeBit = builtin_bit("range");

// Types no key member can have: they hold no value to tell instances apart by.
const char* const kNoKeyTypes[] = {"any",       "Object",    "interface", "valuetype",
                                   "valuebase", "eventtype", "valuebox",  "native",
                                   "TypeCode",  "component", "home",      "except"};

}  // namespace

const char* Parser::value_kind(const ExprValue& value) {
  switch (value.kind) {
    case ExprValue::Kind::Integer:
      return "integer";
    case ExprValue::Kind::Real:
      return "float";
    case ExprValue::Kind::Boolean:
      return "boolean";
    case ExprValue::Kind::Enumerator:
      return "enumerator";
    case ExprValue::Kind::Fixed:
      return "fixed";
    case ExprValue::Kind::Text:
      if (value.is_char) return value.wide ? "wchar" : "char";
      return value.wide ? "wstring" : "string";
  }
  return "?";
}

// Every parse of the IDL 4 mode starts with the built-in set. It is built once for the parser
// (what the last parse declared with @annotation is dropped): nothing of it lives in Lua, its
// defaults are pushed from their text where they are used.
void Parser::install_builtin_annotations() {
  if (builtin_annotations_ == 0) {
    build_builtin_annotations();
    return;
  }
  if (annotation_decls_.size() == builtin_annotations_) return;
  annotation_decls_.resize(builtin_annotations_);
  for (auto it = annotation_index_.begin(); it != annotation_index_.end();) {
    it = it->second >= builtin_annotations_ ? annotation_index_.erase(it) : std::next(it);
  }
}

void Parser::build_builtin_annotations() {
  annotation_decls_.clear();
  annotation_index_.clear();
  annotation_decls_.reserve(sizeof kBuiltins / sizeof kBuiltins[0] + 8);
  for (const BuiltinAnnotation& builtin : kBuiltins) {
    annotation_index_[builtin.name] = annotation_decls_.size();
    AnnotationDecl& decl = annotation_decls_.emplace_back();
    decl.name = builtin.name;
    decl.places = builtin.places;
    for (const BuiltinParam& given : builtin.params) {
      if (given.name == nullptr) break;
      AnnotationParam& param = decl.params.emplace_back();
      param.name = given.name;
      ExprType& t = param.expr;
      switch (given.type) {
        case 'b':
          t.cls = ExprType::Class::Boolean;
          t.name = "boolean";
          break;
        case 'u':
        case 'U':
          t.cls = ExprType::Class::Integer;
          t.bits = given.type == 'u' ? 16 : 32;
          t.is_signed = false;
          t.name = given.type == 'u' ? "unsigned short" : "unsigned long";
          break;
        case 's':
          t.cls = ExprType::Class::String;
          t.name = "string";
          break;
        case 'a':
          param.type = ParamType::Any;
          break;
        default:
          param.type = given.type == 'e' ? ParamType::Enum : ParamType::Mask;
          for (const char* p = given.names; *p != '\0';) {
            const char* end = std::strchr(p, ' ');
            if (end == nullptr) end = p + std::strlen(p);
            param.enumerators.emplace_back(p, static_cast<size_t>(end - p));
            p = *end == ' ' ? end + 1 : end;
          }
      }
      if (given.fallback == nullptr) continue;
      param.builtin_default = given.fallback;
      param.default_kind = given.type == 'b'   ? "boolean"
                           : given.type == 'e' ? "enumerator"
                                               : "string";
    }
  }
  builtin_annotations_ = annotation_decls_.size();
}

// Pushes the default of a parameter that has one.
void Parser::push_annotation_default(const AnnotationParam& param) {
  if (param.default_slot != 0) {
    push_slot(param.default_slot);
  } else if (param.expr.cls == ExprType::Class::Boolean) {
    lua_pushboolean(L_, std::strcmp(param.builtin_default, "TRUE") == 0);
  } else {
    lua_pushstring(L_, param.builtin_default);
  }
}

// annotation_appl { annotation_appl }: pushes nothing; the list goes into a slot.
int Parser::annotation_list() {
  lua_newtable(L_);
  const int list = lua_gettop(L_);
  list_builtins_.clear();
  listed_bits_ = 0;
  while (tok_ == '@' && !annotation_declared_) annotation_appl(list);
  const int count = static_cast<int>(lua_objlen(L_, list));
  if (count > 1) {
    check_extensibility(list);
    check_reapplied(list);
  }
  const int slot = count > 0 ? new_slot(list) : 0;
  lua_pop(L_, 1);
  return slot;
}

namespace {

// The kinds of element by AnnotationPlace bit, for messages.
constexpr int kPlaces = kAtPlaceCount;
const char* const kPlaceNames[kPlaces][2] = {
    {"a module", "modules"},
    {"a struct", "structs"},
    {"a union", "unions"},
    {"an enum", "enums"},
    {"a bitset", "bitsets"},
    {"a bitmask", "bitmasks"},
    {"a typedef", "typedefs"},
    {"a constant", "constants"},
    {"an exception", "exceptions"},
    {"an interface", "interfaces"},
    {"a value type", "value types"},
    {"this declaration", "other declarations"},
    {"a member", "members"},
    {"a union case", "union cases"},
    {"an enumerator", "enumerators"},
    {"a bitmask value", "bitmask values"},
    {"a bitfield", "bitfields"},
    {"an operation", "operations"},
    {"an attribute", "attributes"},
    {"a parameter", "parameters"},
    {"a template argument", "template arguments"},
    {"a union discriminator", "union discriminators"},
};

int place_index(uint32_t place) {
  int index = 0;
  while (index < kPlaces && (place & (1u << index)) == 0) ++index;
  return index < kPlaces ? index : kPlaces - 1;
}

}  // namespace

// Whether two values of a parameter are the same: scalars, or lists of names (a mask).
static bool same_value(lua_State* L, int a, int b) {
  if (lua_rawequal(L, a, b)) return true;
  if (!lua_istable(L, a) || !lua_istable(L, b) || lua_objlen(L, a) != lua_objlen(L, b)) {
    return false;
  }
  for (int i = 1; i <= static_cast<int>(lua_objlen(L, a)); ++i) {
    lua_rawgeti(L, a, i);
    lua_rawgeti(L, b, i);
    const bool equal = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    if (!equal) return false;
  }
  return true;
}

// A built-in annotation given twice to one element must say the same both times (`@id(1)
// @id(2)` gives it no id). @verbatim, @topic and @service may differ: an element may carry
// several texts, and a topic or service per platform.
void Parser::check_reapplied(int list) {
  constexpr size_t kBuiltinCount = sizeof kBuiltins / sizeof kBuiltins[0];
  uint32_t first[kBuiltinCount] = {};  // the position of each one's first application
  for (const ListedBuiltin& listed : list_builtins_) {
    const AnnotationDecl& decl = annotation_decls_[listed.decl];
    if (listed.decl >= kBuiltinCount || decl.name == "verbatim" || decl.name == "topic" ||
        decl.name == "service") {
      continue;
    }
    if (first[listed.decl] == 0) {
      first[listed.decl] = listed.position;
      continue;
    }
    lua_rawgeti(L_, list, static_cast<int>(first[listed.decl]));
    get_field(L_, -1, field::kParameters);
    lua_rawgeti(L_, list, static_cast<int>(listed.position));
    get_field(L_, -1, field::kParameters);
    const int given = lua_gettop(L_) - 2;
    const int again = lua_gettop(L_);
    for (const AnnotationParam& param : decl.params) {
      lua_getfield(L_, given, param.name.c_str());
      lua_getfield(L_, again, param.name.c_str());
      if (!same_value(L_, again + 1, again + 2)) {
        semantic_errorf("@%s is given twice with different values", decl.name.c_str());
      }
      lua_pop(L_, 2);
    }
    lua_pop(L_, 4);
  }
}

// "@key does not apply to a struct, only to members": the built-in annotations stand where the
// standard places them (declared and unknown ones anywhere).
void Parser::check_placement(uint32_t place) {
  for (const ListedBuiltin& listed : list_builtins_) {
    const AnnotationDecl& decl = annotation_decls_[listed.decl];
    if ((decl.places & place) != 0) continue;
    std::string& text = annotation_text_;
    text.assign("@").append(decl.name).append(" does not apply to ");
    text.append(kPlaceNames[place_index(place)][0]).append(", only to ");
    int left = 0;
    for (int i = 0; i < kPlaces; ++i) left += (decl.places >> i) & 1;
    for (int i = 0; i < kPlaces; ++i) {
      if ((decl.places & (1u << i)) == 0) continue;
      text.append(kPlaceNames[i][1]);
      --left;
      text.append(left > 1 ? ", " : left == 1 ? " and " : "");
    }
    lua_pushlstring(L_, text.data(), text.size());
    semantic_error(lua_tostring(L_, -1));
  }
  list_builtins_.clear();
}

// The place of the definition that starts at the current token.
uint32_t Parser::definition_place() const {
  switch (tok_) {
    case TK_MODULE:
      return kAtModule;
    case TK_STRUCT:
      return kAtStruct;
    case TK_UNION:
      return kAtUnion;
    case TK_ENUM:
      return kAtEnum;
    case kTokenBitset:
      return kAtBitset;
    case kTokenBitmask:
      return kAtBitmask;
    case TK_TYPEDEF:
      return kAtTypedef;
    case TK_CONST:
      return kAtConst;
    case TK_EXCEPTION:
      return kAtException;
    case TK_INTERFACE:
    case TK_LOCAL:
    case TK_ABSTRACT:  // (or an abstract value type)
      return kAtInterface;
    case TK_VALUETYPE:
    case TK_CUSTOM:
    case TK_EVENTTYPE:
      return kAtValueType;
    case TK_READONLY:
    case TK_ATTRIBUTE:
      return kAtAttribute;
    case TK_NATIVE:
    case TK_COMPONENT:
    case TK_HOME:
    case TK_TYPEID:
    case TK_TYPEPREFIX:
      return kAtOtherDefinition;
    default:  // an operation, in an interface
      return kAtOperation;
  }
}

// A type has one extensibility: @final, @appendable, @mutable and @extensibility(KIND) may
// repeat it, not contradict it.
void Parser::check_extensibility(int list) {
  const char* given = nullptr;
  const int count = static_cast<int>(lua_objlen(L_, list));
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L_, list, i);
    get_field(L_, -1, field::kName);
    get_field(L_, -2, field::kScopedName);
    const char* name = lua_isnil(L_, -1) ? lua_tostring(L_, -2) : nullptr;
    const char* kind = nullptr;
    if (name != nullptr) {
      if (std::strcmp(name, "final") == 0) kind = "FINAL";
      if (std::strcmp(name, "appendable") == 0) kind = "APPENDABLE";
      if (std::strcmp(name, "mutable") == 0) kind = "MUTABLE";
      if (std::strcmp(name, "extensibility") == 0) {
        get_field(L_, -3, field::kParameters);
        lua_getfield(L_, -1, "value");
        kind = lua_tostring(L_, -1);  // held by the annotation, which the list holds
        lua_pop(L_, 2);
      }
    }
    if (kind != nullptr && given != nullptr && std::strcmp(kind, given) != 0) {
      lua_pushfstring(L_, "@%s contradicts the extensibility %s given before it", name, given);
      semantic_error(lua_tostring(L_, -1));
    }
    if (kind != nullptr) given = kind;
    lua_pop(L_, 3);
  }
}

// annotation_appl ::= "@" scoped_name [ "(" [ params ] ")" ]
// Annotation names may be keywords (`@default`, `@oneway`).
void Parser::annotation_appl(int list) {
  enter();
  next_token();  // "@"
  std::string& written = annotation_text_;
  written.clear();
  if (tok_ == ':') {
    recognize(':');
    recognize(':');
    written.assign("::");
  }
  auto name_part = [&]() {
    if (tok_ != TK_ID && keyword_spelling(tok_) == nullptr) expected_token(TK_ID);
    next_token();
    written.append(prev_.text, prev_.length);
  };
  name_part();
  while (tok_ == ':' && lex_->peek_char() == ':') {
    next_token();
    next_token();
    written.append("::");
    name_part();
  }
  if (written == "annotation" && tok_ == TK_ID) {
    annotation_dcl();
    annotation_declared_ = true;
    leave();
    return;
  }
  lua_createtable(L_, 0, 4);
  const int record = lua_gettop(L_);
  const size_t colon = written.rfind(':');
  const size_t short_name = colon == std::string::npos ? 0 : colon + 1;
  lua_pushlstring(L_, written.data() + short_name, written.size() - short_name);
  put_field(L_, record, field::kName);
  const AnnotationDecl* decl = find_annotation(written);
  if (decl != nullptr && decl->absolute_name.empty()) {
    const auto index = static_cast<uint32_t>(decl - annotation_decls_.data());
    list_builtins_.push_back({index, static_cast<uint32_t>(lua_objlen(L_, list) + 1)});
    if (index < 64) listed_bits_ |= uint64_t{1} << index;
  }
  if (decl != nullptr) {
    if (!decl->absolute_name.empty()) {
      lua_pushlstring(L_, decl->absolute_name.data(), decl->absolute_name.size());
      put_field(L_, record, field::kScopedName);
    }
    annotation_params(*decl, record);
  } else {
    // Kept as written, which the standard allows: a tool may know it.
    lua_pushlstring(L_, written.data(), written.size());
    const int name = lua_gettop(L_);
    if (tok_ == '(') unknown_annotation_params(record);
    if (has_callbacks_) {
      push_position();
      lua_pushfstring(L_, ": unknown annotation @%s, kept as written", lua_tostring(L_, name));
      lua_concat(L_, 3);
      callback("warning", lua_gettop(L_));
    }
    lua_settop(L_, record);
  }
  append(list, record);
  lua_pop(L_, 1);
  leave();
}

// "(" [ const_exp | name "=" const_exp { "," name "=" const_exp } ] ")"
// A value without a name is for an annotation of one parameter.
void Parser::annotation_params(const AnnotationDecl& decl, int record) {
  lua_createtable(L_, 0, static_cast<int>(decl.params.size()));
  const int values = lua_gettop(L_);
  lua_createtable(L_, 0, static_cast<int>(decl.params.size()));
  const int kinds = values + 1;
  uint64_t given = 0;
  if (test_next('(') && !test_next(')')) {
    if (!(tok_ == TK_ID && lex_->peek_nonblank() == '=')) {
      if (decl.params.size() != 1) {
        lua_pushfstring(L_, "@%s takes %s", decl.name.c_str(),
                        decl.params.empty() ? "no parameters" : "its parameters by name");
        semantic_error(lua_tostring(L_, -1));
      }
      annotation_value(decl, decl.params[0], values);
      given = 1;
    } else {
      for (;;) {
        recognize(TK_ID);
        size_t index = 0;
        while (index < decl.params.size() && decl.params[index].name != prev_.view()) ++index;
        if (index == decl.params.size()) {
          push_id();
          lua_pushfstring(L_, "@%s has no parameter '%s'", decl.name.c_str(), lua_tostring(L_, -1));
          semantic_error(lua_tostring(L_, -1));
        }
        const uint64_t bit = index < 64 ? uint64_t{1} << index : 0;
        if (given & bit) {
          lua_pushfstring(L_, "parameter '%s' of @%s is given twice",
                          decl.params[index].name.c_str(), decl.name.c_str());
          semantic_error(lua_tostring(L_, -1));
        }
        given |= bit;
        recognize('=');
        annotation_value(decl, decl.params[index], values);
        if (!test_next(',')) break;
      }
    }
    recognize(')');
  }
  for (size_t index = 0; index < decl.params.size(); ++index) {
    if (index < 64 && (given & (uint64_t{1} << index))) continue;
    const AnnotationParam& param = decl.params[index];
    if (param.default_slot == 0 && param.builtin_default == nullptr) {
      lua_pushfstring(L_, "@%s needs a value for its parameter '%s'", decl.name.c_str(),
                      param.name.c_str());
      semantic_error(lua_tostring(L_, -1));
    }
    push_annotation_default(param);
    lua_setfield(L_, values, param.name.c_str());
    lua_pushstring(L_, param.default_kind);
    lua_setfield(L_, kinds, param.name.c_str());
  }
  put_field(L_, record, field::kKinds);
  put_field(L_, record, field::kParameters);
}

// One parameter's value, into values[name] and its kind into the table after `values`.
void Parser::annotation_value(const AnnotationDecl& decl, const AnnotationParam& param, int values,
                              ExprContext context) {
  const char* kind = "enumerator";
  auto enumerator = [&]() {
    if (test_next(':')) recognize(':');
    recognize(TK_ID);
    while (tok_ == ':' && lex_->peek_char() == ':') {  // a scoped name: its last part counts
      next_token();
      next_token();
      recognize(TK_ID);
    }
    push_id();
    for (const std::string& name : param.enumerators) {
      if (name == prev_.view()) return;
    }
    lua_pushfstring(L_, "'%s' is no value of parameter '%s' of @%s", lua_tostring(L_, -1),
                    param.name.c_str(), decl.name.c_str());
    semantic_error(lua_tostring(L_, -1));
  };
  switch (param.type) {
    case ParamType::Enum:
      enumerator();
      break;
    case ParamType::Mask:
      lua_newtable(L_);
      do {
        enumerator();
        append(lua_gettop(L_) - 1, lua_gettop(L_));
        lua_pop(L_, 1);
      } while (test_next('|'));
      kind = "mask";
      break;
    default: {
      subject_.assign("parameter '").append(param.name).append("' of @").append(decl.name);
      const ExprType untyped;
      typed_const(context, param.type == ParamType::Any ? untyped : param.expr, subject_.c_str());
      kind = value_kind(last_value_);
    }
  }
  lua_setfield(L_, values, param.name.c_str());
  lua_pushstring(L_, kind);
  lua_setfield(L_, values + 1, param.name.c_str());
}

// The parameters of an annotation nobody declared, as written: the tokens between its
// parentheses, one blank between two (none before "," and ")", after "(" or between a name
// and the "(" after it).
void Parser::unknown_annotation_params(int record) {
  recognize('(');
  std::string& text = annotation_text_;
  text.clear();
  int depth = 1;
  int last = '(';
  for (;;) {
    if (tok_ == kTokenEnd) expected_token(')');
    if (tok_ == '(') ++depth;
    if (tok_ == ')' && --depth == 0) break;
    const bool call = tok_ == '(' && last == TK_ID;  // f(2), not f (2)
    if (last != '(' && tok_ != ',' && tok_ != ')' && !call) text += ' ';
    last = tok_;
    const TokenValue& v = lex_->value();
    const char quote = tok_ == TK_STRING_LITERAL || tok_ == TK_WSTRING_LITERAL ? '"'
                       : tok_ == TK_CHAR_LITERAL || tok_ == TK_WCHAR_LITERAL   ? '\''
                                                                               : '\0';
    if (tok_ == TK_WSTRING_LITERAL || tok_ == TK_WCHAR_LITERAL) text += 'L';
    if (quote != '\0') text += quote;
    text.append(v.text, v.length);
    if (quote != '\0') text += quote;
    next_token();
  }
  recognize(')');
  lua_pushlstring(L_, text.data(), text.size());
  put_field(L_, record, field::kText);
}

// An annotation by the name written: declared ones from the current scope outwards (or from
// the global scope for "::A"), then the built-in set for a name without "::".
const Parser::AnnotationDecl* Parser::find_annotation(std::string_view written) {
  std::string& key = key_;
  if (written.substr(0, 2) == "::") {
    auto found = annotation_index_.find(std::string(written));
    return found != annotation_index_.end() ? &annotation_decls_[found->second] : nullptr;
  }
  size_t scope = abs_name_.size();
  for (;;) {
    key.assign(abs_name_, 0, scope).append("::").append(written);
    auto found = annotation_index_.find(key);
    if (found != annotation_index_.end()) return &annotation_decls_[found->second];
    if (scope == 0) break;
    scope = abs_name_.rfind("::", scope - 1);
    if (scope == std::string::npos) break;
  }
  if (written.find(':') != std::string_view::npos) return nullptr;
  auto found = annotation_index_.find(std::string(written));
  return found != annotation_index_.end() ? &annotation_decls_[found->second] : nullptr;
}

// annotation_dcl ::= "@annotation" identifier "{" { annotation_body } "}"
// annotation_body ::= annotation_member | enum_dcl ";" | const_dcl ";" | typedef_dcl ";"
// The name is declared in the current scope apart from the names of declarations (a struct may
// bear it too); what the body declares is inside it (`::M::Tag::Kind`). The node
// {_type "annotation", name, absolute_name, definitions, member records} goes where a
// declaration of the scope goes.
void Parser::annotation_dcl() {
  recognize(TK_ID);
  push_id();
  const int name = lua_gettop(L_);
  const NameKey key = declared_key(name);  // into key_
  if (annotation_index_.count(key_) != 0) {
    semantic_errorf("annotation @%s is declared already", key_.c_str());
  }
  const size_t index = annotation_decls_.size();
  AnnotationDecl& decl = annotation_decls_.emplace_back();
  decl.absolute_name = key_;
  decl.name.assign(prev_.text, prev_.length);
  lua_createtable(L_, 2, 4);
  const int node = lua_gettop(L_);
  lua_pushliteral(L_, "annotation");
  put_field(L_, node, field::kNodeType);
  set_field(L_, node, field::kName, name);
  lua_pushlstring(L_, key_.data(), key_.size());
  put_field(L_, node, field::kAbsoluteName);
  new_list(L_);
  const int defs_slot = new_slot(-1);
  put_field(L_, node, field::kDefinitions);
  place_node(node, Kind::CONST);  // listed as the scope's declarations are
  const int slot = new_slot(node);
  // Its scope, as a struct's is (the ids of what it declares are inside it too).
  ids_.enter_named_scope({decl.name.data(), decl.name.size()});
  abs_name_.swap(key_);
  scopes_.push_back({slot, defs_slot, Kind::EXCEPTION, abs_name_.size(), decl.name.size(), false,
                     key.hash, name_hash::bytes(abs_name_)});
  recognize('{');
  while (tok_ != '}') {
    switch (tok_) {
      case TK_ENUM:
        enum_type();
        lua_pop(L_, 1);
        break;
      case TK_CONST:
        const_dcl();
        break;
      case TK_TYPEDEF:
        next_token();
        type_declarator();
        break;
      default:
        // (annotation_decls_ may grow only through a declaration, never inside one)
        annotation_member(&annotation_decls_[index], node);
        continue;
    }
    recognize(';');
  }
  recognize('}');
  goto_father_scope();
  annotation_index_[annotation_decls_[index].absolute_name] = index;
  lua_settop(L_, name - 1);
}

// annotation_member ::= annotation_member_type identifier [ "default" const_exp ] ";"
// A record {name, type, default} in the node's list part (default absent when not given).
void Parser::annotation_member(AnnotationDecl* decl, int node) {
  const int top = lua_gettop(L_);
  if (decl->params.size() == 64) semantic_error("an annotation has at most 64 members");
  AnnotationParam& param = decl->params.emplace_back();
  if (test_next(TK_ANY)) {
    param.type = ParamType::Any;
    push_basic(Kind::ANY);
  } else {
    type_spec(NameContext::Type);
    classify_type(top + 1, &param.expr);
    if (param.expr.cls == ExprType::Class::Invalid) {
      semantic_errorf("an annotation member cannot be of type %s", param.expr.name);
    }
    if (param.expr.cls == ExprType::Class::Enum) {
      param.type = ParamType::Enum;
      lua_pushvalue(L_, top + 1);
      resolve_typedefs(top + 2);
      enumerators_of(top + 2, &param.enumerators);
      lua_settop(L_, top + 1);
    }
  }
  const int type = top + 1;
  recognize(TK_ID);
  param.name.assign(prev_.text, prev_.length);
  for (size_t i = 0; i + 1 < decl->params.size(); ++i) {
    if (decl->params[i].name == param.name) {
      semantic_errorf("'%s' is a member of the annotation already", param.name.c_str());
    }
  }
  lua_createtable(L_, 0, 3);
  const int record = lua_gettop(L_);
  push_id();
  put_field(L_, record, field::kName);
  set_field(L_, record, field::kType, type);
  if (test_next(TK_DEFAULT)) {
    lua_newtable(L_);
    lua_newtable(L_);
    annotation_value(*decl, param, record + 1, ExprContext::Constant);
    lua_getfield(L_, record + 1, param.name.c_str());
    param.default_slot = new_slot(-1);
    put_field(L_, record, field::kDefault);
    lua_getfield(L_, record + 2, param.name.c_str());
    param.default_kind = lua_tostring(L_, -1);  // interned kind names: static spellings
    for (const char* k : {"integer", "float", "boolean", "enumerator", "fixed", "char", "wchar",
                          "string", "wstring", "mask"}) {
      if (std::strcmp(k, param.default_kind) == 0) param.default_kind = k;
    }
  }
  append(node, record);
  lua_settop(L_, top);
  recognize(';');
}

void Parser::enumerators_of(int node, std::vector<std::string>* names) {
  const int count = static_cast<int>(lua_objlen(L_, node));
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L_, node, i);
    size_t length = 0;
    const char* name = lua_tolstring(L_, -1, &length);
    if (name != nullptr) names->emplace_back(name, length);
    lua_pop(L_, 1);
  }
}

void Parser::set_annotations(int node, int list_slot) {
  push_slot(list_slot);
  put_field(L_, node, field::kAnnotations);
}

void Parser::take_annotations(int node) {
  set_annotations(node, pending_annotations_);
  pending_annotations_ = 0;
}

// Pushes a parameter of the node's built-in annotation `name` (nil, and false, without it).
bool Parser::push_annotation_param(int node, const char* name, const char* param) {
  get_field(L_, node, field::kAnnotations);
  return push_listed_param(name, param);
}

// The same of the annotation list on top of the stack, which the value replaces.
bool Parser::push_listed_param(const char* name, const char* param) {
  const int list = lua_gettop(L_);
  const int count = lua_istable(L_, list) ? static_cast<int>(lua_objlen(L_, list)) : 0;
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L_, list, i);
    get_field(L_, -1, field::kName);
    get_field(L_, -2, field::kScopedName);
    const char* text = lua_tostring(L_, -2);
    const bool builtin = lua_isnil(L_, -1) && text != nullptr && std::strcmp(text, name) == 0;
    lua_pop(L_, 2);
    if (builtin) {
      get_field(L_, -1, field::kParameters);
      if (lua_istable(L_, -1)) {
        lua_getfield(L_, -1, param);
        lua_replace(L_, list);
        lua_settop(L_, list);
        return true;
      }
      lua_pop(L_, 1);
    }
    lua_pop(L_, 1);
  }
  lua_settop(L_, list);
  lua_pushnil(L_);
  lua_replace(L_, list);
  return false;
}

// The checks of a member's annotations: a key must be of a type that holds a value, and no two
// members of one struct or union take the same @id.
// `listed`: the listed_bits_ of the member's annotations (the lookups of the others are
// skipped).
void Parser::check_member_annotations(int record, int type, uint64_t listed) {
  if (listed & (kDefaultBit | kMinBit | kMaxBit | kRangeBit)) check_value_annotations(record, type);
  if ((listed & (kKeyBit | kMustUnderstandBit | kIdBit)) == 0) return;
  if (push_annotation_param(record, "key", "value") && lua_toboolean(L_, -1)) {
    check_key_type(type);
    lua_pop(L_, 1);
    if (push_annotation_param(record, "optional", "value") && lua_toboolean(L_, -1)) {
      semantic_error("a key member cannot be optional");
    }
  }
  lua_pop(L_, 1);
  if (push_annotation_param(record, "must_understand", "value") && lua_toboolean(L_, -1)) {
    push_current_node();
    const bool is_mutable = declared_mutable(lua_gettop(L_));
    lua_pop(L_, 1);
    if (!is_mutable) semantic_error("@must_understand stands only on members of a mutable type");
  }
  lua_pop(L_, 1);
  if (push_annotation_param(record, "id", "value")) {
    if (listed & kHashidBit) semantic_error("@id and @hashid both give the member its id");
    char key[64];
    snprintf(key, sizeof key, "@id:%d:%.0f", current().slot, lua_tonumber(L_, -1));
    if (!labels_.insert(std::string_view(key)).second) {
      lua_pushfstring(L_, "@id(%s) is given to two members", lua_tostring(L_, -1));
      semantic_error(lua_tostring(L_, -1));
    }
  }
  lua_pop(L_, 1);
}

// @default, @min, @max and @range give values of the member's own type: their kinds must suit
// it (a member of a type no constant has, an array say, takes them as they come).
void Parser::check_value_annotations(int record, int type) {
  ExprType member_type;
  bool classified = false;
  static const char* const kValued[][2] = {
      {"default", "value"}, {"min", "value"}, {"max", "value"}, {"range", "min"}, {"range", "max"}};
  for (const auto& valued : kValued) {
    if (!push_annotation_param(record, valued[0], valued[1])) {
      lua_pop(L_, 1);
      continue;
    }
    if (!classified) {
      classify_type(type, &member_type);
      classified = true;
    }
    const int value = lua_gettop(L_);
    const char* kinds[2] = {nullptr, nullptr};
    switch (member_type.cls) {
      case ExprType::Class::Integer:
        kinds[0] = "integer";
        break;
      case ExprType::Class::Real:
        kinds[0] = "integer";
        kinds[1] = member_type.is_fixed ? "fixed" : "float";
        break;
      case ExprType::Class::Boolean:
        kinds[0] = "boolean";
        break;
      case ExprType::Class::Char:
        kinds[0] = "char";
        break;
      case ExprType::Class::WChar:
        kinds[0] = "wchar";
        break;
      case ExprType::Class::String:
        kinds[0] = "string";
        break;
      case ExprType::Class::WString:
        kinds[0] = "wstring";
        break;
      case ExprType::Class::Enum:
        kinds[0] = "enumerator";
        break;
      default:
        break;
    }
    // The kind of the value, beside it in the same annotation.
    get_field(L_, record, field::kAnnotations);
    const char* kind = nullptr;
    const int count = static_cast<int>(lua_objlen(L_, -1));
    for (int i = 1; i <= count && kind == nullptr; ++i) {
      lua_rawgeti(L_, -1, i);
      get_field(L_, -1, field::kName);
      const char* name = lua_tostring(L_, -1);
      if (name != nullptr && std::strcmp(name, valued[0]) == 0) {
        get_field(L_, -2, field::kKinds);
        lua_getfield(L_, -1, valued[1]);
        kind = lua_tostring(L_, -1);  // an interned literal held by the kinds table
        lua_pop(L_, 2);
      }
      lua_pop(L_, 2);
    }
    lua_pop(L_, 1);
    const bool suits = kinds[0] == nullptr || kind == nullptr || std::strcmp(kind, kinds[0]) == 0 ||
                       (kinds[1] != nullptr && std::strcmp(kind, kinds[1]) == 0);
    if (!suits) {
      lua_pushfstring(L_, "@%s gives the member a value of kind %s, not one of type %s", valued[0],
                      kind, member_type.name);
      semantic_error(lua_tostring(L_, -1));
    }
    if (member_type.cls == ExprType::Class::Integer && lua_type(L_, value) == LUA_TNUMBER) {
      const double v = lua_tonumber(L_, value);
      const double low = member_type.is_signed ? -std::ldexp(1.0, member_type.bits - 1) : 0;
      const double high = std::ldexp(1.0, member_type.bits - (member_type.is_signed ? 1 : 0));
      if (v < low || v >= high) {
        lua_pushfstring(L_, "@%s gives the member a value beyond the range of %s", valued[0],
                        member_type.name);
        semantic_error(lua_tostring(L_, -1));
      }
    }
    lua_settop(L_, value - 1);
  }
}

// Whether the node is @mutable (or @extensibility(MUTABLE)).
bool Parser::declared_mutable(int node) {
  bool is_mutable = push_annotation_param(node, "mutable", "value");
  lua_pop(L_, 1);
  if (is_mutable) return true;
  if (push_annotation_param(node, "extensibility", "value")) {
    const char* kind = lua_tostring(L_, -1);
    is_mutable = kind != nullptr && std::strcmp(kind, "MUTABLE") == 0;
  }
  lua_pop(L_, 1);
  return is_mutable;
}

// An enum or a bitmask is final or appendable: its values cannot change meaning.
void Parser::check_not_mutable(int node, const char* kind) {
  if (declared_mutable(node))
    semantic_errorf("%s cannot be mutable, only final or appendable", kind);
}

// The bit bound of an enum's values: that of @bit_bound (1 to 32), 32 without it.
int Parser::enum_bit_bound(int node) {
  int bound = 32;
  if (push_annotation_param(node, "bit_bound", "value")) {
    bound = static_cast<int>(lua_tonumber(L_, -1));
    if (bound < 1 || bound > 32) semantic_error("the bit bound of an enum is 1 to 32");
  }
  lua_pop(L_, 1);
  check_not_mutable(node, "an enum");
  return bound;
}

// The value of the enumerator named at `name`: that of its @value, else the one after the
// enumerator before it (the first 0). It must be below 2^bound, and unlike the others' once
// @value gives any.
void Parser::check_enumerator_value(int enum_slot, int annotations, int name, EnumValues* values) {
  double value = values->next;
  char key[64];
  if (annotations != 0) {
    push_slot(annotations);
    if (push_listed_param("value", "value")) {
      const double given = lua_tonumber(L_, -1);
      if (lua_type(L_, -1) != LUA_TNUMBER || std::floor(given) != given) {
        semantic_errorf("@value of enumerator '%s' is not an integer", lua_tostring(L_, name));
      }
      value = given;
      if (!values->given) {  // the values so far were 0, 1, ...: from now on they may be taken
        values->given = true;
        for (double v = 0; v < values->next; ++v) {
          snprintf(key, sizeof key, "@value:%d:%.0f", enum_slot, v);
          labels_.insert(std::string_view(key));
        }
      }
    }
    lua_pop(L_, 1);
  }
  char number[32];
  snprintf(number, sizeof number, "%.0f", value);
  if (value < 0 || value >= std::ldexp(1.0, values->bound)) {
    lua_pushfstring(L_, "'%s' has the value %s, beyond the bit bound %d of its enum",
                    lua_tostring(L_, name), number, values->bound);
    semantic_error(lua_tostring(L_, -1));
  }
  if (values->given) {
    snprintf(key, sizeof key, "@value:%d:%s", enum_slot, number);
    if (!labels_.insert(std::string_view(key)).second) {
      lua_pushfstring(L_, "'%s' takes the value %s of another enumerator", lua_tostring(L_, name),
                      number);
      semantic_error(lua_tostring(L_, -1));
    }
  }
  values->next = value + 1;
}

void Parser::check_key_type(int type) {
  lua_pushvalue(L_, type);
  for (int guard = 0; guard < 1000; ++guard) {
    if (has_type(L_, -1, "typedef")) {
      get_field(L_, -1, field::kOriginalType);
    } else if (has_type(L_, -1, kArrayType)) {
      get_field(L_, -1, field::kElementType);
    } else {
      break;
    }
    lua_remove(L_, -2);
  }
  const char* kind = type_of(L_, -1);
  for (const char* refused : kNoKeyTypes) {
    if (kind != nullptr && std::strcmp(kind, refused) == 0) {
      semantic_errorf("a member of type %s cannot be a key", kind);
    }
  }
  lua_pop(L_, 1);
}

}  // namespace orrery
