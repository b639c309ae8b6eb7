#include "standard_preprocessor.hpp"

#include <deque>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logical_lines.hpp"
#include "macro_expansion.hpp"
#include "pp_expression.hpp"
#include "preprocess_support.hpp"
#include "source_file.hpp"

namespace orrery {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && pp_is_space(s[b])) ++b;
  while (e > b && pp_is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The identifier at the start of `s`, or "".
std::string_view leading_identifier(std::string_view s) {
  if (s.empty() || !pp_is_ident_start(s[0])) return {};
  size_t n = 1;
  while (n < s.size() && pp_is_ident_char(s[n])) ++n;
  return s.substr(0, n);
}

std::string directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// "NAME M.N": a scoped name and a version of two decimal numbers.
bool valid_version_pragma(std::string_view args, std::string_view& name,
                          std::string_view& version) {
  size_t n = 0;
  while (n < args.size() && (pp_is_ident_char(args[n]) || args[n] == ':')) ++n;
  name = args.substr(0, n);
  version = trim(args.substr(n));
  if (name.empty() || n == args.size() || !pp_is_space(args[n])) return false;
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == version.size()) return false;
  for (size_t i = 0; i < version.size(); ++i) {
    if (i != dot && (version[i] < '0' || version[i] > '9')) return false;
  }
  return true;
}

// The file a scan is reading.
struct FileContext {
  const std::string& name;  // as markers and messages name it
  std::string directory;    // where its "..." includes are looked for first
  bool has_identity;        // false for the caller's string
  SourceIdentity identity;
  size_t conditional_base;  // the conditionals open when the file began
};

// The lines after a line whose macro invocation is still open at its end. A directive or the
// end of the file ends the invocation: that line is held for the scan to read next.
class ScanFeed final : public LineFeed {
 public:
  explicit ScanFeed(LogicalLines& lines) : lines_(lines) {}

  bool more(std::string& text) override {
    if (held_) return false;
    result_ = lines_.next(line_, first_line_, physical_lines_);
    const std::string_view view = trim(line_);
    if (result_ != LogicalLines::Result::Line || (!view.empty() && view[0] == '#')) {
      held_ = true;
      return false;
    }
    extra_lines_ += physical_lines_ - 1;  // the line feed put into the text counts one
    text += '\n';
    text += line_;
    return true;
  }

  // The next line for the scan: the one held back, or the next of the text.
  LogicalLines::Result next(std::string& line, size_t& first_line, size_t& physical_lines) {
    if (!held_) return lines_.next(line, first_line, physical_lines);
    held_ = false;
    line.swap(line_);
    first_line = first_line_;
    physical_lines = physical_lines_;
    return result_;
  }

  // The lines that the invocations of the last line took beyond its line feeds.
  size_t take_extra_lines() {
    const size_t n = extra_lines_;
    extra_lines_ = 0;
    return n;
  }

 private:
  LogicalLines& lines_;
  bool held_ = false;
  LogicalLines::Result result_ = LogicalLines::Result::End;
  std::string line_;
  size_t first_line_ = 0, physical_lines_ = 0, extra_lines_ = 0;
};

class StandardPreprocessor {
 public:
  explicit StandardPreprocessor(const PreprocessOptions& options)
      : options_(options), limit_(options.max_output), expander_(index_, limit_) {}

  bool run(std::string_view source, std::string& out) {
    file_ = &options_.filename;
    line_ = 1;
    for (const auto& [name, text] : options_.defines) {
      Macro macro;
      std::string reason;
      if (!parse_object_macro(name, text, macro, reason)) return fail(reason);
      define(std::move(macro));
    }
    start_output(out, source.size(), options_);
    FileContext top{options_.filename, directory_of(options_.filename), false, {}, 0};
    file_ = &options_.filename;
    line_ = 1;
    if (!scan(source, top, out, 0)) return false;
    return out.size() <= limit_ || fail_limit();  // an empty source still has its marker
  }

  const std::string& error() const { return error_; }

