#include "lexer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace orrery {

const TokenName kTokenNames[] = {
    {"TK_ID", TK_ID},
    {"TK_ABSTRACT", TK_ABSTRACT},
    {"TK_ANY", TK_ANY},
    {"TK_ATTRIBUTE", TK_ATTRIBUTE},
    {"TK_BOOLEAN", TK_BOOLEAN},
    {"TK_CASE", TK_CASE},
    {"TK_CHAR", TK_CHAR},
    {"TK_COMPONENT", TK_COMPONENT},
    {"TK_CONST", TK_CONST},
    {"TK_CONSUMES", TK_CONSUMES},
    {"TK_CONTEXT", TK_CONTEXT},
    {"TK_CUSTOM", TK_CUSTOM},
    {"TK_DEFAULT", TK_DEFAULT},
    {"TK_DOUBLE", TK_DOUBLE},
    {"TK_EXCEPTION", TK_EXCEPTION},
    {"TK_EMITS", TK_EMITS},
    {"TK_ENUM", TK_ENUM},
    {"TK_EVENTTYPE", TK_EVENTTYPE},
    {"TK_FACTORY", TK_FACTORY},
    {"TK_FALSE", TK_FALSE},
    {"TK_FINDER", TK_FINDER},
    {"TK_FIXED", TK_FIXED},
    {"TK_FLOAT", TK_FLOAT},
    {"TK_GETRAISES", TK_GETRAISES},
    {"TK_HOME", TK_HOME},
    {"TK_IMPORT", TK_IMPORT},
    {"TK_IN", TK_IN},
    {"TK_INOUT", TK_INOUT},
    {"TK_INTERFACE", TK_INTERFACE},
    {"TK_LOCAL", TK_LOCAL},
    {"TK_LONG", TK_LONG},
    {"TK_MODULE", TK_MODULE},
    {"TK_MULTIPLE", TK_MULTIPLE},
    {"TK_NATIVE", TK_NATIVE},
    {"TK_OBJECT", TK_OBJECT},
    {"TK_OCTET", TK_OCTET},
    {"TK_ONEWAY", TK_ONEWAY},
    {"TK_OUT", TK_OUT},
    {"TK_PRIMARYKEY", TK_PRIMARYKEY},
    {"TK_PRIVATE", TK_PRIVATE},
    {"TK_PROVIDES", TK_PROVIDES},
    {"TK_PUBLIC", TK_PUBLIC},
    {"TK_PUBLISHES", TK_PUBLISHES},
    {"TK_RAISES", TK_RAISES},
    {"TK_READONLY", TK_READONLY},
    {"TK_SETRAISES", TK_SETRAISES},
    {"TK_SEQUENCE", TK_SEQUENCE},
    {"TK_SHORT", TK_SHORT},
    {"TK_STRING", TK_STRING},
    {"TK_STRUCT", TK_STRUCT},
    {"TK_SUPPORTS", TK_SUPPORTS},
    {"TK_SWITCH", TK_SWITCH},
    {"TK_TRUE", TK_TRUE},
    {"TK_TRUNCATABLE", TK_TRUNCATABLE},
    {"TK_TYPEDEF", TK_TYPEDEF},
    {"TK_TYPEID", TK_TYPEID},
    {"TK_TYPEPREFIX", TK_TYPEPREFIX},
    {"TK_UNSIGNED", TK_UNSIGNED},
    {"TK_UNION", TK_UNION},
    {"TK_USES", TK_USES},
    {"TK_VALUEBASE", TK_VALUEBASE},
    {"TK_VALUETYPE", TK_VALUETYPE},
    {"TK_VOID", TK_VOID},
    {"TK_WCHAR", TK_WCHAR},
    {"TK_WSTRING", TK_WSTRING},
    {"TK_INTEGER_LITERAL", TK_INTEGER_LITERAL},
    {"TK_FLOAT_LITERAL", TK_FLOAT_LITERAL},
    {"TK_CHAR_LITERAL", TK_CHAR_LITERAL},
    {"TK_WCHAR_LITERAL", TK_WCHAR_LITERAL},
    {"TK_STRING_LITERAL", TK_STRING_LITERAL},
    {"TK_WSTRING_LITERAL", TK_WSTRING_LITERAL},
    {"TK_FIXED_LITERAL", TK_FIXED_LITERAL},
    {"TK_PRAGMA_PREFIX", TK_PRAGMA_PREFIX},
    {"TK_PRAGMA_ID", TK_PRAGMA_ID},
    {"TK_MANAGES", TK_MANAGES},
};
const size_t kTokenNameCount = sizeof kTokenNames / sizeof kTokenNames[0];

