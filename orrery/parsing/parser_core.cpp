// The machinery every grammar rule shares: parse state, the token stream with its line marks
// and pragmas, the nodes table, callbacks and the two error forms. Names, scopes and
// repository ids are in parser_names.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "lex_module.hpp"
#include "lua_raise.hpp"
#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

namespace {

// The bits of a string's address that tell strings apart (they are at least 8-byte aligned).
size_t address_bits(const char* text) {
  const auto bits = reinterpret_cast<uintptr_t>(text);
  return static_cast<size_t>((bits >> 3) ^ (bits >> 10));
}

// Room for the nodes of a text of `length` bytes from the start: a declaration takes a slot
// for about every 32 bytes of real IDL, and a table grown slot by slot is rehashed whole at
// every power of two.
int node_slots_for(size_t length) {
  constexpr size_t kBytesPerSlot = 32;
  constexpr size_t kLeast = 256, kMost = size_t(1) << 16;
  return static_cast<int>(std::min(std::max(length / kBytesPerSlot, kLeast), kMost));
}

constexpr int kMaxDepth = 200;  // nesting of rules; deeper input would exhaust the C stack

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parse entry

void Parser::run(lua_State* L) {
  reset(L);
  lua_getfield(L_, kOptions, "notypecode");
  bool notypecode = lua_toboolean(L_, -1);
  lua_pop(L_, 1);
  if (!notypecode) define_implicit_typecode();
  definition_list();
  if (!notypecode && !corba_visible_) {
    // The implicit module only served name lookup: drop it from the caller's result.
    int n = static_cast<int>(lua_objlen(L_, kRoot));
    for (int i = 1; i < n; ++i) {
      lua_rawgeti(L_, kRoot, i + 1);
      lua_rawseti(L_, kRoot, i);
    }
    lua_pushnil(L_);
    lua_rawseti(L_, kRoot, n);
  }
  lua_pushvalue(L_, kRoot);
}

void Parser::reset(lua_State* L) {
  L_ = L;
  lex_ = &state_lexer(L);
  depth_ = 0;
  in_pragma_ = false;
  self_slot_ = 0;
  incomplete_sequence_seen_ = false;
  struct_forward_seen_ = false;
  slot_count_ = 0;
  corba_visible_ = false;
  entries_.clear();
  namespaces_.clear();
  forwards_.clear();
  collisions_.clear();
  base_scope_names_.clear();
  scopes_.clear();
  saved_.clear();
  abs_name_.clear();
  values_.clear();
  const_values_.clear();
  bases_.clear();
  base_names_.clear();
  base_bytes_.clear();
  inheritable_chains_.clear();
  inheritables_.clear();
  inheritable_bytes_.clear();
  labels_.clear();
  implicit_corba_ = -1;

  lua_settop(L_, kOptions);
  if (lua_isnil(L_, kOptions)) {
    lua_newtable(L_);
    lua_replace(L_, kOptions);
  }
  lua_getfield(L_, kOptions, "standard");
  standard_ = lua_toboolean(L_, -1) != 0;
  lua_getfield(L_, kOptions, "idl4");
  idl4_ = lua_toboolean(L_, -1) != 0;
  if (idl4_) standard_ = true;  // IDL 4 builds on the standard mode
  lua_pop(L_, 2);
  pending_annotations_ = 0;
  member_annotations_ = 0;
  member_listed_ = 0;
  annotation_declared_ = false;
  lua_getfield(L_, kOptions, "callbacks");
  has_callbacks_ = lua_toboolean(L_, -1) != 0;
  if (!has_callbacks_) {  // false means none, as nil does
    lua_pop(L_, 1);
    lua_newtable(L_);
  } else {
    install_basic_types();
  }
  lua_createtable(L_, node_slots_for(lua_objlen(L_, kText)), 0);  // kNodes
  lua_createtable(L_, 8, 1);                                      // kRoot
  push_interned_names();
  lua_pushliteral(L_, "");
  put_field(L_, kRoot, field::kAbsoluteName);

  // The basic nodes are read once per parse into the first slots, one per kind.
  push_basictype_table(L_);
  const int basic_types = lua_gettop(L_);
  for (size_t k = 0; k < kKindCount; ++k) {
    Kind kind = static_cast<Kind>(k);
    if (kind_info(kind).basic) {
      lua_getfield(L_, basic_types, type_key(kind));
    } else if (kind == Kind::TYPECODE) {
      push_implicittype_table(L_);
      lua_getfield(L_, -1, "TYPECODE");
      lua_remove(L_, -2);
    } else {
      lua_pushnil(L_);
    }
    lua_rawseti(L_, kNodes, static_cast<int>(k) + 1);
  }
  lua_pop(L_, 1);
  slot_count_ = static_cast<int>(kKindCount);
  push_wide_types();

  lua_pushvalue(L_, kRoot);
  int root_slot = new_slot(-1);
  lua_pop(L_, 1);
  entries_.push_back({root_slot, 0, Kind::MODULE, false, false});
  namespaces_.insert(std::string_view(), 0);
  scopes_.push_back({root_slot, 0, Kind::MODULE, 0, 0, true, 0, name_hash::bytes({})});
  ids_.reset();

  size_t length = 0;
  const char* text = lua_tolstring(L_, kText, &length);
  text_ = std::string_view(text, length);
  in_const_name_ = false;
  lex_->reset();
  lex_->set_standard(standard_);
  lex_->set_idl4(idl4_);
  if (idl4_) install_builtin_annotations();
  lex_->start(text_);
  tok_ = kTokenEnd;
  prev_tok_ = kTokenEnd;
  prev_ = TokenValue();
  fetch();
}

// The field names, the kinds' type names and the parameter modes, interned once per state and
// kept in the registry, go into their stack slots for this parse: the grammar then pushes these
// strings wherever it reads or writes a field, names a kind or gives a mode, and no name is
// hashed again.
void Parser::push_interned_names() {
  constexpr int kNames = field::kCount + static_cast<int>(kKindCount) + kParamModeCount;
  // The names take slots of their own: the frame keeps the room it had for the rest.
  luaL_checkstack(L_, kNames + LUA_MINSTACK, "no room for the parser's names");
  lua_getfield(L_, LUA_REGISTRYINDEX, "orrery.names");
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    lua_createtable(L_, kNames, 0);
    for (int i = 0; i < field::kCount; ++i) {
      lua_pushstring(L_, field::kTexts[i]);
      lua_rawseti(L_, -2, i + 1);
    }
    for (size_t k = 0; k < kKindCount; ++k) {
      lua_pushstring(L_, type_name(static_cast<Kind>(k)));
      lua_rawseti(L_, -2, field::kCount + static_cast<int>(k) + 1);
    }
    for (int m = 0; m < kParamModeCount; ++m) {
      lua_pushstring(L_, kParamModes[m]);
      lua_rawseti(L_, -2, kModeNames - kFieldKeys + m + 1);
    }
    lua_pushvalue(L_, -1);
    lua_setfield(L_, LUA_REGISTRYINDEX, "orrery.names");
  }
  const int names = lua_gettop(L_);
  for (int i = 1; i <= kNames; ++i) lua_rawgeti(L_, names, i);
  lua_remove(L_, names);
  // The registry table holds the strings, so their addresses stay theirs for the state's life.
  for (auto& slot : kind_texts_) slot = KindText{nullptr, 0};
  for (size_t k = 0; k < kKindCount; ++k) {
    const char* text = lua_tostring(L_, kKindNames + static_cast<int>(k));
    size_t at = address_bits(text) % kKindTextSlots;
    while (kind_texts_[at].text != nullptr) at = (at + 1) % kKindTextSlots;
    kind_texts_[at] = KindText{text, static_cast<uint8_t>(k)};
  }
}

