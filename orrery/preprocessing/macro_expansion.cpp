#include "macro_expansion.hpp"

#include <algorithm>
#include <cstring>

#include "preprocess_support.hpp"

namespace orrery {
namespace {

// A replacement inside a replacement ... nests this deep at most, arguments included; real IDL
// stays far below it.
constexpr size_t kMaxExpansionDepth = 256;

// Written before a name read while its macro was being replaced, in the texts of arguments:
// such a name is never replaced again, wherever the argument is put (C's "painted" names).
constexpr char kPainted = '\x01';

// Written, in the texts of arguments, where two replacements meet that the lexer would read
// as one token: it keeps them apart as a blank would, but # reads it as no blank (the
// argument as written had none), and the text that leaves the expansion has a blank there.
constexpr char kApart = '\x02';

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What a byte begins for the scan of a text for names: most bytes begin nothing and are
// passed over in a tight loop.
enum : uint8_t { kPlain, kNameStart, kDigit, kDot, kQuote, kMark };
struct ScanClasses {
  uint8_t of[256] = {};
  bool word[256] = {};
  constexpr ScanClasses() {
    for (int c = 'a'; c <= 'z'; ++c) of[c] = of[c - 'a' + 'A'] = kNameStart;
    of[static_cast<unsigned char>('_')] = kNameStart;
    for (int c = '0'; c <= '9'; ++c) of[c] = kDigit;
    of[static_cast<unsigned char>('.')] = kDot;
    of[static_cast<unsigned char>('"')] = of[static_cast<unsigned char>('\'')] = kQuote;
    of[static_cast<unsigned char>(kPainted)] = kMark;
    for (int c = 0; c < 256; ++c) word[c] = of[c] == kNameStart || of[c] == kDigit;
  }
};
constexpr ScanClasses kScan;

inline uint8_t scan_class(char c) { return kScan.of[static_cast<unsigned char>(c)]; }

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && pp_is_space(s[b])) ++b;
  while (e > b && pp_is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The end of the number that starts at i: digits, letters, "_", "." and signs after an
// exponent letter ("1e+3" is one number, naming no macro e3).
size_t number_end(std::string_view t, size_t i) {
  ++i;
  while (i < t.size() && (pp_is_ident_char(t[i]) || t[i] == '.' ||
                          ((t[i] == '+' || t[i] == '-') &&
                           ((t[i - 1] | 0x20) == 'e' || (t[i - 1] | 0x20) == 'p')))) {
    ++i;
  }
  return i;
}

// The end of the character or string literal that starts at i (its opening quote).
size_t literal_end(std::string_view t, size_t i) {
  const char quote = t[i++];
  while (i < t.size() && t[i] != quote) i += t[i] == '\\' ? 2 : 1;
  return i < t.size() ? i + 1 : t.size();
}

size_t identifier_end(std::string_view t, size_t i) {
  ++i;
  while (i < t.size() && kScan.word[static_cast<unsigned char>(t[i])]) ++i;
  return i;
}

bool starts_number(std::string_view t, size_t i) {
  return is_digit(t[i]) || (t[i] == '.' && i + 1 < t.size() && is_digit(t[i + 1]));
}

// The length of the preprocessing token at the start of `s` (0 for blank or empty text).
size_t token_length(std::string_view s) {
  if (s.empty() || pp_is_space(s[0])) return 0;
  if (s[0] == 'L' && s.size() > 1 && (s[1] == '"' || s[1] == '\'')) {
    return 1 + literal_end(s.substr(1), 0);
  }
  if (pp_is_ident_start(s[0])) return identifier_end(s, 0);
  if (starts_number(s, 0)) return number_end(s, 0);
  if (s[0] == '"' || s[0] == '\'') return literal_end(s, 0);
  static const char* const kPunctuators[] = {
      "%:%:", "...", "<<=", ">>=", "->", "++", "--", "<<", ">>", "<=",
      ">=",   "==",  "!=",  "&&",  "||", "*=", "/=", "%=", "+=", "-=",
      "&=",   "^=",  "|=",  "##",  "<:", ":>", "<%", "%>", "%:", "::",  // "::" is IDL's own
  };
  for (const char* p : kPunctuators) {
    const size_t n = std::strlen(p);
    if (s.size() >= n && s.compare(0, n, p) == 0) return n;
  }
  return 1;
}

// The start of the last token of `s`.
size_t last_token_start(std::string_view s) {
  size_t i = 0, last = 0;
  while (i < s.size()) {
    if (pp_is_space(s[i])) {
      ++i;
      continue;
    }
    last = i;
    i += token_length(s.substr(i));
  }
  return last;
}

// Two texts written one after the other that the lexer would read as other tokens than the
// two replacement boundaries separate: names or numbers that run together, "::", "<<", ">>".
bool would_join(char left, char right) {
  const bool lw = pp_is_ident_char(left), rw = pp_is_ident_char(right);
  return (lw && (rw || right == '.')) || (left == '.' && rw) ||
         (left == right && (left == ':' || left == '<' || left == '>'));
}

void append_unpainted(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c != kPainted) out += c;
  }
}