 private:
  struct Conditional {
    size_t line;          // of the #if, #ifdef or #ifndef, for an unterminated one
    bool enclosing_kept;  // the text around it is kept
    bool taken;           // a branch was kept already (or none may be)
    bool kept;            // the current branch is kept
    bool else_seen;
  };

  bool kept() const { return conditionals_.empty() || conditionals_.back().kept; }

  bool fail(std::string message) {
    error_ = located_message(*file_, line_, message);
    return false;
  }
  bool fail_limit() {
    error_ = output_limit_message(*file_, line_, limit_);
    return false;
  }

  // Appends the preprocessed `text` of the file `ctx` to `out`.
  bool scan(std::string_view text, const FileContext& ctx, std::string& out, int depth) {
    LogicalLines lines(text);
    ScanFeed feed(lines);
    std::string line;
    size_t first_line = 0, physical_lines = 0;
    for (;;) {
      const LogicalLines::Result r = feed.next(line, first_line, physical_lines);
      file_ = &ctx.name;
      if (r == LogicalLines::Result::End) break;
      if (r == LogicalLines::Result::UnterminatedComment) {
        line_ = lines.comment_line();
        return fail("unterminated comment");
      }
      line_ = first_line;
      const std::string_view view = trim(line);
      bool marked = false;  // a marker was written: it says where the next line is
      if (!view.empty() && view[0] == '#') {
        if (!directive(view.substr(1), ctx, first_line + physical_lines, out, depth, marked)) {
          return false;
        }
        file_ = &ctx.name;
        line_ = first_line;
      } else if (kept() && !expand(line, out, false, &feed)) {
        return false;
      }
      if (!marked) out.append(physical_lines + feed.take_extra_lines(), '\n');
      if (out.size() > limit_) return fail_limit();
    }
    if (conditionals_.size() > ctx.conditional_base) {
      line_ = conditionals_.back().line;
      return fail("unterminated conditional directive");
    }
    return true;
  }

  // `text` follows the "#"; `next_line` is the line after the directive's last one.
  bool directive(std::string_view text, const FileContext& ctx, size_t next_line, std::string& out,
                 int depth, bool& marked) {
    text = trim(text);
    if (text.empty()) return true;  // the null directive
    if (text[0] >= '0' && text[0] <= '9') {
      return kept() ? line_marker(text, ctx, out, marked, true) : true;
    }
    const std::string_view name = leading_identifier(text);
    const std::string_view args = trim(text.substr(name.size()));
    if (name == "if" || name == "ifdef" || name == "ifndef") return open_conditional(name, args);
    if (name == "elif" || name == "else" || name == "endif") {
      return continue_conditional(name, args, ctx);
    }
    if (!kept()) return true;  // nothing else counts inside a dropped branch
    if (name == "define") return define_directive(args);
    if (name == "undef") return undef_directive(args);
    if (name == "include") return include(args, ctx, next_line, out, depth, marked);
    if (name == "pragma") return pragma(args, ctx, out);
    if (name == "error") return fail(args.empty() ? "#error" : "#error " + std::string(args));
    if (name == "line") return line_marker(args, ctx, out, marked, false);
    if (name == "warning" || name == "ident" || name == "sccs") return true;
    return fail("unknown directive '#" + std::string(name.empty() ? text.substr(0, 1) : name) +
                "'");
  }

  bool open_conditional(std::string_view name, std::string_view args) {
    Conditional c{line_, kept(), true, false, false};
    if (c.enclosing_kept) {
      bool value;
      if (!condition(name, args, value)) return false;
      c.kept = c.taken = value;
    }
    conditionals_.push_back(c);
    return true;
  }

  bool continue_conditional(std::string_view name, std::string_view args, const FileContext& ctx) {
    if (conditionals_.size() <= ctx.conditional_base) {
      return fail("#" + std::string(name) + " without #if");
    }
    Conditional& c = conditionals_.back();
    if (name == "endif") {
      conditionals_.pop_back();
      return true;
    }
    if (c.else_seen) return fail("#" + std::string(name) + " after #else");
    if (name == "else") {
      c.else_seen = true;
      c.kept = c.enclosing_kept && !c.taken;
      c.taken = true;
      return true;
    }
    c.kept = false;
    if (!c.enclosing_kept || c.taken) return true;  // a later #elif is never evaluated
    bool value;
    if (!condition(name, args, value)) return false;
    c.kept = c.taken = value;
    return true;
  }

