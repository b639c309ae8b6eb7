// The IDL parser behind orrery.sin: an LL(1) recursive descent over the state's Lexer that
// builds the declaration tree directly as Lua tables.
//
// Raising: every error leaves through lua_error, possibly from deep inside the grammar. So no
// frame of a rule function holds an object with a destructor; all C++ state that needs one
// (strings, maps, vectors) lives in the Parser, which is owned by a userdata of the Lua state and
// reused by every parse. Rule functions keep their Lua values on the Lua stack and refer to them
// by absolute stack index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fixed_decimal.hpp"
#include "lexer.hpp"
#include "lua_compat.hpp"
#include "name_collisions.hpp"
#include "name_table.hpp"
#include "parser_tables.hpp"
#include "repository_ids.hpp"
#include "tree.hpp"
#include "tree_fields.hpp"

namespace orrery {

using int128 = __int128;

// What a constant expression must yield: decides integer or real arithmetic, the width and
// signedness of "~", "|", "^", "&", and the check of the final value.
struct ExprType {
  enum class Class : uint8_t {
    Untyped,  // no declared type: values as they come (the switch of a bare `enum`)
    Integer,
    Real,
    Char,
    WChar,
    Boolean,
    String,
    WString,
    Enum,
    Invalid,  // a type no constant can have
  };
  Class cls = Class::Untyped;
  uint8_t bits = 64;
  bool is_signed = true;
  bool is_float = false;  // Real of single precision
  bool is_fixed = false;  // Real: the fixed-point type (exact decimals in the standard mode)
  int fixed_digits = 0;   // is_fixed: the digits and scale of fixed<d,s>, 0 for plain `fixed`
  int fixed_scale = 0;
  bool positive = false;   // Integer: 0 is out of range too (bounds and dimensions)
  int enum_slot = 0;       // Enum: the enum node's slot
  int64_t max_length = 0;  // String, WString: the bound, 0 for none
  const char* name = "";   // the type as written in messages
};

// One value of a constant expression while it is evaluated. Integers are exact (in 128 bits, so
// that 64-bit operands and their intermediate results never wrap); texts are held here, not
// on the Lua stack, so the evaluator keeps no Lua values of its own.
struct ExprValue {
  enum class Kind : uint8_t { Integer, Real, Text, Boolean, Enumerator, Fixed };
  Kind kind = Kind::Integer;
  bool is_char = false;     // Text: from a character literal (or a char constant)
  bool is_literal = false;  // Text: a string literal as written (not text of a name)
  bool wide = false;        // from a wide literal
  int128 integer = 0;
  double real = 0;
  std::string text;    // Text; Enumerator: the enumerator's name
  FixedDecimal fixed;  // Fixed: only in the standard mode, where fixed-point values are exact
  int owner = 0;       // Enumerator: the slot of its enum
};

// The kinds of element an annotation may stand on, a bit each (the built-in ones stand only on
// some: @key on members, @position on bitmask values, ...).
enum AnnotationPlace : uint32_t {
  kAtModule = 1u << 0,
  kAtStruct = 1u << 1,
  kAtUnion = 1u << 2,
  kAtEnum = 1u << 3,
  kAtBitset = 1u << 4,
  kAtBitmask = 1u << 5,
  kAtTypedef = 1u << 6,
  kAtConst = 1u << 7,
  kAtException = 1u << 8,
  kAtInterface = 1u << 9,
  kAtValueType = 1u << 10,
  kAtOtherDefinition = 1u << 11,  // native, component, home, typeid, typeprefix
  kAtMember = 1u << 12,           // of a struct, an exception or a value type
  kAtCase = 1u << 13,
  kAtEnumerator = 1u << 14,
  kAtBitValue = 1u << 15,
  kAtBitfield = 1u << 16,
  kAtOperation = 1u << 17,
  kAtAttribute = 1u << 18,
  kAtParameter = 1u << 19,
  kAtTemplateArgument = 1u << 20,  // sequence<@external T>, map<K, @external V>
  kAtDiscriminator = 1u << 21,     // union U switch (@key long)
  kAtPlaceCount = 22,              // (a count, not a place)
  kAtAnywhere = 0xFFFFFFFFu,
};

class Parser {
 public:
  // Parses the string at stack index 1 with the options table (or nil) at index 2 and leaves
  // the root table on top of the stack. Raises on every error.
  void run(lua_State* L);
  bool busy = false;

