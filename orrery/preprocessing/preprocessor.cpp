#include "preprocessor.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>

#include "preprocess_support.hpp"
#include "source_file.hpp"
#include "standard_preprocessor.hpp"

namespace orrery {
namespace {

constexpr auto is_space = pp_is_space;
constexpr auto is_alnum = pp_is_alnum;

// The directive at the start of a line: blanks, "#", blanks, a word of letters and digits,
// blanks, a first argument, blanks, a second argument. Blanks include the line feed, so a
// directive with fewer than two arguments swallows the end of its line (unless a comment
// ends its arguments: the comment and the line feed then stay).
struct Directive {
  std::string_view name, arg1, arg2;
  size_t end = 0;  // length of the matched part
};

bool match_directive(std::string_view line, Directive& d) {
  const char* p = line.data();
  const char* const end = p + line.size();
  auto skip_space = [&] {
    while (p != end && is_space(*p)) ++p;
  };
  auto take = [&](bool (*keep)(char)) {
    const char* start = p;
    while (p != end && keep(*p)) ++p;
    return std::string_view(start, static_cast<size_t>(p - start));
  };
  skip_space();
  if (p == end || *p != '#') return false;
  ++p;
  skip_space();
  d.name = take(is_alnum);
  if (d.name.empty()) return false;
  // A comment never starts an argument: the arguments end where it begins and it stays in the
  // rest of the line for the lexer to skip. Taken as an argument, its opener would vanish with
  // the directive and turn the rest of the comment into IDL text (as in "#endif /* GUARD */").
  auto take_argument = [&] {
    if (end - p >= 2 && p[0] == '/' && (p[1] == '*' || p[1] == '/')) return std::string_view();
    return take([](char c) { return !is_space(c); });
  };
  skip_space();
  d.arg1 = take_argument();
  skip_space();
  d.arg2 = take_argument();
  d.end = static_cast<size_t>(p - line.data());
  return true;
}

class Preprocessor {
 public:
  explicit Preprocessor(const PreprocessOptions& options) : options_(options) {
    const size_t slash = options.filename.rfind('/');
    if (slash != std::string::npos) homedir_ = options.filename.substr(0, slash + 1);
  }

  bool run(std::string_view source, std::string& out) {
    for (const auto& [name, text] : options_.defines) define(name, text);
    start_output(out, source.size(), options_);
    return scan(source, options_.filename, out, 0);
  }

  const std::string& error() const { return error_; }

 private:
  struct Macro {
    std::string name, text;
    size_t last_trailer = 0;  // where its last match in the current line ended
    uint32_t line_stamp = 0;  // which line last_trailer belongs to
  };

  // Appends the preprocessed `text` to `out`.
  bool scan(std::string_view text, const std::string& name, std::string& out, int depth) {
    std::string line_buffer;
    std::string last_line;
    size_t line_number = 1;
    for (size_t start = 0; start <= text.size(); ++line_number) {
      // Every line keeps its line feed; the text gets one more, so its last line has one too.
      const size_t eol = text.find('\n', start);
      std::string_view line;
      if (eol == std::string_view::npos) {
        last_line.assign(text.data() + start, text.size() - start);
        last_line += '\n';
        line = last_line;
        start = text.size() + 1;
      } else {
        line = text.substr(start, eol + 1 - start);
        start = eol + 1;
      }

      Directive d;
      if (match_directive(line, d)) {
        line_buffer.clear();
        if (!run_directive(d, name, line_number, line_buffer, depth)) return false;
        line_buffer.append(line.data() + d.end, line.size() - d.end);
        // A directive that swallowed its line feed still leaves its line, so the lexer counts
        // the lines after it right (an include's closing marker already ends with one).
        if (line_buffer.empty() || line_buffer.back() != '\n') line_buffer += '\n';
        line = line_buffer;
      }
      // A skipped line stays, empty, for the same reason (and counts toward the output bound).
      if (!replace_macros(processing_ ? line : std::string_view("\n", 1), out)) {
        error_ = output_limit_message(name, line_number, options_.max_output);
        return false;
      }
    }
    return true;
  }

