// Pieces both preprocessor modes share: character classes and the texts of their messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "preprocessor.hpp"

namespace orrery {

inline bool pp_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool pp_is_alnum(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline bool pp_is_ident_start(char c) {
  return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline bool pp_is_ident_char(char c) { return c == '_' || pp_is_alnum(c); }

// "FILE(line N): message", the form in which the parser names places too.
std::string located_message(std::string_view file, size_t line, std::string_view message);

// The message for a run whose output outgrew its bound.
std::string output_limit_message(std::string_view file, size_t line, size_t limit);

// The message for an include nested beyond the depth any real file set reaches.
std::string include_depth_message(std::string_view path);

// Starts the output of a run with the marker of the top file, room reserved for about the
// source's size.
void start_output(std::string& out, size_t source_size, const PreprocessOptions& options);

// Appends the line marker "# LINE "FILE" FLAG" (no flag when `flag` is 0) and its line feed:
// flag 1 opens an included file, flag 2 goes back to the including one.
void append_line_marker(std::string& out, size_t line, std::string_view file, char flag);

// A file that includes itself without a guard would otherwise recurse until the C stack ends.
constexpr int kMaxIncludeDepth = 200;

}  // namespace orrery