 private:
  // Stack slots fixed for the whole parse.
  // The field names and the kinds' type names follow, interned (see push_interned_names).
  enum Slot : int {
    kText = 1,
    kOptions,
    kCallbacks,
    kNodes,
    kRoot,
    kFieldKeys,
    kKindNames = kFieldKeys + field::kCount,
    kModeNames = kKindNames + static_cast<int>(kKindCount)  // a parameter's: kParamModes
  };
  static constexpr const char* kParamModes[] = {"PARAM_IN", "PARAM_OUT", "PARAM_INOUT"};
  static constexpr int kParamModeCount = 3;
  static_assert(kFieldKeys == kFieldKeySlot, "the field names' slots are where node_access reads");

  struct Entry {
    int slot;        // index in the nodes table of the node (or of the member name's text)
    int defs_slot;   // its definitions list, or 0
    Kind kind;       // meaningless for member names
    bool is_name;    // declared by dclName: the entry holds the name's text
    bool pragma_id;  // an id was given by #pragma ID (or typeid)
    int owner = 0;   // an enumerator: its enum's slot
    bool pragma_version = false;  // its id's version was given by #pragma version
  };
  struct Scope {
    int slot;       // the scope's node
    int defs_slot;  // its definitions list, or 0
    Kind kind;
    size_t abs_length;  // length of abs_name_ while this scope is current
    size_t name_length;
    bool is_root;
    uint32_t hash;        // of its absolute name (NameKey), for the lookups of its bases
    uint32_t bytes_hash;  // of its absolute name's bytes, for the keys of names inside it
  };
  struct Forward {
    int slot;
    Kind kind;
    bool pragma_id;
    uint8_t modifier = 0;  // Modifier: a forward local or abstract interface, ...
    int root_slot = 0;     // standard mode: the prefix root in force where it was declared
    int version_slot = 0;  // a version given by #pragma version, for the definition
  };
  // What a forward declaration and the definition completing it must agree on.
  enum Modifier : uint8_t { kPlain, kLocal, kAbstract };
  static uint8_t modifier_of(const char* modifier_field);
  // The bases recorded for a scope: base_names_[first, first + count).
  struct BaseList {
    uint32_t first;
    uint32_t count;
  };
  struct NameSpan {  // a name in base_bytes_
    uint32_t offset;
    uint32_t length;
    uint32_t hash;        // NameKey's
    uint32_t bytes_hash;  // name_hash::bytes(), for the keys of names inside it
  };
  // A name being looked up: its stack index (0 for a name read from the text and not pushed),
  // its text (anchored there, or in the text) and the hash of its bytes, taken once for all
  // the scopes it is looked up in.
  struct LookupName {
    int index;
    std::string_view text;
    uint32_t bytes_hash;
  };
  struct SavedValue {
    TokenValue::Kind kind;
    double number;
    std::string text;
    int token;
  };

  // --- state ---
  void reset(lua_State* L);
  void install_basic_types();
  void push_wide_types();
  void push_interned_names();
  void push_kind_name(Kind kind) { lua_pushvalue(L_, kKindNames + static_cast<int>(kind)); }
  // The kind whose type name `type` is, by the address of the interned string (a node's `_type`
  // is the very string of its kind); kKindCount for any other text.
  size_t kind_of_text(const char* type) const;

  void define_implicit_typecode();