size_t Parser::kind_of_text(const char* type) const {
  if (type == nullptr) return kKindCount;
  for (size_t at = address_bits(type) % kKindTextSlots;; at = (at + 1) % kKindTextSlots) {
    if (kind_texts_[at].text == type) return kind_texts_[at].kind;
    if (kind_texts_[at].text == nullptr) return kKindCount;
  }
}

// The nodes of wchar and wstring, shared by every parse of the state like the basic nodes (the
// standard mode's types; the default grammar has no use for them).
void Parser::push_wide_types() {
  lua_getfield(L_, LUA_REGISTRYINDEX, "orrery.widetypes");
  if (!lua_istable(L_, -1)) {
    lua_pop(L_, 1);
    lua_createtable(L_, 0, 2);
    for (const char* kind : {"wchar", "wstring"}) {
      lua_createtable(L_, 0, 1);
      lua_pushstring(L_, kind);
      put_field(L_, -2, field::kNodeType);
      lua_setfield(L_, -2, kind);
    }
    lua_pushvalue(L_, -1);
    lua_setfield(L_, LUA_REGISTRYINDEX, "orrery.widetypes");
  }
  lua_getfield(L_, -1, "wchar");
  wchar_slot_ = new_slot(-1);
  lua_getfield(L_, -2, "wstring");
  wstring_slot_ = new_slot(-1);
  lua_pop(L_, 3);
}

