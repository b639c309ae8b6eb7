/*
 * Formats the messages and line markers of a preprocessing run: messages are returned as new
 * strings, while markers go straight into the caller's output.
 */
#include "preprocess_support.hpp"

#include <algorithm>

namespace orrery {

std::string located_message(std::string_view file, size_t line, std::string_view message) {
  std::string text(file);
  text += "(line ";
  text += std::to_string(line);
  text += "): ";
  text += message;
  return text;
}

std::string output_limit_message(std::string_view file, size_t line, size_t limit) {
  return located_message(
      file, line, "preprocessed text longer than maxoutput (" + std::to_string(limit) + " bytes)");
}

std::string include_depth_message(std::string_view path) {
  return std::string(path) + ": includes nested too deeply";
}

// For 8000 source bytes this reserves 8000 + 1000 + 64 = 9064, or max_output if that is smaller.
void start_output(std::string& out, size_t source_size, const PreprocessOptions& options) {
  // markers and macro texts add a little; never more than the bound allows
  out.reserve(std::min(source_size + source_size / 8 + 64, options.max_output));
  // Assigns rather than appends, dropping earlier content, so it has to run before any other
  // output.
  out = "# 1 \"";
  out += options.filename;
  out += "\"\n";
}

void append_line_marker(std::string& out, size_t line, std::string_view file, char flag) {
  out += "# ";
  out += std::to_string(line);
  out += " \"";
  out += file;
  out += '"';
  // The flag is the character '1' or '2', not a number.
  if (flag) {
    out += ' ';
    out += flag;
  }
  out += '\n';
}

}  // namespace orrery