// #ARG: the argument as written, in double quotes; blanks between its tokens become one,
// and the quotes and backslashes of its literals are escaped.
void stringize(std::string_view arg, std::string& out) {
  out += '"';
  bool blank = false;
  for (size_t i = 0; i < arg.size();) {
    const char c = arg[i];
    if (c == kPainted || c == kApart) {
      ++i;
    } else if (pp_is_space(c)) {
      blank = true;
      ++i;
    } else {
      if (blank) out += ' ';
      blank = false;
      if (c == '"' || c == '\'') {
        const size_t end = literal_end(arg, i);
        for (size_t k = i; k < end; ++k) {
          if (arg[k] == '"' || arg[k] == '\\') out += '\\';
          out += arg[k];
        }
        i = end;
      } else {
        out += c;
        ++i;
      }
    }
  }
  out += '"';
}

// After "defined": blanks, an optional "(", the name, an optional ")".
size_t skip_defined_operand(std::string_view text, size_t i) {
  auto skip_blanks = [&] {
    while (i < text.size() && pp_is_space(text[i])) ++i;
  };
  skip_blanks();
  const bool parenthesised = i < text.size() && text[i] == '(';
  if (parenthesised) ++i;
  skip_blanks();
  while (i < text.size() && pp_is_ident_char(text[i])) ++i;
  if (parenthesised) {
    skip_blanks();
    if (i < text.size() && text[i] == ')') ++i;
  }
  return i;
}

const char kPasteAtEnd[] = "'##' cannot appear at either end of a macro replacement";

// The replacement list `body` of `macro` as pieces: text, parameters, # and ##.
bool parse_pieces(std::string_view body, Macro& macro, std::string& error) {
  macro.pieces.clear();
  std::string text;
  bool paste_next = false;
  auto flush_text = [&] {
    if (text.empty()) return;
    MacroPiece p;
    p.text = std::move(text);
    p.paste_before = paste_next;
    paste_next = false;
    macro.pieces.push_back(std::move(p));
    text.clear();
  };
  auto parameter_index = [&](std::string_view name) -> size_t {
    for (size_t k = 0; k < macro.parameters.size(); ++k) {
      if (macro.parameters[k] == name) return k;
    }
    return macro.parameters.size();
  };
  auto add_piece = [&](MacroPiece::Kind kind, size_t parameter) {
    flush_text();
    MacroPiece p;
    p.kind = kind;
    p.parameter = parameter;
    p.paste_before = paste_next;
    paste_next = false;
    macro.pieces.push_back(std::move(p));
  };
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '#' && i + 1 < body.size() && body[i + 1] == '#') {
      while (!text.empty() && pp_is_space(text.back())) text.pop_back();
      flush_text();
      if (macro.pieces.empty() || paste_next) {
        error = kPasteAtEnd;
        return false;
      }
      macro.pieces.back().paste_after = true;
      i += 2;
      while (i < body.size() && pp_is_space(body[i])) ++i;
      if (i == body.size()) {
        error = kPasteAtEnd;
        return false;
      }
      paste_next = true;
    } else if (c == '#' && macro.function_like) {
      size_t k = i + 1;
      while (k < body.size() && pp_is_space(body[k])) ++k;
      const size_t end =
          k < body.size() && pp_is_ident_start(body[k]) ? identifier_end(body, k) : k;
      const size_t index = parameter_index(body.substr(k, end - k));
      if (end == k || index == macro.parameters.size()) {
        error = "'#' is not followed by a parameter of macro '" + macro.name + "'";
        return false;
      }
      add_piece(MacroPiece::Kind::Stringize, index);
      i = end;
    } else if (pp_is_ident_start(c)) {
      const size_t end = identifier_end(body, i);
      const std::string_view name = body.substr(i, end - i);
      const size_t index = macro.function_like ? parameter_index(name) : macro.parameters.size();
      if (index < macro.parameters.size()) {
        add_piece(MacroPiece::Kind::Parameter, index);
      } else {
        text.append(name.data(), name.size());
      }
      i = end;
    } else {
      const size_t end = c == '"' || c == '\''    ? literal_end(body, i)
                         : starts_number(body, i) ? number_end(body, i)
                                                  : i + 1;
      text.append(body.data() + i, end - i);
      i = end;
    }
  }
  flush_text();
  return true;
}