// Replacements for the basic nodes given through the callbacks stay for later parses too.
void Parser::install_basic_types() {
  int callbacks = lua_gettop(L_);
  push_basictype_table(L_);
  for (size_t k = 0; k < kKindCount; ++k) {
    Kind kind = static_cast<Kind>(k);
    if (!kind_info(kind).basic) continue;
    lua_getfield(L_, callbacks, type_key(kind));
    if (lua_isnil(L_, -1)) {
      lua_pop(L_, 1);
    } else {
      lua_setfield(L_, -2, type_key(kind));
    }
  }
  lua_pop(L_, 1);
  lua_getfield(L_, callbacks, "TYPECODE");
  if (lua_isnil(L_, -1)) {
    lua_pop(L_, 1);
  } else {
    push_implicittype_table(L_);
    lua_insert(L_, -2);
    lua_setfield(L_, -2, "TYPECODE");
    lua_pop(L_, 1);
  }
}

void Parser::define_implicit_typecode() {
  lua_pushliteral(L_, "CORBA");
  define(lua_gettop(L_), Kind::MODULE, 0);
  implicit_corba_ = static_cast<int>(entries_.size()) - 1;
  lua_pop(L_, 2);
  lua_pushliteral(L_, "TypeCode");
  push_basic(Kind::TYPECODE);
  int top = lua_gettop(L_);
  if (lua_istable(L_, top)) {
    define(top - 1, Kind::TYPECODE, top);
  } else {
    define(top - 1, Kind::TYPECODE, 0);
  }
  lua_pop(L_, 3);
  goto_father_scope();
}

// idl_file ::= { definition }
void Parser::definition_list() {
  callback("start", 0);
  if (!starts_definition(tok_) && !starts_annotation()) syntax_error(kErrDefinition);
  while (tok_ != kTokenEnd) {
    if (!starts_definition(tok_) && !starts_annotation()) syntax_error(kErrDefinition);
    definition();
  }
  // The standard lets an interface or value type stay forward (its references are enough),
  // not a struct or union (which is used by what it holds).
  if (!forwards_.empty()) {
    // The one declared first, where a reader starts looking.
    std::string_view name =
        standard_ ? forwards_
                        .oldest_where([](const Forward& forward) {
                          return forward.kind == Kind::STRUCT || forward.kind == Kind::UNION;
                        })
                        .key
                  : forwards_.oldest().key;
    if (!name.empty()) {
      key_.assign(name.data(), name.size());
      semantic_errorf(kErrForward, key_.c_str());
    }
  }
  callback("finish", 0);
}

// ---------------------------------------------------------------------------------------------
// Token stream

void Parser::next_token() {
  prev_ = lex_->value();
  prev_tok_ = tok_;
  fetch();
}

void Parser::fetch() {
  tok_ = lex_->next();
  if (tok_ == kTokenError) {
    const std::string& message = lex_->error_message();
    lua_pushlstring(L_, message.data(), message.size());
    raise_top(L_);
  }
  if (!lex_->linemarks().empty()) handle_linemarks();
  // Inside a pragma the tokens come as they are: a pragma that follows is handled by the loop
  // below once this one is done, so pragmas in a row cost no nesting.
  if (in_pragma_) return;
  while (tok_ == TK_PRAGMA_ID || tok_ == TK_PRAGMA_PREFIX || tok_ == kTokenPragmaKeylist ||
         tok_ == kTokenPragmaVersion) {
    // The pragma's own tokens must not become the "previous token" of the rule that is
    // waiting for the token after the pragma, so the previous value is kept aside meanwhile.
    saved_.push_back({prev_.kind, prev_.number, std::string(prev_.text, prev_.length), prev_tok_});
    in_pragma_ = true;
    if (tok_ == TK_PRAGMA_ID) {
      pragma_id();
    } else if (tok_ == TK_PRAGMA_PREFIX) {
      pragma_prefix();
    } else if (tok_ == kTokenPragmaKeylist) {
      pragma_keylist();
    } else {
      pragma_version();
    }
    in_pragma_ = false;
    SavedValue& saved = saved_.back();
    prev_store_.swap(saved.text);
    prev_.kind = saved.kind;
    prev_.number = saved.number;
    prev_.text = prev_store_.data();
    prev_.length = prev_store_.size();
    prev_tok_ = saved.token;
    saved_.pop_back();
  }
}

