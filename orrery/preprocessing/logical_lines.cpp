/*
 * Cuts a text into logical lines in one forward pass, with the position and line counter kept
 * between calls. Each next() call resumes where the last stopped and dispatches on the current
 * character: line feed, continuation, comment, literal or plain run. Callers repeat it until it
 * returns something other than Line.
 */
#include "logical_lines.hpp"

namespace orrery {

bool LogicalLines::continuation_at(size_t pos) const {
  if (pos >= text_.size() || text_[pos] != '\\') return false;
  if (pos + 1 < text_.size() && text_[pos + 1] == '\n') return true;
  return pos + 2 < text_.size() && text_[pos + 1] == '\r' && text_[pos + 2] == '\n';
}

void LogicalLines::skip_continuation() {
  // Call only where continuation_at(pos_) holds: the length is 2 for backslash-LF and 3 for
  // backslash-CR-LF.
  pos_ += text_[pos_ + 1] == '\n' ? 2 : 3;
  ++line_;
}

// A literal runs to its closing quote; one left open ends with its line.
void LogicalLines::copy_literal(std::string& line) {
  const char quote = text_[pos_];
  line += quote;
  ++pos_;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // The line feed stays unread, so next() ends the line and counts it.
    if (c == '\n') return;
    if (continuation_at(pos_)) {
      skip_continuation();
      continue;
    }
    line += c;
    ++pos_;
    if (c == quote) return;
    // An escaped character is copied with its backslash, so \" does not close the literal.
    if (c == '\\' && pos_ < text_.size() && text_[pos_] != '\n') line += text_[pos_++];
  }
}

LogicalLines::Result LogicalLines::next(std::string& line, size_t& first_line,
                                        size_t& physical_lines) {
  if (pos_ >= text_.size()) return Result::End;
  line.clear();
  first_line = line_;
  const size_t size = text_.size();
  while (pos_ < size) {
    const char c = text_[pos_];
    const char after = pos_ + 1 < size ? text_[pos_ + 1] : '\0';
    if (c == '\n') {
      ++pos_;
      ++line_;
      // line_ is already past the line feed: a start at 3 with one continuation leaves line_ at 5,
      // giving 2.
      physical_lines = line_ - first_line;
      return Result::Line;
    }
    if (c == '\\' && continuation_at(pos_)) {
      skip_continuation();
    } else if (c == '/' && after == '*') {
      comment_line_ = line_;
      pos_ += 2;
      for (;;) {
        if (pos_ + 1 >= size) return Result::UnterminatedComment;
        if (text_[pos_] == '*' && text_[pos_ + 1] == '/') break;
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      pos_ += 2;
      line += ' ';
    } else if (c == '/' && after == '/') {
      while (pos_ < size && text_[pos_] != '\n') {
        if (continuation_at(pos_)) {
          skip_continuation();
        } else {
          ++pos_;
        }
      }
      line += ' ';
    } else if (c == '"' || c == '\'') {
      copy_literal(line);
    } else {
      // Plain text up to the next character that needs a look.
      const size_t start = pos_;
      while (pos_ < size) {
        const char d = text_[pos_];
        if (d == '\n' || d == '\\' || d == '/' || d == '"' || d == '\'') break;
        ++pos_;
      }
      // Without this step a backslash or slash that starts nothing would loop forever.
      if (pos_ == start) {
        line += c;  // a lone backslash or slash
        ++pos_;
      } else {
        line.append(text_.data() + start, pos_ - start);
      }
    }
  }
  physical_lines = line_ - first_line + 1;  // the last line had no line feed
  return Result::Line;
}

}  // namespace orrery