bool has_paste(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '"' || text[i] == '\'') {
      i = literal_end(text, i);
    } else if (text[i] == '#' && text[i + 1] == '#') {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

// "(a, b, ...)": the parameter names; the opening parenthesis is at `i`. Returns where the
// list ends, or 0 with `error` set.
size_t parse_parameters(std::string_view args, size_t i, Macro& macro, std::string& error) {
  const std::string what = "in the parameters of macro '" + macro.name + "'";
  ++i;
  auto skip_blanks = [&] {
    while (i < args.size() && pp_is_space(args[i])) ++i;
  };
  skip_blanks();
  if (i < args.size() && args[i] == ')') return i + 1;
  for (;;) {
    skip_blanks();
    if (args.compare(i, 3, "...") == 0) {
      i += 3;
      macro.variadic = true;
      macro.parameters.emplace_back("__VA_ARGS__");
      skip_blanks();
      if (i < args.size() && args[i] == ')') return i + 1;
      error = "')' expected after '...' " + what;
      return 0;
    }
    if (i == args.size() || !pp_is_ident_start(args[i])) {
      error = "a parameter name expected " + what;
      return 0;
    }
    const size_t end = identifier_end(args, i);
    const std::string name(args.substr(i, end - i));
    if (name == "__VA_ARGS__") {
      error = "__VA_ARGS__ cannot be a parameter name " + what;
      return 0;
    }
    for (const std::string& p : macro.parameters) {
      if (p == name) {
        error = "parameter '" + name + "' named twice " + what;
        return 0;
      }
    }
    macro.parameters.push_back(name);
    i = end;
    skip_blanks();
    if (i < args.size() && args[i] == ')') return i + 1;
    if (i == args.size() || args[i] != ',') {
      error = "',' or ')' expected " + what;
      return 0;
    }
    ++i;
  }
}

}  // namespace

bool parse_object_macro(std::string_view name, std::string_view text, Macro& macro,
                        std::string& error) {
  macro = Macro();
  macro.name.assign(name.data(), name.size());
  macro.text.assign(text.data(), text.size());
  if (!has_paste(text)) return true;
  macro.uses_pieces = true;
  return parse_pieces(text, macro, error);
}

bool parse_macro_definition(std::string_view args, Macro& macro, std::string& error) {
  size_t end = 0;
  while (end < args.size() && pp_is_ident_char(args[end])) ++end;
  const std::string_view name = args.substr(0, end);
  if (end == args.size() || args[end] != '(') {
    return parse_object_macro(name, trim(args.substr(end)), macro, error);
  }
  macro = Macro();
  macro.name.assign(name.data(), name.size());
  macro.function_like = true;
  macro.uses_pieces = true;
  end = parse_parameters(args, end, macro, error);
  if (end == 0) return false;
  macro.parameter_count = macro.parameters.size();
  const std::string_view body = trim(args.substr(end));
  macro.text.assign(body.data(), body.size());
  return parse_pieces(body, macro, error);
}

bool MacroExpander::fail(std::string message) {
  error_ = std::move(message);
  return false;
}

bool MacroExpander::fail_limit() {
  over_limit_ = true;
  return false;
}

// Where a replacement began or ended, keeps what comes next from joining what was written.
inline void MacroExpander::separate(std::string& out, char next, bool in_argument) {
  if (!boundary_) return;
  boundary_ = false;
  if (!out.empty() && would_join(out.back(), next)) {
    out += in_argument ? kApart : ' ';
    apart_written_ |= in_argument;
  }
}

