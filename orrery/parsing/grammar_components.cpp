// Grammar of the IDL 3 declarations: value types (with boxes and initialisers), event types,
// components with their ports, and homes with their factories and finders.
#include <cstring>

#include "node_access.hpp"
#include "parser.hpp"
#include "parser_tables.hpp"
#include "tree_fields.hpp"

namespace orrery {

namespace {

// Reads the flag that set_modifier stores on a value or event type node. value_inheritance uses it
// to decide which field a base goes in, and to reject a concrete base in any later position.
bool is_abstract(lua_State* L, int index) { return field_is_true(L, index, field::kAbstract); }

// The modifier string is itself the name of the boolean field to set, so a declaration with
// field::kCustom ends up with that field true. A null modifier leaves the node without any flag.
void set_modifier(lua_State* L, int node, const char* modifier) {
  if (modifier != nullptr) set_true(L, node, modifier);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value types

// custom_tail ::= "valuetype" identifier value_tail | "eventtype" identifier eventtype_tail
void Parser::value_or_event() {
  // value_tail leaves the Lua stack as it found it, so only the name pushed by push_id is popped
  // here. eventtype_tail leaves one extra value, which is why the other branch pops two.
  if (test_next(TK_VALUETYPE)) {
    recognize(TK_ID);
    push_id();
    value_tail(lua_gettop(L_), field::kCustom);
    lua_pop(L_, 1);
  } else if (test_next(TK_EVENTTYPE)) {
    recognize(TK_ID);
    push_id();
    eventtype_tail(lua_gettop(L_), field::kCustom);
    // eventtype_tail doesn't report its result itself. Nil marks a tail that declared nothing, and
    // the callback must be skipped for it.
    if (!lua_isnil(L_, -1)) callback("eventtype", lua_gettop(L_));
    lua_pop(L_, 2);
  } else {
    syntax_error(kErrValueOrEvent);
  }
}

// value_tail ::= ";" | type_spec  (a value box) | value_inheritance_spec "{" { value_element } "}"
void Parser::value_tail(int name, const char* modifier) {
  // The current token alone selects the form: "valuetype V { ... }" or a header with ':' or
  // supports is a full definition, "valuetype V long;" is a box, and "valuetype V;" is a forward
  // declaration. Each branch pops the node it pushed, leaving just the caller's name on the stack.
  if (tok_ == '{' || tok_ == ':' || tok_ == TK_SUPPORTS) {
    define(name, Kind::VALUETYPE, 0, modifier);
    int node = lua_gettop(L_);
    set_modifier(L_, node, modifier);
    if (tok_ != '{') value_inhe_spec(node);
    value_tail_aux();
    callback("valuetype", node);
    lua_pop(L_, 1);
  } else if (starts_type_spec(tok_, standard_)) {
    define(name, Kind::VALUEBOX, 0);
    int node = lua_gettop(L_);
    set_modifier(L_, node, modifier);
    type_spec(NameContext::ValueBox);
    // Both checks need the boxed type on top of the stack, so they run before put_field moves it
    // into the node.
    if (standard_) {
      check_boxable(lua_gettop(L_));
      check_complete_member(lua_gettop(L_));
    }
    put_field(L_, node, field::kOriginalType);
    callback("valuebox", node);
    lua_pop(L_, 1);
  } else if (tok_ == ';') {
    dcl_forward(name, Kind::VALUETYPE, modifier);
    lua_pop(L_, 1);
  }
  // Any other token declares nothing; the definition then misses its ';'.
}

// value_body ::= "{" { value_element } "}"
// The body of a value or event type, whose scope is open; closes it.
void Parser::value_tail_aux() {
  // Stops at the first token that can't begin an element, so a stray token in the body is reported
  // by the recognize of '}' rather than by the loop.
  recognize('{');
  while (starts_value_element(tok_, standard_)) value_element();
  recognize('}');
  goto_father_scope();
}

// value_element ::= export | state_member | init_dcl
void Parser::value_element() {
  enter();
  if (tok_ == TK_PUBLIC || tok_ == TK_PRIVATE) {
    state_member();
  } else if (tok_ == TK_FACTORY) {
    factory_or_finder(Kind::FACTORY, true);
  } else {
    export_dcl();
  }
  leave();
}

// state_member ::= ("public" | "private") type_spec declarator { "," declarator } ";"
void Parser::state_member() {
  if (standard_) check_state_allowed();
  // The access word has to be taken from tok_ before next_token moves past it.
  const char* access = tok_ == TK_PUBLIC ? "public" : "private";
  next_token();
  member(access);
}

// init_dcl ::= ("factory" | "finder") identifier "(" [ init_param_decls ] ")" [ raises_expr ]
// factory and finder: a scope of their own holding the parameter names. In a value type the
// ';' belongs to the declaration; in a home it follows it.
void Parser::factory_or_finder(Kind kind, bool takes_semicolon) {
  // On entry tok_ is still the factory or finder keyword, which is skipped without a test because
  // the callers have already matched it.
  next_token();
  recognize(TK_ID);
  push_id();
  define(lua_gettop(L_), kind, 0);
  int node = lua_gettop(L_);
  recognize('(');
  init_param_dcls(node);
  recognize(')');
  // Parameters and the raises clause are both read while the scope opened by define is current;
  // goto_father_scope comes only afterwards. The final pop removes the node and the name.
  raises_expr_e(node);
  if (takes_semicolon) recognize(';');
  goto_father_scope();
  lua_pop(L_, 2);
}

// init_param_decls ::= "in" param_type_spec identifier { "," "in" param_type_spec identifier }
void Parser::init_param_dcls(int node) {
  // An empty parameter list returns before list_field is called, so no members list is created
  // here for it. A wrong token takes the same path and is caught by the caller's recognize of ')'.
  if (tok_ != TK_IN) return;
  int list = list_field(L_, node, field::kMembers);
  do {
    // On the first pass this always holds; the test matters after a comma, so "(in long a, long
    // b)" fails at the second parameter.
    if (tok_ != TK_IN) syntax_error(kErrIn);
    next_token();
    lua_createtable(L_, 0, 2);
    int record = lua_gettop(L_);
    param_type_spec();
    put_field(L_, record, field::kType);
    recognize(TK_ID);
    push_id();
    // push_id has put the name directly above the record, hence record + 1. The pop that follows
    // drops name and record but keeps the list for the next parameter.
    dcl_name(record + 1, list, record);
    lua_pop(L_, 2);
  } while (test_next(','));
  lua_pop(L_, 1);
}

// value_inheritance_spec ::= [ value_inheritance ] | supported_interface_spec
void Parser::value_inhe_spec(int node) {
  // reading_bases and bases_read bracket the whole header, including any supports clause. The
  // clash check comes after that, when the node holds every base that it has to compare.
  reading_bases();
  value_inheritance(node);
  bases_read();
  if (standard_) {
    check_inherited_clashes(record_bases(node));
  }
}

// value_inheritance ::= ":" [ "truncatable" ] value_name { "," value_name } [ supports ] | supports
void Parser::value_inheritance(int node) {
  if (test_next(':')) {
    if (test_next(TK_TRUNCATABLE)) {
      lua_pushboolean(L_, 1);
      put_field(L_, node, field::kTruncatable);
    }
    scoped_name(NameContext::ValueBase);
    int base = lua_gettop(L_);
    require_complete(base);
    // In standard mode an alias is resolved before the kind and abstract tests, so those judge the
    // type behind the typedef.
    if (standard_) resolve_typedefs(base);
    check_not_self(node, base);
    // Event types derive from event types as well.
    if (!has_type(L_, base, "valuetype") && !has_type(L_, base, "interface") &&
        !has_type(L_, base, "eventtype")) {
      semantic_error("The previously-defined type is not a VALUETYPE or INTERFACE");
    }
    if (standard_) check_value_base(base);
    // Only the first base may be concrete, and it goes alone into the base value field. The flag
    // is kept because the base leaves the stack below, while the loop still needs it to choose its
    // error message.
    bool has_concrete = !is_abstract(L_, base);
    if (has_concrete) {
      put_field(L_, node, field::kBaseValue);
    } else {
      // An abstract first base starts the abstract list. The new table is pushed above the base,
      // lua_insert swaps the two, and lua_rawseti then pops the base into slot 1, leaving the
      // table on top for put_field.
      lua_createtable(L_, 4, 0);
      lua_insert(L_, -2);
      lua_rawseti(L_, -2, 1);
      put_field(L_, node, field::kAbstractBaseValues);
    }
    while (test_next(',')) {
      scoped_name(NameContext::ValueBase);
      require_complete(lua_gettop(L_));
      if (standard_) resolve_typedefs(lua_gettop(L_));
      check_not_self(node, lua_gettop(L_));
      if (standard_) check_value_base(lua_gettop(L_));
      if (!is_abstract(L_, lua_gettop(L_))) {
        // With ": A, B" and B concrete, the error depends on A: if A is concrete there is already
        // a concrete base, and if A is abstract then B should have come first.
        syntax_error(has_concrete ? kErrConcreteBaseDeclared : kErrConcreteBaseFirst);
      }
      int list = list_field(L_, node, field::kAbstractBaseValues);
      // list - 1 is the base just read, lying under the list. It is checked before append, so the
      // list still holds only the earlier abstract bases.
      if (standard_) check_base(node, list - 1, list, nullptr);
      append(list, list - 1);
      lua_pop(L_, 2);
    }
    supp_inter_spec(node, NameContext::Supports);
  } else if (tok_ == TK_SUPPORTS) {
    supp_inter_spec(node, NameContext::Supports);
  } else {
    syntax_error(kErrValueInheritance);
  }
}

// supported_interface_spec ::= "supports" scoped_name { "," scoped_name }
void Parser::supp_inter_spec(int node, NameContext context) {
  // The token that must come after the clause: "manages" for a home, '{' for a value type, event
  // type or component. It is tested here but left for the caller to consume.
  int follow = context == NameContext::HomeSupports ? static_cast<int>(TK_MANAGES) : '{';
  if (!test_next(TK_SUPPORTS)) {
    // The clause is optional when the header may already end here, as after a base list, so
    // finding the follow token is a normal return that sets no supports field.
    if (tok_ != follow) {
      syntax_error(context == NameContext::HomeSupports ? kErrHomeSupports : kErrSupports);
    }
    return;
  }
  lua_newtable(L_);
  int list = lua_gettop(L_);
  // put_field takes the copied reference off the stack while the original stays at list. Both
  // refer to one table, so interfaces appended below show up in the node's field.
  lua_pushvalue(L_, list);
  put_field(L_, node, field::kSupports);
  for (;;) {
    scoped_name(context);
    require_complete(lua_gettop(L_));
    if (standard_) resolve_typedefs(lua_gettop(L_));
    if (!has_type(L_, lua_gettop(L_), "interface")) {
      semantic_error("The 'SUPPORTS' construction must be reference to an interface");
    }
    if (standard_) check_base(node, lua_gettop(L_), list, nullptr);
    append(list, lua_gettop(L_));
    lua_pop(L_, 1);
    // A comma reads another interface and the follow token ends the clause; any other token is an
    // error.
    if (test_next(',')) continue;
    if (tok_ == follow) break;
    syntax_error(kErrCommaOrBrace);
  }
  lua_pop(L_, 1);
  // Homes pass HomeSupports and so skip this check, as does a header without a supports clause.
  if (standard_ && context == NameContext::Supports) check_value_supports(node);
}

// ---------------------------------------------------------------------------------------------
// Event types

// eventtype_tail ::= ";" | value_inheritance_spec "{" { value_element } "}"
void Parser::eventtype_tail(int name, const char* modifier) {
  // Every path leaves exactly one value above the name: the node, the forward declaration or nil.
  // value_or_event relies on that when it tests for nil and pops two.
  if (tok_ == '{' || tok_ == ':' || tok_ == TK_SUPPORTS) {
    define(name, Kind::EVENTTYPE, 0, modifier);
    int node = lua_gettop(L_);
    set_modifier(L_, node, modifier);
    if (tok_ != '{') value_inhe_spec(node);
    value_tail_aux();
  } else if (tok_ == ';') {
    dcl_forward(name, Kind::EVENTTYPE, modifier);
  } else {
    lua_pushnil(L_);
  }
}

// ---------------------------------------------------------------------------------------------
// Components

// component ::= "component" identifier component_tail
void Parser::component_dcl() {
  recognize(TK_COMPONENT);
  recognize(TK_ID);
  push_id();
  int name = lua_gettop(L_);
  // The forward form is settled here, so component_tail only sees a header or a body. Both
  // branches leave one value above the name, which the shared pop of two depends on.
  if (tok_ == ';') {
    dcl_forward(name, Kind::COMPONENT);
  } else {
    define(name, Kind::COMPONENT, 0);
    // The declarations table must exist before the body is parsed, because port_dcl fetches it
    // from the node for each port.
    lua_newtable(L_);
    put_field(L_, name + 1, field::kDeclarations);
    component_tail(name + 1);
    goto_father_scope();
  }
  lua_pop(L_, 2);
}

// component_tail ::= ";" | [ ":" scoped_name ] [ supported_interface_spec ] "{" component_body "}"
void Parser::component_tail(int node) {
  if (test_next(':')) {
    reading_bases();
    scoped_name(NameContext::ComponentBase);
    bases_read();
    require_complete(lua_gettop(L_));
    check_not_self(node, lua_gettop(L_));
    if (!has_type(L_, lua_gettop(L_), "component")) {
      semantic_error("The previously-defined type is not a COMPONENT");
    }
    put_field(L_, node, field::kComponentBase);
    // Called even when no supports keyword follows the base, since supp_inter_spec accepts a '{'
    // and returns.
    supp_inter_spec(node, NameContext::Supports);
  } else if (tok_ == TK_SUPPORTS) {
    supp_inter_spec(node, NameContext::Supports);
  } else if (tok_ != '{') {
    syntax_error(kErrComponentHeader);
  }
  // Runs once the header has filled in the base and supports fields, and before the body is
  // parsed.
  if (standard_) record_bases(node);
  recognize('{');
  component_body(node);
  recognize('}');
}

// component_body ::= { (port_dcl | attr_dcl) ";" }
void Parser::component_body(int node) {
  while (tok_ != '}') {
    switch (tok_) {
      case TK_PROVIDES:
      case TK_USES:
      case TK_EMITS:
      case TK_PUBLISHES:
      case TK_CONSUMES:
        port_dcl(node);
        break;
      case TK_READONLY:
      case TK_ATTRIBUTE:
        attr_dcl();
        break;
      default:
        syntax_error(kErrComponentBody);
    }
    // The ';' is consumed here for ports and attributes alike, so neither port_dcl nor attr_dcl
    // may read it.
    recognize(';');
  }
}

// port_dcl ::= ("provides" | "uses" ["multiple"] | "emits" | "publishes" | "consumes") ...
// A port record goes into the component's declarations, in source order, with its name.
void Parser::port_dcl(int node) {
  // The keyword is saved because the switch below runs after tok_ has moved on to the next token.
  int token = tok_;
  next_token();
  lua_createtable(L_, 0, 5);
  int record = lua_gettop(L_);
  const char* kind = nullptr;
  const char* name_field = nullptr;
  switch (token) {
    case TK_PROVIDES:
      kind = "provides";
      interface_type();
      put_field(L_, record, field::kInterfaceType);
      break;
    case TK_USES:
      kind = "uses";
      if (test_next(TK_MULTIPLE)) {
        lua_pushboolean(L_, 1);
        put_field(L_, record, field::kMultiple);
      } else if (!starts_scoped_name(tok_) && tok_ != TK_OBJECT) {
        syntax_error(kErrUsesTail);
      }
      interface_type();
      put_field(L_, record, field::kInterfaceType);
      break;
    default:
      // component_body lets in only five port keywords, so after provides and uses the remaining
      // ones are emits, publishes and consumes.
      kind = token == TK_EMITS ? "emits" : token == TK_PUBLISHES ? "publishes" : "consumes";
      name_field = token == TK_CONSUMES ? field::kEventSink : field::kEventSource;
      scoped_name(NameContext::PortEvent);
      if (standard_) check_kind(lua_gettop(L_), "eventtype", "an event type");
      put_field(L_, record, field::kEventType);
      break;
  }
  lua_pushstring(L_, kind);
  put_field(L_, record, field::kNodeType);
  recognize(TK_ID);
  push_id();
  // Event ports keep their name in a second field as well: "consumes E e" stores "e" as the event
  // sink, "emits E e" and "publishes E e" as the event source. A copy is pushed because
  // lua_setfield pops its value and the name is needed again below.
  if (name_field != nullptr) {
    lua_pushvalue(L_, -1);
    lua_setfield(L_, record, name_field);
  }
  get_field(L_, node, field::kDeclarations);
  if (standard_) {
    // A port's name is declared in the component, as its attributes' are: two ports, or a
    // port and an attribute, of one name (in any case) collide.
    dcl_name(record + 1, lua_gettop(L_), record);
    size_t length = 0;
    // The pointer from lua_tolstring is valid only while the string is reachable in Lua. The name
    // stays on the stack until the final pop, after register_id has used it.
    const char* text = lua_tolstring(L_, record + 1, &length);
    register_id(text, length);
  } else {
    // Outside standard mode the record just gets its name and is appended to the declarations,
    // with no call to declare the name.
    lua_pushvalue(L_, record + 1);
    put_field(L_, record, field::kName);
    append(lua_gettop(L_), record);
  }
  // Drops the declarations table, the name and the record.
  lua_pop(L_, 3);
}

// interface_type ::= scoped_name | "Object"
void Parser::interface_type() {
  // Leaves one value on the stack, the named interface or the basic Object type, which port_dcl
  // then stores in its record.
  if (starts_scoped_name(tok_)) {
    scoped_name(NameContext::PortInterface);
    if (!has_type(L_, lua_gettop(L_), "interface")) semantic_error(kErrPortInterface);
  } else if (test_next(TK_OBJECT)) {
    push_basic(Kind::OBJECT);
  } else {
    syntax_error(kErrPortInterfaceType);
  }
}

// ---------------------------------------------------------------------------------------------
// Homes

// home_dcl ::= "home" identifier home_dcl_tail
void Parser::home_dcl() {
  recognize(TK_HOME);
  recognize(TK_ID);
  push_id();
  define(lua_gettop(L_), Kind::HOME, 0);
  home_dcl_tail(lua_gettop(L_));
  goto_father_scope();
  lua_pop(L_, 2);
}

// home_tail ::= [":" scoped_name] [supports] "manages" scoped_name [primary_key_spec] home_body
void Parser::home_dcl_tail(int node) {
  // The field for the managed component depends on the header. "home H manages C" stores C under
  // kComponent, while a header with a base or a supports clause stores it under kManages, so code
  // reading a home has to consider both.
  const char* managed_field = field::kManages;
  if (test_next(':')) {
    reading_bases();
    scoped_name(NameContext::HomeBase);
    bases_read();
    require_complete(lua_gettop(L_));
    check_not_self(node, lua_gettop(L_));
    if (!has_type(L_, lua_gettop(L_), "home")) {
      semantic_error("The previously-defined type is not a HOME");
    }
    put_field(L_, node, field::kHomeBase);
    // supports is optional after a base: supp_inter_spec returns on "manages" without consuming
    // it, and the recognize below does that in either case.
    supp_inter_spec(node, NameContext::HomeSupports);
    recognize(TK_MANAGES);
  } else if (tok_ == TK_SUPPORTS) {
    supp_inter_spec(node, NameContext::HomeSupports);
    recognize(TK_MANAGES);
  } else if (test_next(TK_MANAGES)) {
    managed_field = field::kComponent;
  } else {
    syntax_error(kErrHomeHeader);
  }
  scoped_name(NameContext::ManagedComponent);
  if (standard_) check_kind(lua_gettop(L_), "component", "a component");
  lua_setfield(L_, node, managed_field);
  // Comes after the base and supports fields are set, and before the primary key and the body are
  // parsed.
  if (standard_) record_bases(node);
  primary_key_spec_e(node);
  recognize('{');
  home_export_l();
  recognize('}');
}

// primary_key_spec ::= "primarykey" scoped_name
void Parser::primary_key_spec_e(int node) {
  // The key is optional; without the keyword the node simply gets no primary key field.
  if (!test_next(TK_PRIMARYKEY)) return;
  scoped_name(NameContext::PrimaryKey);
  if (standard_) check_kind(lua_gettop(L_), "valuetype", "a value type");
  put_field(L_, node, field::kPrimaryKey);
}

// home_body ::= "{" { (export | factory_dcl | finder_dcl) } "}"
void Parser::home_export_l() {
  for (;;) {
    if (tok_ == TK_FACTORY) {
      // Passing false leaves the ';' to this loop, unlike in value_element, where
      // factory_or_finder consumes it.
      factory_or_finder(Kind::FACTORY, false);
      recognize(';');
    } else if (tok_ == TK_FINDER) {
      factory_or_finder(Kind::FINDER, false);
      recognize(';');
    } else if (starts_export(tok_, standard_)) {
      export_dcl();
    } else {
      // Any token that starts no home element ends the loop, and home_dcl_tail then requires it to
      // be '}'.
      break;
    }
  }
}

}  // namespace orrery
