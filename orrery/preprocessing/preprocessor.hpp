// The IDL preprocessor: #include with a search path, object-like #define, #ifndef/#endif for
// include guards, every other directive passed on in one normalised form, and the line markers
// the lexer reads to know file names and lines. A standard mode adds what C preprocessors do
// (nested conditionals with #if expressions, #undef, #error, <...> includes) and keeps only the
// pragmas the front-end knows. orrery.pre is its Lua face.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orrery {

// Output of one run is bounded so that a small input cannot grow into hundreds of MiB through
// macros used many times; the default is far above what real IDL produces.
constexpr size_t kDefaultMaxOutput = 64u * 1024u * 1024u;

struct PreprocessOptions {
  std::string filename;              // named by the first marker; its directory is searched first
  std::vector<std::string> incpath;  // searched after it, in order
  // Macros defined before the first line, in this order, as -D NAME=VALUE would.
  std::vector<std::pair<std::string, std::string>> defines;
  size_t max_output = kDefaultMaxOutput;  // bytes; also the bound of every file read
  bool standard = false;
  bool idl4 = false;  // with standard: `#pragma keylist` reaches the parser
};

// Preprocesses `source`. On success returns true with the text in `out`; otherwise false with
// the message in `error` (for an include found nowhere, the open error of the last candidate).
// Never throws: lack of memory is an error too.
bool preprocess(std::string_view source, const PreprocessOptions& options, std::string& out,
                std::string& error) noexcept;

}  // namespace orrery