  // --- token stream ---
  void next_token();  // the rule-level step: the current token becomes the previous one
  void fetch();       // one lexer token, with line marks and pragmas handled
  void handle_linemarks();
  void pragma_id();
  void pragma_prefix();
  void pragma_version();
  void recognize(int token);
  bool check(int token) const { return tok_ == token; }
  bool test_next(int token) {
    if (tok_ != token) return false;
    next_token();
    return true;
  }
  void push_id();  // the previous token's value (getID)

  // --- errors (all raise) ---
  void push_position();
  [[noreturn]] void syntax_error(const char* expected);
  bool standard_only_here() const;  // the default mode meets what only the standard mode reads
  [[noreturn]] void semantic_error(const char* message);
  [[noreturn]] void semantic_errorf(const char* format, const char* argument);
  [[noreturn]] void expected_token(int token);
  void enter();  // guards recursion depth
  void leave() { --depth_; }

  // --- nodes and callbacks ---
  int new_slot(int index);  // stores the value at index in the nodes table
  void push_slot(int slot) { lua_rawgeti(L_, kNodes, slot); }
  void append(int list_index, int value_index);
  void callback(const char* name, int node_index);
  void push_basic(Kind kind);

  // --- names, scopes, forward declarations, prefixes and repository ids (parser_names.cpp) ---
  // What the grammar calls:
  // Pushes the node; returns its slot. `modifier` is the field (header, abstract, custom) the
  // definition sets, which a forward declaration it completes must have had.
  int define(int name_index, Kind kind, int node_index, const char* modifier = nullptr);
  void dcl_name(int name_index, int target_index, int record_index);
  void dcl_forward(int name_index, Kind kind, const char* modifier = nullptr);  // pushes the node
  void check_forward_matches(int name_index, Kind kind, const Forward& forward, uint8_t modifier);
  void goto_father_scope();
  void require_complete(int index);  // the scoped name just read is no pending forward
  // While the bases of the node just defined are read: its name is not yet declared for them
  // (as an interface's bases are read before it is), unless it completes a forward
  // declaration, which check_not_self() then refuses as a base.
  void reading_bases() { self_slot_ = defined_from_forward_ ? 0 : defined_slot_; }
  void bases_read() { self_slot_ = 0; }
  void check_not_self(int node, int base);
  void get_definition(int name_index, const char* base, size_t base_length);  // pushes
  void get_definition(const LookupName& name, const char* base, size_t base_length);
  // Pushes the value found, if any.
  bool lookup(const NameKey& key);
  bool lookup(const ScopedKey& key);
  template <typename Key>
  bool lookup_key(const Key& key);
  LookupName lookup_name(int index);
  LookupName token_name() const;                // the identifier just recognized, not pushed
  const char* text_of(const LookupName& name);  // for messages; may push it
  // Into key_; returns the name.
  std::string_view build_abs_name(const char* base, size_t base_length, int name_index);
  NameKey declared_key(int name_index);
  void register_id(const char* id, size_t length);
  void register_use(const char* id, size_t length);
  void set_repository_id(int target, int entry, Forward* forward, int id);
  void push_version_set(int target, int entry, const Forward* forward);  // or nothing
  [[noreturn]] void version_conflict(int target, const char* format, int first, int second);
  void push_current_node() { push_slot(current().slot); }
  const Scope& current() const { return scopes_.back(); }
  // Their parts:
  [[noreturn]] void forward_kind_error(int name_index, Kind kind, const char* existing);
  void check_scope_name_clash(int name_index);
  void register_in(const Scope& scope, const char* id, size_t length, bool use);
  void update_global_name(Kind kind, int name_index);
  void push_repository_id(Kind kind, int name_index);
  // Scopes whose names are part of their members' ids: in the standard, value types, event
  // types, components and homes too.
  bool named_scope(Kind k) const;
  // Scopes that record bases (record_bases): the others inherit no names.
  static bool may_inherit(Kind k);
  void place_node(int node_index, Kind kind);

