// Macros of the standard mode, replaced as C preprocessors replace them: object-like and
// function-like macros, arguments (nested parentheses and commas, fully replaced before they
// are put in, except next to # and ##), # stringizing, ## pasting, and a replacement read
// again together with the text after it, with a macro never replaced inside its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orrery {

// One piece of a replacement list, as #define read it.
struct MacroPiece {
  enum class Kind : uint8_t { Text, Parameter, Stringize };
  Kind kind = Kind::Text;
  bool paste_before = false;  // "##" joins its first token with the last one before it
  bool paste_after = false;
  size_t parameter = 0;
  std::string text;  // Text
};

struct Macro {
  std::string name;
  std::string text;        // the replacement list as written
  bool expanding = false;  // its replacement is being read: the name is not replaced there
  bool function_like = false;
  bool variadic = false;       // the last parameter is "...", named __VA_ARGS__
  bool uses_pieces = false;    // function-like, or holding "##": replaced through `pieces`
  size_t parameter_count = 0;  // "..." included
  std::vector<std::string> parameters;
  std::vector<MacroPiece> pieces;
};

// Reads the arguments of #define: "NAME TEXT" or "NAME(PARAMETERS) TEXT" (no blank before the
// parenthesis). Returns false with `error` set for a malformed definition.
bool parse_macro_definition(std::string_view args, Macro& macro, std::string& error);

// An object-like macro of the given text, as `-D NAME=TEXT` defines one.
bool parse_object_macro(std::string_view name, std::string_view text, Macro& macro,
                        std::string& error);

using MacroIndex = std::unordered_map<std::string_view, Macro*>;

// Where an invocation that is still open at the end of its line finds the lines after it.
class LineFeed {
 public:
  // Appends a line feed and the next line to `text`, or returns false when there is none that
  // an invocation may take (the end of the file, or a directive).
  virtual bool more(std::string& text) = 0;

 protected:
  ~LineFeed() = default;
};

class MacroExpander {
 public:
  MacroExpander(const MacroIndex& index, size_t limit) : index_(index), limit_(limit) {}

  // Copies `text` to `out` with every macro replaced. In a condition, the operand of
  // `defined` stays as written. With a feed, an invocation may go on over the next lines; the
  // line feeds it takes are written after the replacement, so that what follows it stays on
  // its line. Returns false with error() set (over_limit() when a bound was passed).
  bool expand(std::string_view text, std::string& out, bool in_condition, LineFeed* feed);

  const std::string& error() const { return error_; }
  bool over_limit() const { return over_limit_; }

 private:
  struct Source {
    std::string_view text;
    size_t pos;
    size_t flushed;  // what is written of it (pos may be ahead)
    Macro* macro;    // whose replacement this is; nullptr for the text being expanded
  };
  // The state of one expansion; arguments are expanded one level deeper.
  struct Level {
    std::vector<Source> stack;
    std::vector<std::string> texts;  // texts[i]: the replacement read by stack[i]
    std::vector<std::string> args;
    std::vector<std::string> expanded_args;
    std::vector<uint8_t> expanded;
    std::string bottom;  // the text with the lines a feed added
  };

  bool run(std::string_view text, std::string& out, size_t depth, bool in_condition,
           bool keep_paint, LineFeed* feed);
  bool followed_by_parenthesis(Level& level, size_t depth, LineFeed* feed);
  bool feed_bottom(Level& level, LineFeed* feed);
  bool collect_arguments(Level& level, const Macro& macro, size_t depth, LineFeed* feed);
  bool substitute(Level& level, Macro& macro, size_t depth, bool in_condition, std::string& r);
  bool fail(std::string message);
  bool fail_limit();
  void separate(std::string& out, char next, bool in_argument);
  void emit(std::string& out, std::string_view piece, bool in_argument);
  Macro* find(std::string_view name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : found->second;
  }

  const MacroIndex& index_;
  const size_t limit_;
  size_t replacements_ = 0;
  size_t pending_newlines_ = 0;  // taken by an open invocation, written after it
  bool boundary_ = false;        // a replacement began or ended since the last text written
  bool apart_written_ = false;   // a kApart went into an argument in this expansion
  bool over_limit_ = false;
  std::deque<Level> levels_;  // by depth; a deque, so that a level stays where it is
  std::string error_;
};

}  // namespace orrery