inline void MacroExpander::emit(std::string& out, std::string_view piece, bool in_argument) {
  if (piece.empty()) return;
  separate(out, piece[0], in_argument);
  out.append(piece.data(), piece.size());
}

bool MacroExpander::expand(std::string_view text, std::string& out, bool in_condition,
                           LineFeed* feed) {
  pending_newlines_ = 0;
  boundary_ = false;
  apart_written_ = false;
  const size_t start = out.size();
  if (run(text, out, 0, in_condition, false, feed)) {
    if (apart_written_) std::replace(out.begin() + start, out.end(), kApart, ' ');
    return true;
  }
  // What was being replaced when the error came may be replaced again by the next run.
  for (Level& level : levels_) {
    for (const Source& s : level.stack) {
      if (s.macro != nullptr) s.macro->expanding = false;
    }
    level.stack.clear();
  }
  return false;
}

// The lines after the text, for an invocation open at its end: only the top expansion has them.
bool MacroExpander::feed_bottom(Level& level, LineFeed* feed) {
  if (feed == nullptr) return false;
  Source& bottom = level.stack.front();
  if (bottom.text.data() != level.bottom.data()) level.bottom.assign(bottom.text);
  if (!feed->more(level.bottom)) return false;
  bottom.text = level.bottom;
  return true;
}

// Whether the next character that is not blank, in this replacement or in the text after it,
// is "(": a function-like macro's name without one is no invocation and stays as it is.
bool MacroExpander::followed_by_parenthesis(Level& level, size_t depth, LineFeed* feed) {
  for (size_t k = level.stack.size(); k-- > 0;) {
    for (;;) {
      const Source& s = level.stack[k];
      size_t i = s.pos;
      while (i < s.text.size() && pp_is_space(s.text[i])) ++i;
      if (i < s.text.size()) return s.text[i] == '(';
      if (k != 0 || depth != 0 || !feed_bottom(level, feed)) break;
    }
  }
  return false;
}

// The arguments of an invocation, as written, from its "(" to the matching ")". Sources left
// behind on the way are done with, and their macros may be replaced again.
bool MacroExpander::collect_arguments(Level& level, const Macro& macro, size_t depth,
                                      LineFeed* feed) {
  std::vector<std::string>& args = level.args;
  size_t count = 1;
  if (args.empty()) args.emplace_back();
  args[0].clear();
  int parentheses = -1;  // the invocation's own "(" comes first
  for (;;) {
    Source& s = level.stack.back();
    if (s.pos >= s.text.size()) {
      if (level.stack.size() > 1) {
        if (s.macro != nullptr) s.macro->expanding = false;
        level.stack.pop_back();
        continue;
      }
      if (depth == 0 && feed_bottom(level, feed)) continue;
      return fail("unterminated argument list invoking macro '" + macro.name + "'");
    }
    std::string& arg = args[count - 1];
    const std::string_view t = s.text;
    const char c = t[s.pos];
    if (c == '(') {
      if (++parentheses > 0) arg += c;
      ++s.pos;
    } else if (c == ')' && parentheses == 0) {
      ++s.pos;
      break;
    } else if (c == ')') {
      --parentheses;
      arg += c;
      ++s.pos;
    } else if (c == ',' && parentheses == 0 &&
               !(macro.variadic && count == macro.parameter_count)) {
      if (args.size() == count) args.emplace_back();
      args[count++].clear();
      ++s.pos;
    } else if (c == '\n') {  // only the lines a feed added hold line feeds
      arg += ' ';
      ++pending_newlines_;
      ++s.pos;
    } else if (c == '"' || c == '\'') {
      const size_t end = literal_end(t, s.pos);
      arg.append(t.data() + s.pos, end - s.pos);
      s.pos = end;
    } else if (pp_is_ident_start(c) ||
               (c == kPainted && s.pos + 1 < t.size() && pp_is_ident_start(t[s.pos + 1]))) {
      const size_t start = c == kPainted ? s.pos + 1 : s.pos;
      const size_t end = identifier_end(t, start);
      const Macro* m = c == kPainted ? nullptr : find(t.substr(start, end - start));
      if (c == kPainted || (m != nullptr && m->expanding)) arg += kPainted;
      arg.append(t.data() + start, end - start);
      s.pos = end;
    } else if (starts_number(t, s.pos)) {
      const size_t end = number_end(t, s.pos);
      arg.append(t.data() + s.pos, end - s.pos);
      s.pos = end;
    } else {
      arg += c;
      ++s.pos;
    }
    if (args[count - 1].size() > limit_) return fail_limit();  // `arg` may have moved
  }
  for (size_t k = 0; k < count; ++k) {
    const std::string_view trimmed = trim(args[k]);
    if (trimmed.size() != args[k].size()) args[k] = std::string(trimmed);
  }
  size_t given = count;
  if (given == 1 && args[0].empty() && macro.parameter_count == 0) given = 0;
  if (macro.variadic && given + 1 == macro.parameter_count) {  // "..." may take nothing
    if (args.size() == count) args.emplace_back();
    args[count].clear();
    given = count = macro.parameter_count;
  }
  if (given != macro.parameter_count) {
    const bool few = given < macro.parameter_count;
    return fail("macro '" + macro.name + "' " + (few ? "requires " : "takes ") +
                std::to_string(macro.parameter_count) + (macro.variadic ? " or more" : "") +
                (macro.parameter_count == 1 ? " argument" : " arguments") + ", but " +
                std::to_string(given) + (given == 1 ? " was given" : " were given"));
  }
  return true;
}