namespace {

// Character classes, ASCII only: bytes above 127 are stray one-character tokens.
enum : uint8_t { kDigit = 1, kLetter = 2, kBlank = 4, kHex = 8, kOctal = 16, kWord = 32 };

struct CharTable {
  uint8_t bits[256] = {};
  constexpr CharTable() {
    for (int c = '0'; c <= '9'; ++c) bits[c] |= kDigit | kHex;
    for (int c = '0'; c <= '7'; ++c) bits[c] |= kOctal;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] |= kLetter;
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= kLetter;
    for (int c = 'a'; c <= 'f'; ++c) bits[c] |= kHex;
    for (int c = 'A'; c <= 'F'; ++c) bits[c] |= kHex;
    for (const char c : {' ', '\f', '\r', '\t', '\v'}) bits[static_cast<uint8_t>(c)] |= kBlank;
    for (int c = 0; c < 256; ++c) {
      if (bits[c] & (kDigit | kLetter)) bits[c] |= kWord;
    }
    bits[static_cast<uint8_t>('_')] |= kWord;
  }
};
constexpr CharTable kChars;

inline bool is(char c, uint8_t cls) { return (kChars.bits[static_cast<uint8_t>(c)] & cls) != 0; }
inline bool is_word(char c) { return is(c, kWord); }
inline int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Keywords, found through their case-folded form so that one probe answers both "is it this
// keyword" and "does it collide with one".
struct Keyword {
  const char* spelling;
  int token;
};
constexpr Keyword kKeywords[] = {
    {"abstract", TK_ABSTRACT},
    {"any", TK_ANY},
    {"attribute", TK_ATTRIBUTE},
    {"boolean", TK_BOOLEAN},
    {"case", TK_CASE},
    {"char", TK_CHAR},
    {"component", TK_COMPONENT},
    {"const", TK_CONST},
    {"consumes", TK_CONSUMES},
    {"context", TK_CONTEXT},
    {"custom", TK_CUSTOM},
    {"default", TK_DEFAULT},
    {"double", TK_DOUBLE},
    {"exception", TK_EXCEPTION},
    {"emits", TK_EMITS},
    {"enum", TK_ENUM},
    {"eventtype", TK_EVENTTYPE},
    {"factory", TK_FACTORY},
    {"FALSE", TK_FALSE},
    {"finder", TK_FINDER},
    {"fixed", TK_FIXED},
    {"float", TK_FLOAT},
    {"getraises", TK_GETRAISES},
    {"home", TK_HOME},
    {"import", TK_IMPORT},
    {"in", TK_IN},
    {"inout", TK_INOUT},
    {"interface", TK_INTERFACE},
    {"local", TK_LOCAL},
    {"long", TK_LONG},
    {"module", TK_MODULE},
    {"multiple", TK_MULTIPLE},
    {"native", TK_NATIVE},
    {"Object", TK_OBJECT},
    {"octet", TK_OCTET},
    {"oneway", TK_ONEWAY},
    {"out", TK_OUT},
    {"primarykey", TK_PRIMARYKEY},
    {"private", TK_PRIVATE},
    {"provides", TK_PROVIDES},
    {"public", TK_PUBLIC},
    {"publishes", TK_PUBLISHES},
    {"raises", TK_RAISES},
    {"readonly", TK_READONLY},
    {"setraises", TK_SETRAISES},
    {"sequence", TK_SEQUENCE},
    {"short", TK_SHORT},
    {"string", TK_STRING},
    {"struct", TK_STRUCT},
    {"supports", TK_SUPPORTS},
    {"switch", TK_SWITCH},
    {"TRUE", TK_TRUE},
    {"truncatable", TK_TRUNCATABLE},
    {"typedef", TK_TYPEDEF},
    {"typeid", TK_TYPEID},
    {"typeprefix", TK_TYPEPREFIX},
    {"unsigned", TK_UNSIGNED},
    {"union", TK_UNION},
    {"uses", TK_USES},
    {"ValueBase", TK_VALUEBASE},
    {"valuetype", TK_VALUETYPE},
    {"void", TK_VOID},
    {"wchar", TK_WCHAR},
    {"wstring", TK_WSTRING},
    {"manages", TK_MANAGES},
};
constexpr size_t kKeywordCount = sizeof kKeywords / sizeof kKeywords[0];
constexpr size_t kMaxKeywordLength = 11;  // "truncatable"
constexpr size_t kMinKeywordLength = 2;   // "in"