  // --- standard mode: inherited names and the checks of the standard ---
  bool next_base(int node, int* cursor);   // pushes the next base, if any
  const BaseList* record_bases(int node);  // null for a node without an absolute name
  NameKey base_key(const NameSpan& span) const;
  bool find_inherited(const NameKey& scope, const LookupName& name, int depth);  // pushes it
  void resolve_typedefs(int index);
  void check_base(int node, int base, int list, const char* kind);
  void check_value_base(int base);
  void check_complete_member(int type, bool sequences = true);
  void check_complete_struct(int node, bool in_sequence);
  void note_sequence_element(int type);
  void check_is_type(int index);
  void check_oneway(int node);
  void check_value_supports(int node);
  void check_state_allowed();
  void check_boxable(int type);
  bool is_inherited_member(int index);
  void check_not_inherited(int name_index);
  void check_inherited_clashes(const BaseList* bases);
  void note_inheritable(std::string_view scope, std::string_view absolute_name, size_t name_length);
  void collect_inherited(const NameKey& scope, int depth);

  // --- grammar: definitions and types ---
  void definition_list();
  void definition();
  void module_dcl();
  void type_dcl();
  void type_declarator();
  void type_dcl_name(int type_index);
  void fixed_array_size_l(int type_index);  // pushes
  void type_spec(NameContext context);      // pushes
  void simple_type_spec(NameContext context);
  void base_type_spec();
  void float_type_or_int_type();
  void integer_type(bool in_switch);
  void unsigned_int_tail(bool in_switch);
  void sequence_type();
  void string_type();
  void fixed_pt_type();
  void constr_type_spec();
  void struct_type();
  void union_type();
  void union_body(int node_index);
  void enum_type();
  void union_or_struct();
  void switch_type_spec();
  struct CaseContext {
    ExprType type;  // of the discriminator; untyped by default
    int union_slot = 0;
    bool has_default = false;
    int labels = 0;  // distinct case labels (a repeated one is an error)
  };
  void case_l(int union_index, CaseContext* cases);
  void check_default_possible(const CaseContext& cases);
  void case_dcl(int union_index, CaseContext* cases);
  void case_label(CaseContext* cases);
  ExprType bound_type() const;
  void member_l();
  void member(const char* access);
  void declarator(int type_index, const char* access);
  void const_dcl();
  void const_type();
  void except_dcl();
  void type_id_dcl();
  void type_prefix_dcl();
  // --- interfaces ---
  void inter_value_event();
  void abstract_tail();
  void interface_tail(int name_index, const char* header_field);  // pushes the result
  void export_l();
  void export_dcl();
  void op_dcl();
  void op_type_spec();
  void param_type_spec();
  void parameter_dcls(int op_index);
  void param_dcl(int list_index);
  void raises_expr_e(int node_index);
  void context_expr_e(int node_index);
  void attr_dcl();
  void attr_names(int type_index, bool readonly);
  void attr_raises_expr(int node_index);
  void exception_l(int list_index, const char* kind);
  void check_exception(int entry);
  void check_kind(int index, const char* kind, const char* words);  // standard mode's IDL 3
  void scoped_name(NameContext context);                            // pushes
  void qualify(int result_index, int name_index);
  // --- constant expressions ---
  // Parses an expression of the given type and pushes its Lua value; `subject` names what it
  // gives a value to in messages (a constant's name, "array dimension", ...).
  void typed_const(ExprContext context, const ExprType& type, const char* subject);
  void positive_int_const(ExprContext context);      // of the type set by typed_const
  void binary_expr(ExprContext context, int level);  // each level leaves one value in values_
  int binary_operator(ExprContext context, int level);
  void unary_expr(ExprContext context);
  void primary_expr(ExprContext context);
  void literal();
  void case_label_aux();
  void const_name();  // a constant or enumerator named in an expression
  void register_enumerator_use(int enum_slot, int name);
  void level_end(ExprContext context, int level);
  ExprValue& top_value(int from_top = 0) { return values_[values_.size() - 1 - from_top]; }
  ExprValue& push_value(ExprValue::Kind kind);
  void pop_value() { values_.pop_back(); }
  bool value_as_integer(ExprValue& value);  // converts in place; false if not integral
  bool value_as_real(ExprValue& value);
  void binary_op(int op);
  void unary_op(int op);
  void integer_op(int op, int128 a, int128 b);
  void fixed_op(int op);
  FixedDecimal fixed_result_;  // of the last fixed-point operation
  void check_final(ExprContext context);
  void push_lua_value(const ExprValue& value);
  [[noreturn]] void value_error(const char* what);
  void classify_type(int type_index, ExprType* type);
  const ExprValue* known_value(int entry);
  void remember_value(int entry);
  void check_label(int union_slot, const ExprValue& value);
  // --- value types, event types, components, homes ---
  void value_or_event();
  void value_tail(int name_index, const char* modifier);  // pushes nothing
  void value_tail_aux();
  void value_element();
  void state_member();
  void init_param_dcls(int node_index);
  void value_inhe_spec(int node_index);
  void value_inheritance(int node_index);
  void supp_inter_spec(int node_index, NameContext context);
  void eventtype_tail(int name_index, const char* modifier);  // pushes the result (or nil)
  void component_dcl();
  void component_tail(int node_index);
  void component_body(int node_index);
  void port_dcl(int node_index);
  void interface_type();
  void home_dcl();
  void home_dcl_tail(int node_index);
  void primary_key_spec_e(int node_index);
  void home_export_l();
  void factory_or_finder(Kind kind, bool takes_semicolon);
  // --- IDL 4 (grammar_idl4.cpp, annotations.cpp) ---
  // The parameters an annotation takes, built in or declared with @annotation.
  enum class ParamType : uint8_t { Typed, Any, Enum, Mask };
  struct AnnotationParam {
    std::string name;
    ParamType type = ParamType::Typed;
    ExprType expr;                         // Typed: what the value must be
    std::vector<std::string> enumerators;  // Enum, Mask: the names it may take
    int default_slot = 0;                  // its default value, 0 when it must be given
    const char* default_kind = "";
    const char* builtin_default = nullptr;  // a built-in one's default, as its table writes it
  };
  struct AnnotationDecl {
    std::string absolute_name;  // "" for a built-in one
    std::string name;
    uint32_t places = kAtAnywhere;  // AnnotationPlace bits: where it may stand
    std::vector<AnnotationParam> params;
  };
  void install_builtin_annotations();
  void build_builtin_annotations();
  void push_annotation_default(const AnnotationParam& param);
  bool starts_annotation() const { return idl4_ && tok_ == '@'; }
  // Reads the annotations at the current token into a new list; returns its slot, or 0 when
  // there are none. A declaration `@annotation` met first is read whole and sets
  // annotation_declared_.
  int annotation_list();
  // Refuses a built-in annotation of the list just read that does not stand on `place` (an
  // AnnotationPlace bit).
  void check_placement(uint32_t place);
  uint32_t definition_place() const;  // the place of the definition starting at the token
  void annotation_appl(int list);
  void annotation_params(const AnnotationDecl& decl, int record);
  // `context`: where the value ends (a parameter at "," or ")", a default at ";").
  void annotation_value(const AnnotationDecl& decl, const AnnotationParam& param, int values,
                        ExprContext context = ExprContext::AnnotationParam);
  void unknown_annotation_params(int record);
  const AnnotationDecl* find_annotation(std::string_view written);
  void annotation_dcl();
  void annotation_member(AnnotationDecl* decl, int node);
  void enumerators_of(int enum_node, std::vector<std::string>* names);
  void take_annotations(int node);  // gives the node the pending annotations
  void set_annotations(int node, int list_slot);
  // Pushes parameter `param` of annotation `name` on the node's list (nil when absent).
  bool push_annotation_param(int node, const char* name, const char* param);
  bool push_listed_param(const char* name, const char* param);  // of the list on top
  // The values of an enum's enumerators as they are read (IDL 4: @bit_bound, @value).
  struct EnumValues {
    int bound = 32;      // bits
    double next = 0;     // the value of an enumerator without @value
    bool given = false;  // a @value was met: the values so far are in labels_
  };
  int enum_bit_bound(int node);
  void check_enumerator_value(int enum_slot, int annotations, int name, EnumValues* values);
  void check_not_mutable(int node, const char* kind);
  void check_member_annotations(int record, int type, uint64_t listed);
  void check_key_type(int type);
  bool declared_mutable(int node);
  void check_extensibility(int list);
  void check_reapplied(int list);
  void check_value_annotations(int record, int type);
  int template_argument_annotations();
  // What may start a parameter's, an attribute's or a result's type (IDL 4: maps too; the
  // lexer gives the map token in the IDL 4 mode only).
  bool starts_param_type_here() const {
    return starts_param_type(tok_, standard_) || tok_ == kTokenMap;
  }
  void sized_integer();  // pushes
  void map_type();       // pushes
  void bitset_dcl();
  void bitfield(int node, int* total_bits);
  void bitmask_dcl();
  void struct_base(int name_index);  // defines the struct; pushes it
  void check_base_member(int name_index);
  void pragma_keylist();
  bool repeats_typedef(int name_index, int type);
  bool same_type(int a, int b, int depth);
  static const char* value_kind(const ExprValue& value);