// The replacement of an invocation whose arguments are in level.args, into `r`.
bool MacroExpander::substitute(Level& level, Macro& macro, size_t depth, bool in_condition,
                               std::string& r) {
  r.clear();
  level.expanded.assign(macro.parameter_count, 0);
  if (level.expanded_args.size() < macro.parameter_count) {
    level.expanded_args.resize(macro.parameter_count);
  }
  size_t left_start = 0;  // where the text that a "##" joins to begins
  for (const MacroPiece& p : macro.pieces) {
    const size_t start = r.size();
    if (!p.paste_before) left_start = start;
    switch (p.kind) {
      case MacroPiece::Kind::Text:
        r += p.text;
        break;
      case MacroPiece::Kind::Stringize:
        stringize(level.args[p.parameter], r);
        break;
      case MacroPiece::Kind::Parameter:
        if (p.paste_before || p.paste_after) {  // pasted as written
          append_unpainted(r, level.args[p.parameter]);
        } else {
          if (!level.expanded[p.parameter]) {
            // Replaced on its own, one level deeper, before it is put in.
            std::string& e = level.expanded_args[p.parameter];
            e.clear();
            const bool saved = boundary_;
            boundary_ = false;
            if (!run(level.args[p.parameter], e, depth + 1, in_condition, true, nullptr)) {
              return false;
            }
            boundary_ = saved;
            level.expanded[p.parameter] = 1;
          }
          r += level.expanded_args[p.parameter];
        }
        break;
    }
    // The last token before "##" and the first after it must make one token; an empty
    // argument on either side leaves the other as it is.
    if (p.paste_before && start > left_start && r.size() > start) {
      const std::string_view all(r);
      const size_t left = left_start + last_token_start(all.substr(left_start, start - left_start));
      const size_t right_length = token_length(all.substr(start));
      const std::string_view joined = all.substr(left, start - left + right_length);
      if (right_length == 0 || token_length(joined) != joined.size()) {
        return fail("pasting \"" + std::string(all.substr(left, start - left)) + "\" and \"" +
                    std::string(all.substr(start, right_length)) + "\" in macro '" + macro.name +
                    "' gives no valid token");
      }
    }
    if (r.size() > limit_) return fail_limit();
  }
  return true;
}