// A word of kMinKeywordLength to kMaxKeywordLength bytes as two loads that may overlap and
// never read past it; words of one length always load alike. Setting 0x20 in every byte folds
// case exactly for word bytes (A-Z onto a-z; digits, a-z and '_' never meet another word byte).
struct WordLoads {
  uint64_t head, tail;
  WordLoads folded() const {
    constexpr uint64_t kFoldBits = 0x2020202020202020ull;
    return {head | kFoldBits, tail | kFoldBits};
  }
  bool operator==(const WordLoads& other) const { return head == other.head && tail == other.tail; }
};

template <typename Word>
inline uint64_t load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline WordLoads load_keyword_sized(const char* p, size_t n) {
  if (n >= 8) return {load_word<uint64_t>(p), load_word<uint64_t>(p + n - 8)};
  if (n >= 4) return {load_word<uint32_t>(p), load_word<uint32_t>(p + n - 4)};
  return {load_word<uint16_t>(p), load_word<uint16_t>(p + n - 2)};
}

inline uint32_t fold_hash(const WordLoads& folded, size_t n) {
  uint64_t h = (folded.head * 0x9E3779B97F4A7C15ull) ^ (folded.tail * 0xC2B2AE3D27D4EB4Full) ^ n;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h >> 32);
}

// Open-addressing table over the keywords' folded spellings: only words of a keyword's length
// are looked up, and a word is compared, as its loads, only with a keyword of its length that
// sits in its slot.
class KeywordTable {
 public:
  KeywordTable() {
    for (auto& slot : slots_) slot = -1;
    for (size_t k = 0; k < kKeywordCount; ++k) {
      const char* spelling = kKeywords[k].spelling;
      const size_t n = std::strlen(spelling);
      lengths_[k] = static_cast<uint8_t>(n);
      loads_[k] = load_keyword_sized(spelling, n);
      size_t at = fold_hash(loads_[k].folded(), n) & kMask;
      while (slots_[at] >= 0) at = (at + 1) & kMask;
      slots_[at] = static_cast<int16_t>(k);
    }
  }

  // The keyword spelled as the word of `n` bytes loaded as `word` but for case, or nullptr.
  // `exact` tells whether the case agrees too.
  const Keyword* find(const WordLoads& word, size_t n, bool* exact) const {
    const WordLoads folded = word.folded();
    for (size_t at = fold_hash(folded, n) & kMask;; at = (at + 1) & kMask) {
      const int k = slots_[at];
      if (k < 0) return nullptr;
      if (lengths_[k] != n || !(loads_[k].folded() == folded)) continue;
      *exact = loads_[k] == word;
      return &kKeywords[k];
    }
  }

 private:
  static constexpr size_t kSize = 256;
  static constexpr size_t kMask = kSize - 1;
  int16_t slots_[kSize];
  uint8_t lengths_[kKeywordCount];
  WordLoads loads_[kKeywordCount];
};

