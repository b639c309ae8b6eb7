// The machinery every grammar rule shares: parse state, the token stream with its line marks
// and pragmas, scopes, the symbol table, repository ids, callbacks and the two error forms.
#include <cstdio>
#include <cstring>

#include "lex_module.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

namespace {

constexpr int kMaxDepth = 200;  // nesting of rules; deeper input would exhaust the C stack

void append_upper(std::string& out, const char* text, size_t length) {
  size_t at = out.size();
  out.resize(at + length);
  char* dest = &out[at];
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    dest[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

bool ends_with_component(const std::string& text, const char* name, size_t length) {
  return text.size() >= length + 2 &&
         text.compare(text.size() - length, length, name, length) == 0 &&
         text.compare(text.size() - length - 2, 2, "::") == 0;
}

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
  slot_count_ = 0;
  corba_visible_ = false;
  entries_.clear();
  namespaces_.clear();
  forwards_.clear();
  identifiers_.clear();
  type_prefixes_.clear();
  scopes_.clear();
  scope_roots_.clear();
  saved_.clear();
  abs_name_.clear();
  scope_name_.clear();
  values_.clear();
  const_values_.clear();
  bases_.clear();
  labels_.clear();
  implicit_corba_ = -1;

  lua_settop(L_, kOptions);
  if (lua_isnil(L_, kOptions)) {
    lua_newtable(L_);
    lua_replace(L_, kOptions);
  }
  lua_getfield(L_, kOptions, "standard");
  standard_ = lua_toboolean(L_, -1) != 0;
  lua_pop(L_, 1);
  lua_getfield(L_, kOptions, "callbacks");
  if (!lua_toboolean(L_, -1)) {  // false means none, as nil does
    lua_pop(L_, 1);
    lua_newtable(L_);
  } else {
    install_basic_types();
  }
  lua_createtable(L_, 256, 0);  // kNodes
  lua_createtable(L_, 8, 1);    // kRoot
  lua_pushliteral(L_, "");
  lua_setfield(L_, kRoot, field::kAbsoluteName);

  // The basic nodes are read once per parse into the first slots, one per kind.
  for (size_t k = 0; k < kKindCount; ++k) {
    Kind kind = static_cast<Kind>(k);
    if (kind_info(kind).basic) {
      push_basic_type(L_, kind);
    } else if (kind == Kind::TYPECODE) {
      push_implicittype_table(L_);
      lua_getfield(L_, -1, "TYPECODE");
      lua_remove(L_, -2);
    } else {
      lua_pushnil(L_);
    }
    lua_rawseti(L_, kNodes, static_cast<int>(k) + 1);
  }
  slot_count_ = static_cast<int>(kKindCount);
  push_wide_types();

  lua_pushvalue(L_, kRoot);
  int root_slot = new_slot(-1);
  lua_pop(L_, 1);
  entries_.push_back({root_slot, 0, Kind::MODULE, false, false});
  namespaces_.emplace(std::string(), 0);
  scopes_.push_back({root_slot, 0, Kind::MODULE, 0, 0, true});
  scope_roots_.push_back({std::string(), std::string()});

  size_t length = 0;
  const char* text = lua_tolstring(L_, kText, &length);
  text_ = std::string_view(text, length);
  lex_->reset();
  lex_->set_standard(standard_);
  lex_->start(text_);
  tok_ = kTokenEnd;
  prev_tok_ = kTokenEnd;
  prev_ = TokenValue();
  fetch();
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
      lua_setfield(L_, -2, field::kNodeType);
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

void Parser::definition_list() {
  callback("start", 0);
  if (!starts_definition(tok_)) syntax_error(kErrDefinition);
  while (tok_ != kTokenEnd) {
    if (!starts_definition(tok_)) syntax_error(kErrDefinition);
    definition();
  }
  // The standard lets an interface or value type stay forward (its references are enough).
  if (!forwards_.empty() && !standard_) {
    const std::string& name = forwards_.begin()->first;
    semantic_errorf(kErrForward, name.c_str());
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
    lua_error(L_);
  }
  if (!lex_->linemarks().empty()) handle_linemarks();
  // Inside a pragma the tokens come as they are: a pragma that follows is handled by the loop
  // below once this one is done, so pragmas in a row cost no nesting.
  if (in_pragma_) return;
  while (tok_ == TK_PRAGMA_ID || tok_ == TK_PRAGMA_PREFIX || tok_ == kTokenPragmaVersion) {
    // The pragma's own tokens must not become the "previous token" of the rule that is
    // waiting for the token after the pragma, so the previous value is kept aside meanwhile.
    saved_.push_back({prev_.kind, prev_.number, std::string(prev_.text, prev_.length), prev_tok_});
    in_pragma_ = true;
    if (tok_ == TK_PRAGMA_ID) {
      pragma_id();
    } else if (tok_ == TK_PRAGMA_PREFIX) {
      pragma_prefix();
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
      scope_roots_.push_back({std::string(), abs_name_});
    } else if (flags & kFlagFileResumes) {
      if (scope_roots_.size() > 1) scope_roots_.pop_back();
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
    lua_getfield(L_, target, field::kRepId);
    bool same = lua_rawequal(L_, -1, id);
    lua_pop(L_, 1);
    if (!same) semantic_error("repository ID ever defined");
    return;
  }
  *marked = true;
  lua_pushvalue(L_, id);
  lua_setfield(L_, target, field::kRepId);
}

// `#pragma version NAME MAJOR.MINOR` (standard mode): the version part of the declaration's
// id, which must be of the IDL form.
void Parser::pragma_version() {
  fetch();
  scoped_name(NameContext::PragmaVersion);
  int target = lua_gettop(L_);
  const TokenValue& version = lex_->value();
  lua_pushlstring(L_, version.text, version.length);
  int text = lua_gettop(L_);
  next_token();
  if (!lua_istable(L_, target)) semantic_error("#pragma version names no declaration");
  lua_getfield(L_, target, field::kRepId);
  size_t length = 0;
  const char* id = lua_tolstring(L_, -1, &length);
  if (id == nullptr || strncmp(id, "IDL:", 4) != 0) {
    lua_pop(L_, 3);  // an id of another form (or none yet, when forward) has no version part
    return;
  }
  const char* colon = strrchr(id, ':');
  lua_pushlstring(L_, id, static_cast<size_t>(colon - id) + 1);
  lua_pushvalue(L_, text);
  lua_concat(L_, 2);
  lua_setfield(L_, target, field::kRepId);
  lua_pop(L_, 3);
}

void Parser::pragma_prefix() {
  fetch();
  const TokenValue& value = lex_->value();
  if (value.is_number()) {
    char buffer[64];
    int n = snprintf(buffer, sizeof buffer, "%.14g", value.number);
    set_prefix(buffer, static_cast<size_t>(n));
  } else {
    set_prefix(value.text, value.length);
  }
  recognize(TK_STRING_LITERAL);
}

void Parser::set_prefix(const char* prefix, size_t length) {
  if (scope_roots_.back().scope == abs_name_) scope_roots_.pop_back();
  scope_roots_.push_back({std::string(prefix, length), abs_name_});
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

void Parser::syntax_error(const char* expected) {
  push_position();
  lua_pushfstring(L_, ": %s expected, encountered '", expected);
  push_token_value(L_, lex_->value());
  if (lua_type(L_, -1) == LUA_TNUMBER) lua_tostring(L_, -1);  // as the host prints numbers
  lua_pushliteral(L_, "'.");
  lua_concat(L_, 5);
  lua_error(L_);
  __builtin_unreachable();  // lua_error leaves by longjmp or unwinding
}

void Parser::semantic_error(const char* message) {
  push_position();
  lua_pushfstring(L_, ":Scope:'%s': %s.", abs_name_.empty() ? "GLOBAL" : abs_name_.c_str(),
                  message);
  lua_concat(L_, 3);
  lua_error(L_);
  __builtin_unreachable();  // lua_error leaves by longjmp or unwinding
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
// Symbol table

int Parser::new_slot(int index) {
  lua_pushvalue(L_, index);
  lua_rawseti(L_, kNodes, ++slot_count_);
  return slot_count_;
}

void Parser::build_abs_name(const char* base, size_t base_length, int name_index) {
  size_t length = 0;
  const char* name = lua_tolstring(L_, name_index, &length);
  key_.assign(base, base_length);
  key_.append("::", 2);
  key_.append(name, length);
}

void Parser::append(int list_index, int value_index) {
  int n = static_cast<int>(lua_objlen(L_, list_index));
  lua_pushvalue(L_, value_index);
  lua_rawseti(L_, list_index, n + 1);
}

void Parser::callback(const char* name, int node_index) {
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
    lua_error(L_);
  }
}

void Parser::push_basic(Kind kind) { lua_rawgeti(L_, kNodes, static_cast<int>(kind) + 1); }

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
    scope_roots_.back().root.append("::", 2).append(name, length);
  } else if (named_scope(kind)) {
    scope_name_.append("::", 2).append(name, length);
  }
}

// Pushes the id of a declaration of `kind` named at `name_index`, from the parts gathered so
// far.
void Parser::push_repository_id(Kind kind, int name_index) {
  id_.assign(scope_roots_.back().root);
  id_.append(scope_name_);
  if (kind != Kind::MODULE && !named_scope(kind)) {
    size_t length = 0;
    const char* name = lua_tolstring(L_, name_index, &length);
    id_.append("::", 2).append(name, length);
  }
  push_id_text(id_);
}

// Pushes "IDL:" + the "::"-joined parts with "/" between them + ":1.0". Built whole in C++:
// one Lua string per id, no intermediate pieces for the collector.
void Parser::push_id_text(const std::string& parts) {
  size_t from = parts.compare(0, 2, "::") == 0 ? 2 : 0;
  std::string& out = upper_;  // reused scratch
  out.assign("IDL:", 4);
  for (size_t i = from; i < parts.size(); ++i) {
    if (parts[i] == ':' && i + 1 < parts.size() && parts[i + 1] == ':') {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(parts[i]);
    }
  }
  out.push_back(':');
  out.append(kPragmaVersion);
  lua_pushlstring(L_, out.data(), out.size());
}

int Parser::define(int name_index, Kind kind, int node_index) {
  if (standard_ && (kind == Kind::OPERATION || kind == Kind::ATTRIBUTE)) {
    check_not_inherited(name_index);
  }
  build_abs_name(abs_name_.data(), abs_name_.size(), name_index);
  auto found = namespaces_.find(key_);
  if (found != namespaces_.end()) {
    const Entry existing = entries_[found->second];
    if (!existing.is_name && existing.kind == Kind::MODULE && kind == Kind::MODULE) {
      size_t length = 0;
      const char* name = lua_tolstring(L_, name_index, &length);
      scope_roots_.back().root.append("::", 2).append(name, length);
      abs_name_.swap(key_);
      scopes_.push_back(
          {existing.slot, existing.defs_slot, Kind::MODULE, abs_name_.size(), length, false});
      apply_type_prefix(Kind::MODULE, name, length);
      push_slot(existing.slot);
      if (found->second == implicit_corba_) {
        // The implicit module takes the id of its first real opening (a prefix may be set).
        implicit_corba_ = -1;
        if (!existing.pragma_id) {
          push_repository_id(Kind::MODULE, name_index);
          lua_setfield(L_, -2, field::kRepId);
        }
      }
      return existing.slot;
    }
    semantic_errorf(kErrRedefinition, lua_tostring(L_, name_index));
  }

  bool pragma_id = false;
  auto forward = forwards_.find(key_);
  if (forward != forwards_.end() && forward->second.kind != kind) {
    // Only a declaration of the forward declaration's own kind completes it.
    lua_pushfstring(L_, "'%s' is declared forward as %s and cannot be defined as %s",
                    lua_tostring(L_, name_index), type_name(forward->second.kind), type_name(kind));
    semantic_error(lua_tostring(L_, -1));
  }
  if (standard_) {
    check_scope_name_clash(name_index);
    // Names that differ only in case collide with declarations too (a forward declaration
    // being completed is the same name).
    upper_.clear();
    append_upper(upper_, key_.data(), key_.size());
    bool fresh = identifiers_.emplace(upper_, key_).second;
    if (!fresh && forward == forwards_.end()) semantic_error("collide");
  }
  if (forward != forwards_.end()) {
    push_slot(forward->second.slot);
    pragma_id = forward->second.pragma_id;
    forwards_.erase(forward);
  } else if (node_index != 0) {
    lua_pushvalue(L_, node_index);
  } else {
    lua_createtable(L_, 0, 6);
  }
  int node = lua_gettop(L_);
  int slot = new_slot(node);

  lua_pushvalue(L_, name_index);
  lua_setfield(L_, node, field::kName);
  lua_pushstring(L_, type_name(kind));
  lua_setfield(L_, node, field::kNodeType);
  lua_pushlstring(L_, key_.data(), key_.size());
  lua_setfield(L_, node, field::kAbsoluteName);
  update_global_name(kind, name_index);
  int defs_slot = 0;
  if (accepts_definitions(kind)) {
    lua_newtable(L_);
    defs_slot = new_slot(-1);
    lua_setfield(L_, node, field::kDefinitions);
  }
  place_node(node, kind);

  int entry = static_cast<int>(entries_.size());
  entries_.push_back({slot, defs_slot, kind, false, pragma_id});
  if (defines_scope(kind)) {
    size_t length = 0;
    const char* name = lua_tolstring(L_, name_index, &length);
    namespaces_.emplace(key_, entry);
    abs_name_.swap(key_);
    scopes_.push_back({slot, defs_slot, kind, abs_name_.size(), length, false});
    apply_type_prefix(kind, name, length);  // the scope's own id carries it as well
  } else {
    namespaces_.emplace(key_, entry);
  }
  if (kind != Kind::TYPECODE && !pragma_id) {
    push_repository_id(kind, name_index);
    lua_setfield(L_, node, field::kRepId);
  }
  return slot;
}

// A typeprefix for the scope just opened: the ids inside start with the prefix and, for a
// module, its name, as a #pragma prefix written just before the module would make them.
bool Parser::apply_type_prefix(Kind kind, const char* name, size_t length) {
  if (type_prefixes_.empty()) return false;
  auto found = type_prefixes_.find(abs_name_);
  if (found == type_prefixes_.end()) return false;
  std::string& root = key_;  // scratch: the absolute name is in abs_name_ by now
  root.assign(found->second);
  if (kind == Kind::MODULE) root.append("::", 2).append(name, length);
  set_prefix(root.data(), root.size());
  return true;
}

void Parser::place_node(int node, Kind kind) {
  Scope& scope = scopes_.back();
  const char* list_field = nullptr;
  if (is_contained(kind) && !scope.is_root) {
    if (scope.defs_slot == 0) {
      // Only a union lacks the list: an inline struct, union or enum of a member goes there.
      push_slot(scope.slot);
      lua_newtable(L_);
      scope.defs_slot = new_slot(-1);
      lua_setfield(L_, -2, field::kDefinitions);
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
  build_abs_name(abs_name_.data(), abs_name_.size(), name_index);
  if (namespaces_.count(key_) != 0) semantic_errorf(kErrDeclared, lua_tostring(L_, name_index));
  upper_.clear();
  append_upper(upper_, key_.data(), key_.size());
  if (identifiers_.count(upper_) != 0) semantic_error("collide");
  int slot = new_slot(name_index);
  namespaces_.emplace(key_, static_cast<int>(entries_.size()));
  entries_.push_back({slot, 0, Kind::MODULE, true, false});
  if (record_index != 0) {
    lua_pushvalue(L_, name_index);
    lua_setfield(L_, record_index, field::kName);
    append(target_index, record_index);
  } else {
    append(target_index, name_index);
  }
}

void Parser::dcl_forward(int name_index, Kind kind) {
  build_abs_name(abs_name_.data(), abs_name_.size(), name_index);
  auto found = namespaces_.find(key_);
  if (found != namespaces_.end()) {
    const Entry& existing = entries_[found->second];
    if (existing.is_name || existing.kind != kind)
      forward_kind_error(name_index, kind, existing.is_name ? nullptr : type_name(existing.kind));
    push_slot(existing.slot);
    return;
  }
  auto forward = forwards_.find(key_);
  if (forward != forwards_.end()) {
    if (forward->second.kind != kind)
      forward_kind_error(name_index, kind, type_name(forward->second.kind));
    push_slot(forward->second.slot);
    return;
  }
  lua_createtable(L_, 0, 3);
  lua_pushvalue(L_, name_index);
  lua_setfield(L_, -2, field::kName);
  lua_pushstring(L_, type_name(kind));
  lua_setfield(L_, -2, field::kNodeType);
  lua_pushlstring(L_, key_.data(), key_.size());
  lua_setfield(L_, -2, field::kAbsoluteName);
  int slot = new_slot(-1);
  forwards_.emplace(key_, Forward{slot, kind, false});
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
  lua_getfield(L_, index, field::kAbsoluteName);
  lua_pushfstring(L_, "'%s' is only declared forward and cannot be inherited or supported yet",
                  lua_tostring(L_, -1));
  semantic_error(lua_tostring(L_, -1));
}

void Parser::goto_father_scope() {
  const Scope closing = scopes_.back();
  if (scope_roots_.size() > 1 && scope_roots_.back().scope == abs_name_) scope_roots_.pop_back();
  const char* name = abs_name_.data() + abs_name_.size() - closing.name_length;
  if (closing.kind == Kind::MODULE) {
    std::string& root = scope_roots_.back().root;
    if (ends_with_component(root, name, closing.name_length)) {
      root.resize(root.size() - closing.name_length - 2);
    }
  } else if (named_scope(closing.kind)) {
    if (ends_with_component(scope_name_, name, closing.name_length)) {
      scope_name_.resize(scope_name_.size() - closing.name_length - 2);
    }
  }
  scopes_.pop_back();
  abs_name_.resize(scopes_.back().abs_length);
}

bool Parser::lookup(const std::string& key) {
  auto found = namespaces_.find(key);
  if (found != namespaces_.end()) {
    last_entry_ = found->second;
    last_forward_ = nullptr;
    push_slot(entries_[found->second].slot);
    return true;
  }
  auto forward = forwards_.find(key);
  if (forward != forwards_.end()) {
    last_entry_ = -1;
    last_forward_ = &forward->second;
    push_slot(forward->second.slot);
    return true;
  }
  return false;
}

void Parser::get_definition(int name_index, const char* base, size_t base_length) {
  if (base != nullptr) {
    build_abs_name(base, base_length, name_index);
    if (lookup(key_)) return;
  } else {
    for (size_t i = scopes_.size(); i-- > 0;) {
      const Scope& scope = scopes_[i];
      build_abs_name(abs_name_.data(), scope.abs_length, name_index);
      if (lookup(key_)) return;
      if (standard_ && !scope.is_root) {
        // Names inherited through every level of bases.
        scope_key_.assign(abs_name_, 0, scope.abs_length);
        if (find_inherited(scope_key_, name_index, 0)) return;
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
          lua_getfield(L_, -1, field::kAbsoluteName);
          size_t length = 0;
          const char* base_name = lua_tolstring(L_, -1, &length);
          if (base_name != nullptr && lua_type(L_, -1) == LUA_TSTRING) {
            build_abs_name(base_name, length, name_index);
            lua_pop(L_, 2);  // the base's name and the base
            if (lookup(key_)) {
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
  semantic_errorf(kErrUndeclared, lua_tostring(L_, name_index));
}

void Parser::register_id(const char* id, size_t length) {
  register_in(abs_name_.size(), id, length, false);
}

// The standard: a name used in an operation (or factory) is introduced into the interface or
// value type around it as well as into the operation's own scope.
void Parser::register_use(const char* id, size_t length) {
  register_in(abs_name_.size(), id, length, true);
  const Scope& scope = current();
  if (scopes_.size() > 1 && (scope.kind == Kind::OPERATION || scope.kind == Kind::FACTORY ||
                             scope.kind == Kind::FINDER)) {
    register_in(scopes_[scopes_.size() - 2].abs_length, id, length, true);
  }
}

// Adds the id to the collision set of the scope whose absolute name is the first
// `scope_length` characters of the current one. A use (`use` true) of a name that is there in
// another case collides with it.
void Parser::register_in(size_t scope_length, const char* id, size_t length, bool use) {
  if (length >= 2 && id[0] == ':' && id[1] == ':') {
    id += 2;
    length -= 2;
  }
  upper_.clear();
  append_upper(upper_, abs_name_.data(), scope_length);
  upper_.append("::", 2);
  append_upper(upper_, id, length);
  spelled_.assign(abs_name_, 0, scope_length).append("::", 2).append(id, length);
  // Most uses register a name already there (a type used again in the same scope).
  auto found = identifiers_.find(upper_);
  if (found == identifiers_.end()) {
    identifiers_.emplace(upper_, spelled_);
  } else if (use && found->second != spelled_) {
    semantic_error("collide");
  }
}

}  // namespace orrery