bool MacroExpander::run(std::string_view text, std::string& out, size_t depth, bool in_condition,
                        bool keep_paint, LineFeed* feed) {
  if (depth >= kMaxExpansionDepth) return fail("macro replacement nested too deeply");
  if (levels_.size() <= depth) {
    levels_.emplace_back();
    levels_.back().stack.reserve(kMaxExpansionDepth + 1);
    levels_.back().texts.resize(kMaxExpansionDepth + 1);
  }
  Level& level = levels_[depth];
  std::vector<Source>& stack = level.stack;
  stack.clear();
  stack.push_back(Source{text, 0, 0, nullptr});
  // Text is written in runs, from where the last one ended up to a name that is replaced (or
  // the end of its source): most lines are written whole at once.
  auto flush = [&](Source& s, size_t upto) {
    if (upto > s.flushed) emit(out, s.text.substr(s.flushed, upto - s.flushed), keep_paint);
    s.flushed = upto;
  };
  for (;;) {
    if (stack.size() == 1 && pending_newlines_ > 0 && depth == 0) {
      out.append(pending_newlines_, '\n');
      pending_newlines_ = 0;
    }
    Source& s = stack.back();
    std::string_view t = s.text;
    size_t n = t.size();
    // Up to the next name that is replaced: numbers and literals hold none.
    size_t i = s.pos, j = i;
    Macro* m = nullptr;
    bool painted = false;
    while (i < n) {
      const uint8_t k = scan_class(t[i]);
      if (k == kPlain) {
        ++i;
        continue;
      }
      if (k == kDigit || (k == kDot && i + 1 < n && is_digit(t[i + 1]))) {
        i = number_end(t, i);
        continue;
      }
      if (k == kQuote) {
        i = literal_end(t, i);
        continue;
      }
      if (k == kDot) {
        ++i;
        continue;
      }
      if (k == kMark) {
        if (i + 1 < n && pp_is_ident_start(t[i + 1])) {
          painted = true;
          j = identifier_end(t, i + 1);
          break;
        }
        ++i;
        continue;
      }
      j = identifier_end(t, i);
      const std::string_view name = t.substr(i, j - i);
      if (in_condition && name == "defined") {
        i = skip_defined_operand(t, j);  // its operand stays as written
        continue;
      }
      if (name == "L" && j < n && (t[j] == '"' || t[j] == '\'')) {  // a wide literal
        i = j;
        continue;
      }
      m = find(name);
      if (m == nullptr || (m->expanding && !keep_paint)) {
        m = nullptr;
        i = j;
        continue;
      }
      if (m->expanding) {
        painted = true;
        break;
      }
      s.pos = j;  // where followed_by_parenthesis looks on
      if (m->function_like && !followed_by_parenthesis(level, depth, feed)) {
        t = s.text;  // a feed may have moved the text, and made it longer
        n = t.size();
        m = nullptr;
        i = j;
        continue;
      }
      break;
    }
    flush(s, i);
    s.pos = i;
    if (i >= n) {
      if (stack.size() == 1) break;
      if (s.macro != nullptr) s.macro->expanding = false;
      stack.pop_back();
      boundary_ = true;
      continue;
    }
    if (painted) {  // never replaced again: kept with its mark where the text is an argument
      const size_t name_start = t[i] == kPainted ? i + 1 : i;
      separate(out, t[name_start], keep_paint);  // the name, not its mark, meets what is before
      if (keep_paint) out += kPainted;
      emit(out, t.substr(name_start, j - name_start), keep_paint);
      s.pos = s.flushed = j;
      continue;
    }
    s.pos = s.flushed = j;
    if (stack.size() >= kMaxExpansionDepth) return fail("macro replacement nested too deeply");
    if (++replacements_ > limit_) {
      return fail("more than maxoutput (" + std::to_string(limit_) + ") macro replacements");
    }
    std::string_view replacement = m->text;
    if (m->uses_pieces) {
      if (m->function_like) {
        // up to the "(" (blanks only: followed_by_parenthesis saw to that)
        for (;;) {
          Source& top = stack.back();
          while (top.pos < top.text.size() && pp_is_space(top.text[top.pos])) {
            if (top.text[top.pos] == '\n') ++pending_newlines_;
            ++top.pos;
          }
          if (top.pos < top.text.size()) break;
          if (top.macro != nullptr) top.macro->expanding = false;
          stack.pop_back();
        }
        if (!collect_arguments(level, *m, depth, feed)) return false;
        stack.back().flushed = stack.back().pos;  // the invocation is not copied
      }
      std::string& r = level.texts[stack.size()];
      if (!substitute(level, *m, depth, in_condition, r)) return false;
      replacement = r;
    }
    m->expanding = true;
    stack.push_back(Source{replacement, 0, 0, m});
    boundary_ = true;
    if (out.size() > limit_) return fail_limit();
  }
  return out.size() <= limit_ || fail_limit();
}

}  // namespace orrery