const KeywordTable& keywords() {
  static const KeywordTable table;
  return table;
}

const char kCharQuoteExpected[] = "\"'\" expected";

}  // namespace

const char* keyword_spelling(int token) {
  for (const Keyword& k : kKeywords)
    if (k.token == token) return k.spelling;
  return nullptr;
}

void Lexer::reset() {
  begin_ = pos_ = end_ = nullptr;
  started_ = false;
  line_ = 1;
  if (!srcfilename_.empty()) {
    srcfilename_.clear();
    ++source_generation_;
  }
  current_ = TokenValue{};
  linemarks_.clear();
}

void Lexer::start(std::string_view text) {
  begin_ = pos_ = text.data();
  end_ = text.data() + text.size();
  started_ = true;
}

void Lexer::rebind(std::string_view text) {
  const size_t offset = static_cast<size_t>(pos_ - begin_);
  const size_t length = std::min(static_cast<size_t>(end_ - begin_), text.size());
  begin_ = text.data();
  end_ = begin_ + length;
  pos_ = begin_ + std::min(offset, length);
}

int Lexer::next() noexcept {
  int token;
  try {
    token = scan();
  } catch (const std::bad_alloc&) {
    try {
      token = fail(line_, "not enough memory");
    } catch (const std::bad_alloc&) {  // not even room for the message: report it empty
      reset();
      error_.clear();
      token = kTokenError;
    }
  }
  return token;
}

int Lexer::fail(int line, std::string_view message) {
  error_ = "[lexical error]:";
  error_ += std::to_string(line);
  error_ += ':';
  error_.append(message.data(), message.size());
  error_ += '.';
  reset();
  return kTokenError;
}

// Messages about a text end with " near 'TEXT'", but only when the text holds something
// readable (a letter or a digit).
int Lexer::fail_near(int line, std::string_view message, std::string_view text) {
  bool readable = false;
  for (const char c : text) readable = readable || is(c, kDigit | kLetter);
  std::string full(message);
  if (readable) {
    full += " near '";
    full.append(text.data(), text.size());
    full += '\'';
  }
  return fail(line, full);
}

void Lexer::newline() {
  if (linemark_declared_)
    linemark_declared_ = false;
  else
    ++line_;
}

void Lexer::set_text(const char* text, size_t length) {
  current_.kind = TokenValue::Kind::Text;
  current_.text = text;
  current_.length = length;
}

void Lexer::set_number(double number, const char* text, size_t length) {
  current_.kind = TokenValue::Kind::Number;
  current_.number = number;
  current_.text = text;
  current_.length = length;
}

// Two buffers taken in turn, so the previous token's text survives the current one.
std::string& Lexer::fresh_buffer() {
  std::string& buffer = buffers_[next_buffer_];
  next_buffer_ ^= 1;
  buffer.clear();
  return buffer;
}

int Lexer::scan() {
  for (;;) {
    if (pos_ == end_) {
      reset();
      return kTokenEnd;
    }
    const char c = *pos_;
    switch (c) {
      case '\n':
        ++pos_;
        newline();
        continue;
      case ' ':
      case '\f':
      case '\r':
      case '\t':
      case '\v':
        ++pos_;
        continue;
      case '#':
        ++pos_;
        if (pos_ == end_) continue;
        if (*pos_ == ' ') {
          ++pos_;
          read_line_marker();
          continue;
        }
        if (*pos_ == 'p') {
          const int token = pragma();
          if (token != 0) return token;
        }
        continue;  // the "#" (and whatever part of "pragma" matched) is dropped
      case '/':
        ++pos_;
        if (pos_ != end_ && *pos_ == '/') {
          const void* eol = std::memchr(pos_, '\n', static_cast<size_t>(end_ - pos_));
          pos_ = eol ? static_cast<const char*>(eol) : end_;
          continue;
        }
        if (pos_ != end_ && *pos_ == '*') {
          ++pos_;
          if (!skip_block_comment()) return kTokenError;
          continue;
        }
        set_text(pos_ - 1, 1);
        return '/';
      case '.':
        ++pos_;
        if (pos_ != end_ && is(*pos_, kDigit)) return number(pos_ - 1);
        set_text(pos_ - 1, 1);
        return '.';
      case '\'':
        return char_literal(false);
      case '"':
        return string_literal(false);
      default:
        if (is(c, kDigit)) return number(nullptr);
        if (c == 'L' && standard_ && pos_ + 1 != end_ && (pos_[1] == '\'' || pos_[1] == '"')) {
          ++pos_;
          const int token = *pos_ == '"' ? string_literal(true) : char_literal(true);
          if (token == TK_STRING_LITERAL) return TK_WSTRING_LITERAL;
          if (token == TK_CHAR_LITERAL) return TK_WCHAR_LITERAL;
          return token;
        }
        if (is(c, kLetter) || c == '_') return identifier();
        set_text(pos_, 1);
        ++pos_;
        return static_cast<uint8_t>(c);
    }
  }
}