// An included file starts without prefix and module path; the includer's come back after it.
void Parser::handle_linemarks() {
  for (LinemarkFlags flags : lex_->linemarks()) {
    if (flags & kFlagFileBegins) {
      ids_.file_begins(abs_name_);
    } else if (flags & kFlagFileResumes) {
      ids_.file_resumes();
    }
  }
  lex_->clear_linemarks();
}

void Parser::pragma_id() {
  fetch();
  scoped_name(NameContext::PragmaId);
  int target = lua_gettop(L_);
  int entry = last_entry_;
  Forward* forward = last_forward_;
  if (tok_ != TK_STRING_LITERAL) expected_token(TK_STRING_LITERAL);
  push_token_value(L_, lex_->value());
  int id = lua_gettop(L_);
  next_token();
  set_repository_id(target, entry, forward, id);
  lua_pop(L_, 2);
}

// `#pragma version NAME MAJOR.MINOR` (standard mode): the version part of the declaration's
// id, which must be of the IDL form. Once an id or a version was given, another version may
// only repeat it.
void Parser::pragma_version() {
  fetch();
  scoped_name(NameContext::PragmaVersion);
  int target = lua_gettop(L_);
  int entry = last_entry_;
  Forward* forward = last_forward_;
  const TokenValue& version = lex_->value();
  lua_pushlstring(L_, version.text, version.length);
  int text = lua_gettop(L_);
  next_token();
  if (!lua_istable(L_, target)) semantic_error("#pragma version names no declaration");
  const bool id_given =
      entry >= 0 ? entries_[entry].pragma_id : forward != nullptr && forward->pragma_id;
  get_field(L_, target, field::kRepId);
  size_t length = 0;
  const char* id = lua_tolstring(L_, -1, &length);
  const bool idl_form = id != nullptr && strncmp(id, "IDL:", 4) == 0;
  const char* colon = idl_form ? strrchr(id, ':') : nullptr;
  if (id_given) {
    if (colon == nullptr || strcmp(colon + 1, lua_tostring(L_, text)) != 0) {
      version_conflict(target,
                       "#pragma version %s for '%s' conflicts with the id '%s' that "
                       "#pragma ID gave it",
                       text, lua_gettop(L_));
    }
    lua_pop(L_, 3);  // the id has that version already
    return;
  }
  push_version_set(target, entry, forward);
  if (!lua_isnil(L_, -1)) {
    if (!lua_rawequal(L_, -1, text)) {
      version_conflict(target,
                       "#pragma version %s for '%s' conflicts with the version %s "
                       "given to it before",
                       text, lua_gettop(L_));
    }
    lua_pop(L_, 4);
    return;
  }
  lua_pop(L_, 1);
  if (forward != nullptr) {
    forward->version_slot = new_slot(text);  // its definition takes it
  } else if (colon != nullptr) {
    entries_[entry].pragma_version = true;
    lua_pushlstring(L_, id, static_cast<size_t>(colon - id) + 1);
    lua_pushvalue(L_, text);
    lua_concat(L_, 2);
    put_field(L_, target, field::kRepId);
  }
  // (an id of another form has no version part)
  lua_pop(L_, 3);
}

// Pushes the version #pragma version gave the declaration at `target`, or nil.
void Parser::push_version_set(int target, int entry, const Forward* forward) {
  if (forward != nullptr && forward->version_slot != 0) {
    push_slot(forward->version_slot);
    return;
  }
  if (entry < 0 || !entries_[entry].pragma_version) {
    lua_pushnil(L_);
    return;
  }
  get_field(L_, target, field::kRepId);
  const char* id = lua_tostring(L_, -1);
  const char* colon = id != nullptr ? strrchr(id, ':') : nullptr;
  lua_pushstring(L_, colon != nullptr ? colon + 1 : "");
  lua_remove(L_, -2);
}

// A message naming the pragma's value (at `first`), the declaration and what it conflicts
// with (at `second`).
void Parser::version_conflict(int target, const char* format, int first, int second) {
  get_field(L_, target, field::kAbsoluteName);
  lua_pushfstring(L_, format, lua_tostring(L_, first), lua_tostring(L_, -1),
                  lua_tostring(L_, second));
  semantic_error(lua_tostring(L_, -1));
}