  lua_State* L_ = nullptr;
  Lexer* lex_ = nullptr;
  std::string_view text_;  // the input, kept alive at stack slot kText
  int tok_ = kTokenEnd;
  int prev_tok_ = kTokenEnd;
  TokenValue prev_;
  std::string prev_store_;  // backs prev_ after a pragma restored it
  std::vector<SavedValue> saved_;
  int depth_ = 0;
  bool in_pragma_ = false;                 // a pragma's own tokens are being read
  int defined_slot_ = 0;                   // the node define() made last, and
  bool defined_from_forward_ = false;      // whether it completed a forward declaration
  int self_slot_ = 0;                      // a node lookups do not find (see reading_bases)
  bool struct_forward_seen_ = false;       // a struct or union was declared forward: what holds it
                                           // by value or in a sequence needs the full checks
  bool incomplete_sequence_seen_ = false;  // a sequence of a forward struct or union exists
  int last_entry_ = -1;                    // what the last lookup found: an entry, or
  Forward* last_forward_ = nullptr;        // a pending forward declaration
  int slot_count_ = 0;
  bool corba_visible_ = false;
  bool standard_ = false;        // read IDL as the OMG standard has it (the option `standard`)
  bool idl4_ = false;            // IDL 4 as DDS reads it (the option `idl4`; implies standard_)
  int pending_annotations_ = 0;  // the slot of annotations the next definition takes
  int member_annotations_ = 0;   // those of the member whose declarators are being read
  uint64_t member_listed_ = 0;   // their listed_bits_
  uint64_t listed_bits_ = 0;     // the built-in annotations of the list read last, a bit each
  bool annotation_declared_ = false;  // annotation_list() read an @annotation declaration
  std::vector<AnnotationDecl> annotation_decls_;
  struct ListedBuiltin {
    uint32_t decl;      // in annotation_decls_
    uint32_t position;  // in the list
  };
  std::vector<ListedBuiltin> list_builtins_;  // the built-in annotations of the list read last
  std::unordered_map<std::string, size_t> annotation_index_;  // name -> annotation_decls_
  size_t builtin_annotations_ = 0;  // the built-in set at the front of annotation_decls_
  std::string annotation_text_;     // scratch: names and texts of annotations
  int bitmask_position_ = 0;
  bool in_const_name_ = false;  // default mode: reading a name inside a constant expression
  bool has_callbacks_ = false;  // the options name callbacks (else there is nothing to call)
  int implicit_corba_ = -1;
  int wchar_slot_ = 0;    // the shared wchar and wstring nodes of the standard mode
  int wstring_slot_ = 0;  // entry of the implicit module CORBA until a real opening