// `# LINE "FILE" FLAGS...` as the preprocessor writes it; the "# " is already consumed. The
// end of line after the marker does not count: the marker gives the next line's number.
void Lexer::read_line_marker() {
  long number = 0;
  bool any_digit = false;
  while (pos_ != end_ && is(*pos_, kDigit)) {
    if (number < 1000000000L) number = number * 10 + (*pos_ - '0');
    any_digit = true;
    ++pos_;
  }
  if (any_digit) line_ = static_cast<int>(number);
  for (int skip = 0; skip < 2 && pos_ != end_; ++skip) ++pos_;  // the blank and the quote
  const char* name = pos_;
  const void* quote = std::memchr(pos_, '"', static_cast<size_t>(end_ - pos_));
  pos_ = quote ? static_cast<const char*>(quote) : end_;
  if (srcfilename_.size() != static_cast<size_t>(pos_ - name) ||
      srcfilename_.compare(0, srcfilename_.size(), name, static_cast<size_t>(pos_ - name)) != 0) {
    srcfilename_.assign(name, static_cast<size_t>(pos_ - name));
    ++source_generation_;
  }
  if (pos_ != end_) ++pos_;  // the closing quote
  LinemarkFlags flags = 0;
  while (pos_ != end_ && *pos_ == ' ') {
    ++pos_;
    if (pos_ != end_ && is(*pos_, kDigit)) {
      flags = static_cast<LinemarkFlags>(flags | (1u << (*pos_ - '0')));
      ++pos_;
    }
  }
  linemarks_.push_back(flags);
  linemark_declared_ = true;
}

// Consumes `literal` as far as it matches; true when all of it did.
bool Lexer::accept(const char* literal) {
  for (; *literal; ++literal) {
    if (pos_ == end_ || *pos_ != *literal) return false;
    ++pos_;
  }
  return true;
}

// After "#", with "p" as the lookahead: "#pragma prefix" and "#pragma ID" are tokens; any other
// pragma gives 0 and its words are read as ordinary tokens from where matching stopped.
int Lexer::pragma() {
  if (standard_) return standard_pragma();
  if (!accept("pragma")) return 0;
  if (pos_ != end_) ++pos_;
  if (pos_ != end_ && is(*pos_, kBlank)) ++pos_;
  if (pos_ == end_) return 0;
  int token;
  if (*pos_ == 'p') {
    if (!accept("prefix")) return 0;
    token = TK_PRAGMA_PREFIX;
  } else if (*pos_ == 'I') {
    if (!accept("ID")) return 0;
    token = TK_PRAGMA_ID;
  } else {
    return 0;
  }
  if (pos_ != end_) ++pos_;
  return token;
}