  bool run_directive(const Directive& d, const std::string& file, size_t line_number,
                     std::string& result, int depth) {
    if (d.name == "endif") {
      processing_ = true;
      return true;
    }
    if (!processing_) return true;
    if (d.name == "define") {
      define(d.arg1, d.arg2);
      return true;
    }
    if (d.name == "include") return include(d.arg1, file, line_number, result, depth);
    if (d.name == "ifndef") {
      if (is_defined(d.arg1)) processing_ = false;
      return true;
    }
    result += '#';
    result.append(d.name.data(), d.name.size());
    result += ' ';
    result.append(d.arg1.data(), d.arg1.size());
    result += ' ';
    result.append(d.arg2.data(), d.arg2.size());
    return true;
  }

  void define(std::string_view name, std::string_view text) {
    const uint32_t node = find_name(name);
    if (node != kNoNode && node_macro_[node] != kNoMacro) {
      macros_[node_macro_[node]].text.assign(text.data(), text.size());
      return;
    }
    macros_.push_back(Macro{std::string(name), std::string(text)});
    add_name(macros_.size() - 1);
  }

  bool is_defined(std::string_view name) const {
    const uint32_t node = find_name(name);
    return node != kNoNode && node_macro_[node] != kNoMacro;
  }

  // The end of the token at `at` (before `end`): a run of letters and digits, or one byte.
  static size_t token_end(const char* s, size_t at, size_t end) {
    if (!is_alnum(s[at])) return at + 1;
    while (at < end && is_alnum(s[at])) ++at;
    return at;
  }

  // Files the macro's name in the tree of names. The edges' tokens view the name itself, which
  // lives as long as the run (the deque never moves its elements) and never changes.
  void add_name(size_t index) {
    const std::string& name = macros_[index].name;
    uint32_t node = 0;
    for (size_t at = 0; at < name.size();) {
      const size_t end = token_end(name.data(), at, name.size());
      const auto child = static_cast<uint32_t>(node_macro_.size());
      const auto placed =
          edges_.try_emplace(NameEdge{node, std::string_view(name.data() + at, end - at)}, child);
      if (placed.second) node_macro_.push_back(kNoMacro);
      node = placed.first->second;
      at = end;
    }
    node_macro_[node] = index;
    // An empty name ends at the root, where no search arrives: it only counts as defined.
    if (!name.empty()) starts_name_[static_cast<uint8_t>(name[0])] = true;
  }

  // The node where the path of the name's tokens ends, or kNoNode when the tree lacks it.
  uint32_t find_name(std::string_view name) const {
    uint32_t node = 0;
    for (size_t at = 0; at < name.size();) {
      const size_t end = token_end(name.data(), at, name.size());
      const auto found = edges_.find(NameEdge{node, name.substr(at, end - at)});
      if (found == edges_.end()) return kNoNode;
      node = found->second;
      at = end;
    }
    return node;
  }

  // The earliest defined macro whose name stands at p of the line with a separator after it
  // and that did not end just before p; returns its index (or kNoMacro) and the name's length.
  size_t macro_at(const char* s, size_t n, size_t p, size_t& length) const {
    size_t best = kNoMacro;
    uint32_t node = 0;
    for (size_t at = p; at < n;) {
      const size_t end = token_end(s, at, n);
      const auto found = edges_.find(NameEdge{node, std::string_view(s + at, end - at)});
      if (found == edges_.end()) break;
      node = found->second;
      at = end;
      const size_t index = node_macro_[node];
      if (index >= best || at >= n || is_alnum(s[at])) continue;
      const Macro& m = macros_[index];
      if (m.line_stamp == line_stamp_ && m.last_trailer == p - 1) continue;
      best = index;
      length = at - p;
    }
    return best;
  }