  // constant expressions
  std::vector<ExprValue> values_;
  ExprType expr_type_;
  const char* expr_subject_ = "";
  std::string subject_;                              // backs expr_subject_
  std::unordered_map<int, ExprValue> const_values_;  // entry -> a constant's exact value
  // Interned kind names of this parse by address: open addressing over the pointers' bits.
  static constexpr size_t kKindTextSlots = 128;
  struct KindText {
    const char* text;
    uint8_t kind;
  };
  KindText kind_texts_[kKindTextSlots] = {};
  NameTable<NoValue> labels_;  // "slot:kind:label" of the union cases
  std::string label_key_;
  // The operations and attributes each scope declares, for the clash checks of what inherits
  // them: per scope (by absolute name) a chain of records in the order of declaration, each
  // the absolute name of one, in inheritable_bytes_, of which the last name_length bytes are
  // its name.
  struct Inheritable {
    uint32_t offset;
    uint32_t length;
    uint32_t name_length;
    uint32_t next;  // the scope's next record, or kNoInheritable
  };
  struct InheritableChain {
    uint32_t first;
    uint32_t last;
  };
  static constexpr uint32_t kNoInheritable = 0xFFFFFFFFu;
  NameTable<InheritableChain> inheritable_chains_;
  std::vector<Inheritable> inheritables_;
  std::string inheritable_bytes_;
  // name -> the absolute name of its declaration, during one clash check (views into
  // inheritable_bytes_, which nothing adds to meanwhile)
  NameTable<std::string_view> inherited_names_;
  NameTable<BaseList> bases_;  // scope -> its bases
  std::vector<NameSpan> base_names_;
  std::string base_bytes_;             // the bases' absolute names
  NameTable<NoValue> visited_bases_;   // the bases one lookup has searched
  NameTable<NoValue> visited_scopes_;  // the bases a clash check has seen
  // The names declared right inside a scope that can be a base (may_inherit), as bits set by
  // their hashes (name_hash::bytes). A name whose bit is clear is declared in no such scope,
  // so no base holds it and its lookup skips the bases.
  class BaseScopeNames {
   public:
    void clear() { std::fill(std::begin(bits_), std::end(bits_), 0); }
    void add(uint32_t bytes_hash) { bits_[word(bytes_hash)] |= bit(bytes_hash); }
    bool may_hold(uint32_t bytes_hash) const {
      return (bits_[word(bytes_hash)] & bit(bytes_hash)) != 0;
    }

   private:
    static constexpr uint32_t kBits = 1u << 14;
    static uint32_t word(uint32_t hash) { return (hash & (kBits - 1)) >> 6; }
    static uint64_t bit(uint32_t hash) { return uint64_t{1} << (hash & 63); }
    uint64_t bits_[kBits / 64] = {};
  };
  BaseScopeNames base_scope_names_;
  ExprValue last_value_;  // the value typed_const found last

  // names (parser_names.cpp)
  RepositoryIds ids_;
  std::vector<Entry> entries_;
  NameTable<int> namespaces_;    // absolute name -> entry
  NameTable<Forward> forwards_;  // pending forward declarations; pointers to them stay valid
  NameCollisions collisions_;
  std::vector<Scope> scopes_;
  std::string abs_name_;  // absolute name of the current scope
  std::string key_;       // scratch: absolute names being looked up
};

}  // namespace orrery