  // The value of the condition of #if, #elif, #ifdef or #ifndef.
  bool condition(std::string_view directive, std::string_view args, bool& value) {
    const std::string what = "#" + std::string(directive);
    if (directive == "ifdef" || directive == "ifndef") {
      const std::string_view macro = leading_identifier(args);
      if (macro.empty()) return fail(what + " without a macro name");
      value = (find(macro) != nullptr) == (directive == "ifdef");
      return true;
    }
    std::string expression;
    if (!expand(args, expression, true, nullptr)) return false;
    std::string reason;
    const IsDefined is_defined = [this](std::string_view m) { return find(m) != nullptr; };
    if (!evaluate_condition(expression, is_defined, value, reason)) {
      return fail(what + ": " + reason);
    }
    return true;
  }

  bool define_directive(std::string_view args) {
    const std::string_view name = leading_identifier(args);
    if (name.empty()) return fail("#define without a macro name");
    if (name == "defined") return fail("'defined' cannot be a macro name");
    Macro macro;
    std::string reason;
    if (!parse_macro_definition(args, macro, reason)) return fail(reason);
    define(std::move(macro));
    return true;
  }

  bool undef_directive(std::string_view args) {
    const std::string_view name = leading_identifier(args);
    if (name.empty()) return fail("#undef without a macro name");
    index_.erase(name);
    return true;
  }

  // A macro defined again takes the place of the one before (the index key is its name).
  void define(Macro&& macro) {
    if (Macro* m = find(macro.name)) {
      index_.erase(m->name);
      *m = std::move(macro);
      index_.emplace(m->name, m);
      return;
    }
    macros_.push_back(std::move(macro));
    index_.emplace(macros_.back().name, &macros_.back());
  }

  Macro* find(std::string_view name) {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : found->second;
  }

  // Copies `text` to `out` with its macros replaced (macro_expansion.hpp).
  bool expand(std::string_view text, std::string& out, bool in_condition, LineFeed* feed) {
    if (expander_.expand(text, out, in_condition, feed)) return true;
    return expander_.over_limit() ? fail_limit() : fail(expander_.error());
  }

  // #include "f" looks in the including file's directory, then the include path;
  // #include <f> only in the include path. Other forms are macro-replaced first.
  bool include(std::string_view args, const FileContext& ctx, size_t next_line, std::string& out,
               int depth, bool& marked) {
    std::string replaced;
    if (args.empty() || (args[0] != '"' && args[0] != '<')) {
      if (!expand(args, replaced, false, nullptr)) return false;
      args = trim(replaced);
    }
    const char close = args.empty() ? '\0' : args[0] == '"' ? '"' : args[0] == '<' ? '>' : '\0';
    const size_t end = close ? args.find(close, 1) : std::string_view::npos;
    if (end == std::string_view::npos) return fail("#include expects \"FILE\" or <FILE>");
    const std::string name(args.substr(1, end - 1));
    if (name.empty()) return fail("empty file name in #include");

    std::string path, contents, reason;
    SourceIdentity identity;
    SourceRead read = SourceRead::OpenFailed;
    auto attempt = [&](const std::string& directory) {
      path = directory;
      if (!path.empty() && path.back() != '/') path += '/';
      path += name;
      read = read_source_file(path, limit_, contents, reason, &identity);
    };
    if (name[0] == '/') {
      attempt(std::string());
    } else {
      if (close == '"') attempt(ctx.directory);
      for (size_t i = 0; read == SourceRead::OpenFailed && i < options_.incpath.size(); ++i) {
        attempt(options_.incpath[i]);
      }
    }
    if (reason.empty()) reason = name + ": No such file or directory";  // no place to look
    if (read != SourceRead::Read) return fail(reason);
    if (once_.count({identity.device, identity.inode})) return true;
    // ROS 2's interface files have no include guards and include one another in diamonds
    // (a message and a message holding it both include a third): the IDL 4 mode reads each
    // file once, as if it said #pragma once.
    if (options_.idl4) once_.insert({identity.device, identity.inode});
    if (depth + 1 > kMaxIncludeDepth) {
      error_ = include_depth_message(path);
      return false;
    }

    append_line_marker(out, 1, path, '1');
    FileContext included{path, directory_of(path), true, identity, conditionals_.size()};
    if (!scan(contents, included, out, depth + 1)) return false;
    append_line_marker(out, next_line, ctx.name, '2');
    marked = true;
    return true;
  }