// The standard mode reads whole words: `prefix`, `ID` and `version` are tokens whose arguments
// follow as ordinary tokens; any other pragma is skipped to the end of its line, so that it
// never reaches the grammar.
int Lexer::standard_pragma() {
  if (!accept("pragma")) return 0;
  while (pos_ != end_ && is(*pos_, kBlank)) ++pos_;
  const char* word = pos_;
  while (pos_ != end_ && is_word(*pos_)) ++pos_;
  const std::string_view name(word, static_cast<size_t>(pos_ - word));
  if (name == "prefix") return TK_PRAGMA_PREFIX;
  if (name == "ID") return TK_PRAGMA_ID;
  if (name == "version") return kTokenPragmaVersion;
  const char* rest = pos_;
  while (pos_ != end_ && *pos_ != '\n') ++pos_;
  if (idl4_ && name == "keylist") {
    set_text(rest, static_cast<size_t>(pos_ - rest));
    return kTokenPragmaKeylist;
  }
  return 0;
}

// After "/*". Ends of line inside count; an unterminated comment is reported at its first line.
bool Lexer::skip_block_comment() {
  const int first_line = line_;
  while (pos_ != end_) {
    const char c = *pos_++;
    if (c == '\n') {
      newline();
    } else if (c == '*') {
      while (pos_ != end_ && *pos_ == '*') ++pos_;
      if (pos_ != end_ && *pos_ == '/') {
        ++pos_;
        return true;
      }
    }
  }
  fail(first_line, "nonterminated comment");
  return false;
}

