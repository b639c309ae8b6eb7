// Splits source text into logical lines as C preprocessors see them: a backslash before a line
// feed joins two lines, and each comment becomes one blank (a block comment may span lines).
// String and character literals are kept whole, so "/*" inside one starts no comment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orrery {

class LogicalLines {
 public:
  explicit LogicalLines(std::string_view text) : text_(text) {}

  enum class Result { Line, End, UnterminatedComment };

  // The next logical line, without its line feed, into `line`; `first_line` is where it starts
  // and `physical_lines` how many lines of the text it spans.
  Result next(std::string& line, size_t& first_line, size_t& physical_lines);

  // Where the comment that reached the end of the text began.
  size_t comment_line() const { return comment_line_; }

 private:
  bool continuation_at(size_t pos) const;  // a backslash, then a line feed (after a CR or not)
  void skip_continuation();
  void copy_literal(std::string& line);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t comment_line_ = 0;
};

}  // namespace orrery