  // prefix, ID and version (and keylist in the IDL 4 mode) go on to the lexer, one blank between
  // the words; "once" is handled here; every other pragma is dropped.
  bool pragma(std::string_view args, const FileContext& ctx, std::string& out) {
    const std::string_view word = leading_identifier(args);
    const std::string_view rest = trim(args.substr(word.size()));
    if (word == "once") {
      if (ctx.has_identity) once_.insert({ctx.identity.device, ctx.identity.inode});
      return true;
    }
    if (word == "version") {
      std::string_view name, version;
      if (!valid_version_pragma(rest, name, version)) {
        return fail("#pragma version expects a name and MAJOR.MINOR");
      }
      out += "#pragma version ";
      out.append(name.data(), name.size());
      out += ' ';
      out.append(version.data(), version.size());
      return true;
    }
    // The IDL 4 mode keeps `#pragma keylist TYPE MEMBER...` too: the older DDS form of keys.
    if (word != "prefix" && word != "ID" && !(options_.idl4 && word == "keylist")) return true;
    // The lexer takes the character after the word with it: a blank, never the line feed.
    out += "#pragma ";
    out.append(word.data(), word.size());
    out += ' ';
    out.append(rest.data(), rest.size());
    return true;
  }

  // #line N ["FILE"], or a marker "# N "FILE" FLAGS" as C preprocessors write them: written
  // as a marker, which sets the line (and file) of the next line.
  bool line_marker(std::string_view args, const FileContext& ctx, std::string& out, bool& marked,
                   bool keep_flags) {
    std::string replaced;
    if (!keep_flags) {
      if (!expand(args, replaced, false, nullptr)) return false;
      args = trim(replaced);
    }
    size_t digits = 0;
    while (digits < args.size() && args[digits] >= '0' && args[digits] <= '9') ++digits;
    std::string_view rest = trim(args.substr(digits));
    const bool quoted = rest.empty() || (rest[0] == '"' && rest.find('"', 1) != rest.npos);
    if (digits == 0 || digits > 9 || !quoted ||
        (digits < args.size() && !pp_is_space(args[digits]))) {
      return fail("invalid line marker");
    }
    if (!keep_flags && !rest.empty()) rest = rest.substr(0, rest.find('"', 1) + 1);
    out += "# ";
    out.append(args.data(), digits);
    out += ' ';
    if (rest.empty()) {
      out += '"';
      out += ctx.name;
      out += '"';
    } else {
      out.append(rest.data(), rest.size());
    }
    out += '\n';
    marked = true;
    return true;
  }

  const PreprocessOptions& options_;
  const size_t limit_;
  std::deque<Macro> macros_;  // stable addresses: the index keys are their names
  MacroIndex index_;
  std::vector<Conditional> conditionals_;
  std::set<std::pair<dev_t, ino_t>> once_;
  MacroExpander expander_;
  const std::string* file_ = nullptr;
  size_t line_ = 0;
  std::string error_;
};

}  // namespace

bool preprocess_standard(std::string_view source, const PreprocessOptions& options,
                         std::string& out, std::string& error) {
  StandardPreprocessor pre(options);
  if (pre.run(source, out)) return true;
  error = pre.error();
  return false;
}

}  // namespace orrery