void Parser::pragma_prefix() {
  fetch();
  const TokenValue& value = lex_->value();
  if (value.is_number()) {
    char buffer[64];
    int n = snprintf(buffer, sizeof buffer, "%.14g", value.number);
    ids_.set_prefix({buffer, static_cast<size_t>(n)}, abs_name_);
  } else {
    ids_.set_prefix(value.view(), abs_name_);
  }
  recognize(TK_STRING_LITERAL);
}

void Parser::recognize(int token) {
  if (tok_ != token) expected_token(token);
  next_token();
}

void Parser::push_id() { push_token_value(L_, prev_); }

// ---------------------------------------------------------------------------------------------
// Errors

void Parser::push_position() {
  const std::string& file = lex_->source_name();
  lua_pushlstring(L_, file.data(), file.size());
  lua_pushfstring(L_, "(line %d)", lex_->line());
}

// Whether the default mode's syntax error stands at something the standard mode reads: wchar
// and wstring, a directive word the default preprocessor passed on (only its "#" was dropped,
// so the word follows it directly in the text), or a name inside a constant expression.
bool Parser::standard_only_here() const {
  if (standard_) return false;
  if (in_const_name_) return true;
  const TokenValue& v = lex_->value();
  const std::string_view word = v.view();
  if (word == "wchar" || word == "wstring") return true;
  static constexpr std::string_view kDirectives[] = {"if",    "ifdef", "elif",    "else",
                                                     "undef", "error", "warning", "line"};
  const std::less<const char*> before;
  const char* begin = text_.data();
  if (!before(begin, v.text) || !before(v.text, begin + text_.size())) return false;
  if (v.text[-1] != '#') return false;
  for (std::string_view directive : kDirectives) {
    if (word == directive) return true;
  }
  return false;
}

void Parser::syntax_error(const char* expected) {
  push_position();
  lua_pushfstring(L_, ": %s expected, encountered '", expected);
  push_token_value(L_, lex_->value());
  if (lua_type(L_, -1) == LUA_TNUMBER) lua_tostring(L_, -1);  // as the host prints numbers
  lua_pushstring(L_, standard_only_here()
                         ? "'. Only the standard mode reads this: parse with standard = true."
                         : "'.");
  lua_concat(L_, 5);
  raise_top(L_);
}

void Parser::semantic_error(const char* message) {
  push_position();
  lua_pushfstring(L_, ":Scope:'%s': %s.", abs_name_.empty() ? "GLOBAL" : abs_name_.c_str(),
                  message);
  lua_concat(L_, 3);
  raise_top(L_);
}

void Parser::semantic_errorf(const char* format, const char* argument) {
  lua_pushfstring(L_, format, argument);
  semantic_error(lua_tostring(L_, -1));
}

void Parser::expected_token(int token) {
  char text[8];
  const char* expected = expected_text(token);
  if (expected == nullptr) {
    snprintf(text, sizeof text, "'%c'", static_cast<char>(token));
    expected = text;
  }
  syntax_error(expected);
}

void Parser::enter() {
  if (++depth_ > kMaxDepth) semantic_error("declarations and expressions nested too deeply");
  luaL_checkstack(L_, 24, "IDL nested too deeply");
}

// ---------------------------------------------------------------------------------------------
// Nodes and callbacks

int Parser::new_slot(int index) {
  lua_pushvalue(L_, index);
  lua_rawseti(L_, kNodes, ++slot_count_);
  return slot_count_;
}

void Parser::append(int list_index, int value_index) {
  int n = static_cast<int>(lua_objlen(L_, list_index));
  lua_pushvalue(L_, value_index);
  lua_rawseti(L_, list_index, n + 1);
}

void Parser::callback(const char* name, int node_index) {
  if (!has_callbacks_) return;
  lua_getfield(L_, kCallbacks, name);
  if (lua_isnil(L_, -1)) {
    lua_pop(L_, 1);
    return;
  }
  if (node_index == 0) {
    lua_call(L_, 0, 0);
  } else {
    lua_pushvalue(L_, node_index);
    lua_call(L_, 1, 0);
  }
  // The lexer is the state's one lexer, also behind orrery.lex: a callback that moved it to
  // other text would leave this parse reading a string it does not keep alive.
  if (tok_ != kTokenEnd && !lex_->is_over(text_)) {
    lua_pushliteral(L_, "the lexer was used by a callback during a parse");
    raise_top(L_);
  }
}

void Parser::push_basic(Kind kind) { lua_rawgeti(L_, kNodes, static_cast<int>(kind) + 1); }

}  // namespace orrery