namespace {

double parse_double(const char* text, size_t length) {
  char small[64];
  if (length < sizeof small) {
    std::memcpy(small, text, length);
    small[length] = '\0';
    return std::strtod(small, nullptr);
  }
  const std::string copy(text, length);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

// A numeric literal. `dot` points at a leading "." already consumed (".5"), else nullptr and the
// lookahead is the first digit.
int Lexer::number(const char* dot) {
  const char* start = dot ? dot : pos_;
  if (!dot) {
    const bool leading_zero = *pos_ == '0';
    ++pos_;
    if (leading_zero && pos_ != end_ && (*pos_ == 'x' || *pos_ == 'X')) {
      ++pos_;
      double value = 0;  // "0x" without digits is 0
      while (pos_ != end_ && is(*pos_, kHex)) value = value * 16 + hex_value(*pos_++);
      set_number(value, start, static_cast<size_t>(pos_ - start));
      return TK_INTEGER_LITERAL;
    }
    bool octal = true;
    while (pos_ != end_ && is(*pos_, kDigit)) {
      octal = octal && is(*pos_, kOctal);
      ++pos_;
    }
    const char next = pos_ != end_ ? *pos_ : '\0';
    if (next != '.' && next != 'e' && next != 'E' && next != 'd' && next != 'D') {
      if (leading_zero && !octal && standard_) {
        // The standard: a leading 0 makes the literal octal, in which 8 and 9 are no digits.
        return fail_near(line_, "malformed octal number",
                         {start, static_cast<size_t>(pos_ - start)});
      }
      if (leading_zero && octal) {
        double value = 0;
        for (const char* p = start; p != pos_; ++p) value = value * 8 + (*p - '0');
        set_number(value, start, static_cast<size_t>(pos_ - start));
      } else {
        set_text(start, static_cast<size_t>(pos_ - start));
      }
      return TK_INTEGER_LITERAL;
    }
    if (next == '.') ++pos_;
  }
  while (pos_ != end_ && is(*pos_, kDigit)) ++pos_;
  if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    ++pos_;
    if (pos_ != end_ && (*pos_ == '-' || (standard_ && *pos_ == '+'))) ++pos_;
    if (pos_ == end_ || !is(*pos_, kDigit))
      return fail_near(line_, "malformed number", {start, static_cast<size_t>(pos_ - start)});
    while (pos_ != end_ && is(*pos_, kDigit)) ++pos_;
    set_number(parse_double(start, static_cast<size_t>(pos_ - start)), start,
               static_cast<size_t>(pos_ - start));
    return TK_FLOAT_LITERAL;
  }
  set_number(parse_double(start, static_cast<size_t>(pos_ - start)), start,
             static_cast<size_t>(pos_ - start));
  if (pos_ != end_ && (*pos_ == 'd' || *pos_ == 'D')) {
    ++pos_;
    return TK_FIXED_LITERAL;
  }
  return TK_FLOAT_LITERAL;
}

namespace {

// A code point in UTF-8, the form wide literals hold their characters in.
void append_utf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

// One escape after a backslash (the backslash consumed), appended to `out`. Returns AtEnd at
// the end of the input (the caller reports it) and Failed, with the error already set, for an
// escape the literal cannot hold.
Lexer::Escape Lexer::escape(std::string& out, uint8_t literal) {
  if (pos_ == end_) return Escape::AtEnd;
  const char* const spelled = pos_ - 1;  // the backslash
  const char c = *pos_++;
  unsigned value;
  switch (c) {
    case 'n':
      out += '\n';
      return Escape::Ok;
    case 't':
      out += '\t';
      return Escape::Ok;
    case 'v':
      out += '\v';
      return Escape::Ok;
    case 'b':
      out += '\b';
      return Escape::Ok;
    case 'r':
      out += '\r';
      return Escape::Ok;
    case 'f':
      out += '\f';
      return Escape::Ok;
    case 'a':
      out += '\a';
      return Escape::Ok;
    case 'u':
      return unicode_escape(out, literal);
    case 'x':
      value = 0;  // "\x" without digits is the zero byte
      for (int n = 0; n < 2 && pos_ != end_ && is(*pos_, kHex); ++n)
        value = value * 16 + static_cast<unsigned>(hex_value(*pos_++));
      break;
    default:
      if (!is(c, kOctal)) {
        out += c;  // \\, \?, \', \" and any other character stand for themselves
        return Escape::Ok;
      }
      value = static_cast<unsigned>(c - '0');
      for (int n = 1; n < 3 && pos_ != end_ && is(*pos_, kOctal); ++n)
        value = value * 8 + static_cast<unsigned>(*pos_++ - '0');
      if (value > 255) {  // no character of one byte has that value: never wrap it
        const std::string written(spelled, static_cast<size_t>(pos_ - spelled));
        fail(line_, "octal escape '" + written + "' is beyond 255, the largest character");
        return Escape::Failed;
      }
  }
  if (value == 0 && (literal & kString)) {
    fail(line_, "a string cannot contain the character zero");
    return Escape::Failed;
  }
  if (literal & kWide) {
    append_utf8(out, value);
  } else {
    out += static_cast<char>(value);
  }
  return Escape::Ok;
}

// "\u" and one to four hexadecimal digits: a code point, only in wide literals.
Lexer::Escape Lexer::unicode_escape(std::string& out, uint8_t literal) {
  if (!(literal & kWide)) {
    fail(line_, standard_ ? "\\u is allowed only in wide characters and wide strings"
                          : "it doest not permited unicode characters in char type");
    return Escape::Failed;
  }
  unsigned value = 0;
  int digits = 0;
  for (; digits < 4 && pos_ != end_ && is(*pos_, kHex); ++digits)
    value = value * 16 + static_cast<unsigned>(hex_value(*pos_++));
  if (digits == 0) {
    fail(line_, "\\u must be followed by one to four hexadecimal digits");
    return Escape::Failed;
  }
  if (value >= 0xD800 && value <= 0xDFFF) {  // half of a UTF-16 pair: no character by itself
    char message[64];
    snprintf(message, sizeof message, "'\\u%04x' is a surrogate, not a character", value);
    fail(line_, message);
    return Escape::Failed;
  }
  if (value == 0 && (literal & kString)) {
    fail(line_, "a string cannot contain the character zero");
    return Escape::Failed;
  }
  append_utf8(out, value);
  return Escape::Ok;
}

int Lexer::char_literal(bool wide) {
  ++pos_;
  std::string& value = fresh_buffer();
  if (pos_ != end_ && *pos_ != '\'') {
    if (*pos_ == '\\') {
      ++pos_;
      const Escape e = escape(value, wide ? kWide : kNarrow);
      if (e == Escape::Failed) return kTokenError;
    } else {
      value += *pos_++;
    }
  }
  if (pos_ == end_) return fail(line_, std::string(kCharQuoteExpected) + " near '<eof>'");
  if (*pos_ != '\'') return fail_near(line_, kCharQuoteExpected, value);
  ++pos_;
  set_text(value.data(), value.size());
  return TK_CHAR_LITERAL;
}

// Ends of line inside a string belong to its value and do not count lines.
int Lexer::string_literal(bool wide) {
  ++pos_;
  const char* start = pos_;
  while (pos_ != end_ && *pos_ != '"' && *pos_ != '\\') ++pos_;
  if (pos_ == end_) return fail(line_, "nonterminated string");
  if (*pos_ == '"') {  // no escape: the value is a slice of the input
    set_text(start, static_cast<size_t>(pos_ - start));
    ++pos_;
    return TK_STRING_LITERAL;
  }
  std::string& value = fresh_buffer();
  value.assign(start, static_cast<size_t>(pos_ - start));
  while (pos_ != end_ && *pos_ != '"') {
    if (*pos_ == '\\') {
      ++pos_;
      const Escape e = escape(value, wide ? kString | kWide : kString);
      if (e == Escape::Failed) return kTokenError;
      if (e == Escape::AtEnd) break;
    } else {
      const char* run = pos_;
      while (pos_ != end_ && *pos_ != '"' && *pos_ != '\\') ++pos_;
      value.append(run, static_cast<size_t>(pos_ - run));
    }
  }
  if (pos_ == end_) return fail(line_, "nonterminated string");
  ++pos_;
  set_text(value.data(), value.size());
  return TK_STRING_LITERAL;
}

int Lexer::identifier() {
  const char* start = pos_;
  const char* end = end_;
  const char* p = start + 1;
  while (p != end && is_word(*p)) ++p;
  pos_ = p;
  const size_t length = static_cast<size_t>(p - start);
  if (*start == '_') {  // an escaped identifier: never a keyword, whatever it spells
    set_text(start + 1, length - 1);
    return TK_ID;
  }
  set_text(start, length);
  if (length < kMinKeywordLength || length > kMaxKeywordLength) return TK_ID;
  bool exact = false;
  const Keyword* keyword = keywords().find(load_keyword_sized(start, length), length, &exact);
  if (!keyword) return idl4_ ? idl4_keyword(start, length) : TK_ID;
  if (exact) return keyword->token;
  // The standard mode reads such a name as an identifier: real IDL declares `_Factory` and then
  // writes `Factory`, and uses names like `EventType` written before IDL 3 had keywords so.
  if (standard_) return TK_ID;
  return keyword_collision(keyword->spelling);
}

// The words IDL 4 made keywords, only as they are spelled: ROS 2 names its types `Int8` and
// its constants `INT8`, and such names stay names.
int Lexer::idl4_keyword(const char* word, size_t length) const {
  struct Idl4Word {
    std::string_view spelling;
    int token;
  };
  static constexpr Idl4Word kWords[] = {
      {"int8", kTokenInt8},     {"uint8", kTokenUInt8},       {"int16", kTokenInt16},
      {"uint16", kTokenUInt16}, {"int32", kTokenInt32},       {"uint32", kTokenUInt32},
      {"int64", kTokenInt64},   {"uint64", kTokenUInt64},     {"map", kTokenMap},
      {"bitset", kTokenBitset}, {"bitfield", kTokenBitfield}, {"bitmask", kTokenBitmask},
  };
  const std::string_view text(word, length);
  for (const Idl4Word& w : kWords) {
    if (w.spelling == text) return w.token;
  }
  return TK_ID;
}

// Kept out of identifier(), whose every call would otherwise pay for this frame.
int Lexer::keyword_collision(const char* keyword) {
  std::string message = "'";
  message.append(current_.text, current_.length);
  message += "' collides with keyword '";
  message += keyword;
  message += '\'';
  return fail(line_, message);
}

}  // namespace orrery
