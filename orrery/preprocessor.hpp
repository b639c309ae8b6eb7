// The IDL preprocessor: #include with a search path, object-like #define, #ifndef/#endif for
// include guards, every other directive passed on in one normalised form, and the line markers
// the lexer reads to know file names and lines. orrery.pre is its Lua face.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orrery {

struct PreprocessOptions {
  std::string filename;              // named by the first marker; its directory is searched first
  std::vector<std::string> incpath;  // searched after it, in order
};

// Preprocesses `source`. On success returns true with the text in `out`; otherwise false with
// the message in `error` (for an include found nowhere, the open error of the last candidate).
// Never throws: lack of memory is an error too.
bool preprocess(std::string_view source, const PreprocessOptions& options, std::string& out,
                std::string& error) noexcept;

}  // namespace orrery
