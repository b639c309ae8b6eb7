// The IDL lexer: turns preprocessed IDL text into tokens, one call at a time, with one
// character of lookahead. The parser drives it directly from C++ (no Lua work per token); the
// module orrery.lex is a thin Lua face over the same class.
//
// A Lexer never raises and never throws: a lexical error makes next() return kTokenError, with
// the finished message in error_message(); the caller turns it into its own error form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orrery {

// Token codes. A token that is one character is that byte's value (0..255); every other token
// has one of the codes below, which are visible to Lua users through tab_tokens.
enum Token : int {
  kTokenEnd = -1,    // end of the input (nil from Lua)
  kTokenError = -2,  // a lexical error; see Lexer::error_message()

  TK_ID = 257,
  TK_ABSTRACT = 258,
  TK_ANY,
  TK_ATTRIBUTE,
  TK_BOOLEAN,
  TK_CASE,
  TK_CHAR,
  TK_COMPONENT,
  TK_CONST,
  TK_CONSUMES,
  TK_CONTEXT,
  TK_CUSTOM,
  TK_DEFAULT,
  TK_DOUBLE,
  TK_EXCEPTION,
  TK_EMITS,
  TK_ENUM,
  TK_EVENTTYPE,
  TK_FACTORY,
  TK_FALSE,
  TK_FINDER,
  TK_FIXED,
  TK_FLOAT,
  TK_GETRAISES,
  TK_HOME,
  TK_IMPORT,
  TK_IN,
  TK_INOUT,
  TK_INTERFACE,
  TK_LOCAL,
  TK_LONG,
  TK_MODULE,
  TK_MULTIPLE,
  TK_NATIVE,
  TK_OBJECT,
  TK_OCTET,
  TK_ONEWAY,
  TK_OUT,
  TK_PRIMARYKEY,
  TK_PRIVATE,
  TK_PROVIDES,
  TK_PUBLIC,
  TK_PUBLISHES,
  TK_RAISES,
  TK_READONLY,
  TK_SETRAISES,
  TK_SEQUENCE,
  TK_SHORT,
  TK_STRING,
  TK_STRUCT,
  TK_SUPPORTS,
  TK_SWITCH,
  TK_TRUE,
  TK_TRUNCATABLE,
  TK_TYPEDEF,
  TK_TYPEID,
  TK_TYPEPREFIX,
  TK_UNSIGNED,
  TK_UNION,
  TK_USES,
  TK_VALUEBASE,
  TK_VALUETYPE,
  TK_VOID,
  TK_WCHAR,
  TK_WSTRING,  // 321
  TK_INTEGER_LITERAL = 322,
  TK_FLOAT_LITERAL,
  TK_CHAR_LITERAL,
  TK_WCHAR_LITERAL,
  TK_STRING_LITERAL,
  TK_WSTRING_LITERAL,
  TK_FIXED_LITERAL,
  TK_PRAGMA_PREFIX = 329,
  TK_PRAGMA_ID = 330,
  TK_MANAGES = 332,

  // Only in the standard mode, and only for the parser (not in tab_tokens): `#pragma version`.
  kTokenPragmaVersion = 400,
  // Only in the IDL 4 mode, and only for the parser: `#pragma keylist` (its text is the rest of
  // the line) and the words IDL 4 made keywords.
  // (331 sits next to the other pragmas' codes, so that telling pragmas costs no more.)
  kTokenPragmaKeylist = 331,
  kTokenInt8 = 410,
  kTokenUInt8,
  kTokenInt16,
  kTokenUInt16,
  kTokenInt32,
  kTokenUInt32,
  kTokenInt64,
  kTokenUInt64,
  kTokenMap,
  kTokenBitset,
  kTokenBitfield,
  kTokenBitmask,
};

// The name (for example "TK_MODULE") and the codes of every named token, in code order.
struct TokenName {
  const char* name;
  int code;
};
extern const TokenName kTokenNames[];
extern const size_t kTokenNameCount;

// The spelling of a keyword token ("module", "Object", "TRUE", ...), or nullptr for a code
// that is no keyword.
const char* keyword_spelling(int token);

// The value of a token: text or a number. Text points into the lexed input, into a static
// spelling or into the lexer's own buffer; it stays valid until the second next() call after
// the one that produced it (so a caller that keeps the previous value can still read it), and
// input-backed text as long as the input.
// A number's text is the literal as written.
struct TokenValue {
  enum class Kind : uint8_t { Text, Number };
  Kind kind = Kind::Text;
  double number = 0;
  const char* text = "<EOF>";
  size_t length = 5;

  bool is_number() const { return kind == Kind::Number; }
  std::string_view view() const { return {text, length}; }
};

// The flags of one line marker, one bit per flag digit: bit d is set for the flag "d".
using LinemarkFlags = uint16_t;
constexpr LinemarkFlags kFlagFileBegins = 1u << 1;   // flag 1: an included file begins
constexpr LinemarkFlags kFlagFileResumes = 1u << 2;  // flag 2: back in the including file