  // The file is looked for in the top file's directory, then in each include path entry; the
  // first name that opens is taken. The marker after its text names the including file, so
  // lines there are reported against it.
  bool include(std::string_view arg, const std::string& including, size_t line_number,
               std::string& result, int depth) {
    const std::string_view name = arg.size() >= 2 ? arg.substr(1, arg.size() - 2) : "";
    std::string path = homedir_;
    path.append(name.data(), name.size());
    std::string contents;
    SourceRead read = read_source_file(path, options_.max_output, contents, error_);
    for (size_t i = 0; read == SourceRead::OpenFailed && i < options_.incpath.size(); ++i) {
      path = options_.incpath[i];
      path += '/';
      path.append(name.data(), name.size());
      read = read_source_file(path, options_.max_output, contents, error_);
    }
    if (read != SourceRead::Read) return false;
    if (depth + 1 > kMaxIncludeDepth) {
      error_ = include_depth_message(path);
      return false;
    }

    append_line_marker(result, 1, path, '1');
    if (!scan(contents, path, result, depth + 1)) return false;
    append_line_marker(result, line_number + 1, including, '2');
    return true;
  }

  // Every occurrence of a macro name with a separator (not a letter or digit) on both sides
  // becomes the macro's text; the separators stay. Occurrences of one macro do not share a
  // separator, and a name at the very start of the line is never replaced. Macros apply in the
  // order they were defined; a replacement text is not searched again in the same pass. Each
  // position costs one walk down the tree of names, however many macros there are. Returns
  // false as soon as `out` outgrows the output bound.
  bool replace_macros(std::string_view line, std::string& out) {
    const size_t limit = options_.max_output;
    if (macros_.empty()) {
      out.append(line.data(), line.size());
      return out.size() <= limit;
    }
    ++line_stamp_;
    const char* s = line.data();
    const size_t n = line.size();
    size_t copied = 0;
    for (size_t p = 1; p < n; ++p) {
      if (is_alnum(s[p - 1]) || !starts_name_[static_cast<uint8_t>(s[p])]) continue;
      size_t len = 0;
      const size_t index = macro_at(s, n, p, len);
      if (index == kNoMacro) continue;
      Macro& m = macros_[index];
      out.append(s + copied, p - copied);
      out += m.text;
      if (out.size() > limit) return false;
      copied = p + len;
      m.line_stamp = line_stamp_;
      m.last_trailer = p + len;
      p += len - 1;
    }
    out.append(s + copied, n - copied);
    return out.size() <= limit;
  }

  const PreprocessOptions& options_;
  std::string homedir_;
  bool processing_ = true;
  static constexpr size_t kNoMacro = SIZE_MAX;
  static constexpr uint32_t kNoNode = UINT32_MAX;
  // The tree of macro names: a name is the path of its tokens from the root, node 0. One table
  // holds every edge, keyed by the node it leaves and its token.
  struct NameEdge {
    uint32_t from;
    std::string_view token;
    bool operator==(const NameEdge& other) const {
      return from == other.from && token == other.token;
    }
  };
  struct NameEdgeHash {
    size_t operator()(const NameEdge& edge) const {
      return std::hash<std::string_view>()(edge.token) ^ (size_t(edge.from) * 0x9e3779b97f4a7c15u);
    }
  };

  std::deque<Macro> macros_;
  std::unordered_map<NameEdge, uint32_t, NameEdgeHash> edges_;
  std::vector<size_t> node_macro_{kNoMacro};  // per node: the macro whose name ends there
  bool starts_name_[256] = {};
  uint32_t line_stamp_ = 0;
  std::string error_;
};

}  // namespace

bool preprocess(std::string_view source, const PreprocessOptions& options, std::string& out,
                std::string& error) noexcept {
  try {
    if (options.standard) {
      if (preprocess_standard(source, options, out, error)) return true;
    } else {
      Preprocessor pre(options);
      if (pre.run(source, out)) return true;
      error = pre.error();
    }
  } catch (const std::bad_alloc&) {
    // The partial output is what used the memory up: free it to make room for the message.
    std::string().swap(out);
    std::string().swap(error);
    try {
      error = "not enough memory";
    } catch (const std::bad_alloc&) {
    }
  }
  out.clear();
  return false;
}

}  // namespace orrery