class Lexer {
 public:
  Lexer() = default;
  // Ready to lex `text`, which the caller keeps alive and unchanged while lexing.
  Lexer(std::string_view text, std::string_view source_name = "") {
    start(text);
    srcfilename_.assign(source_name.data(), source_name.size());
    ++source_generation_;
  }

  // Back to the state after a reset: no input, line 1, source name "", both values "<EOF>",
  // no line marks. A marker read just before keeps its pending end of line: that flag belongs
  // to the lexer, not to one input, so it outlives the reset.
  void reset();
  // Sets the input after a reset; the text must stay alive and unchanged while lexing.
  void start(std::string_view text);
  // The standard mode (kept across resets until changed): wide literals L'x' and L"x",
  // exponents with "+", `#pragma version` as a token, other pragmas skipped to the end of
  // their line, and identifiers that differ from a keyword only in case.
  void set_standard(bool standard) { standard_ = standard; }
  // The IDL 4 mode (on top of the standard mode): int8 ... uint64, map, bitset, bitfield and
  // bitmask are keywords (spelled exactly so; `Int8` stays a name), and `#pragma keylist` is a
  // token.
  void set_idl4(bool idl4) { idl4_ = idl4; }
  bool started() const { return started_; }
  // The caller's text moved (the same contents elsewhere): go on at the same offset. Reads stay
  // within both the old and the new length.
  void rebind(std::string_view text);
  // Whether the lexer reads `text`: it starts where the input does and holds at least as much.
  // The address alone is not enough: a collected string's memory may hold a shorter one now,
  // and going on over it would read past its end.
  bool is_over(std::string_view text) const {
    return text.data() == begin_ && text.size() >= static_cast<size_t>(end_ - begin_);
  }

  // The next token: a code of Token, a byte value for a one-character token, kTokenEnd at the
  // end of the input (the lexer then resets itself), or kTokenError (also followed by a reset).
  int next() noexcept;

  const TokenValue& value() const { return current_; }
  // The character right after the token last returned (0 at the end): tells two one-character
  // tokens written together ("<<", "::") from two written apart.
  char peek_char() const { return pos_ != end_ ? *pos_ : '\0'; }
  // The first character after the token last returned that is no blank or end of line (0 at
  // the end): tells `@range(min = 0)` from `@id(N)` with the name still the current token.
  char peek_nonblank() const {
    const char* p = pos_;
    while (p != end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p != end_ ? *p : '\0';
  }
  int line() const { return line_; }
  const std::string& source_name() const { return srcfilename_; }
  // Bumped whenever source_name() changes, so a caller can skip re-reading it.
  uint32_t source_name_generation() const { return source_generation_; }

  // Line markers met since the list was last cleared, one entry of flags per marker.
  const std::vector<LinemarkFlags>& linemarks() const { return linemarks_; }
  void clear_linemarks() { linemarks_.clear(); }

  // After kTokenError: the whole message, "[lexical error]:LINE:MESSAGE.".
  const std::string& error_message() const { return error_; }

 private:
  enum class Escape { Ok, AtEnd, Failed };
  // What an escape stands in: a string may hold no zero character, and only wide literals
  // (L'x', L"x") read \u as a code point, which they hold in UTF-8.
  enum Literal : uint8_t { kNarrow = 0, kWide = 1, kString = 2 };
  int scan();
  int fail(int line, std::string_view message);
  int fail_near(int line, std::string_view message, std::string_view text);
  void newline();
  void read_line_marker();
  bool accept(const char* literal);
  int pragma();
  int standard_pragma();
  bool skip_block_comment();
  int number(const char* dot);
  Escape escape(std::string& out, uint8_t literal);
  [[gnu::noinline]] Escape unicode_escape(std::string& out, uint8_t literal);
  int char_literal(bool wide);
  int string_literal(bool wide);
  int identifier();
  [[gnu::noinline]] int keyword_collision(const char* keyword);
  [[gnu::noinline]] int idl4_keyword(const char* word, size_t length) const;
  std::string& fresh_buffer();
  void set_text(const char* text, size_t length);
  // A numeric token keeps its text as written too (for exact integers).
  void set_number(double number, const char* text, size_t length);

  const char* begin_ = nullptr;
  const char* pos_ = nullptr;  // the lookahead character (none when pos_ == end_)
  const char* end_ = nullptr;
  bool started_ = false;
  bool linemark_declared_ = false;
  bool standard_ = false;
  bool idl4_ = false;
  int line_ = 1;
  uint32_t source_generation_ = 0;
  TokenValue current_;
  std::string srcfilename_;
  std::string buffers_[2];
  int next_buffer_ = 0;
  std::vector<LinemarkFlags> linemarks_;
  std::string error_;
};

// The version part of every repository id ("1.0"), also orrery.lex.PRAGMA_VERSION.
constexpr const char* kPragmaVersion = "1.0";

}  // namespace orrery
