// The standard mode of the IDL preprocessor: what a C preprocessor does with object-like macros,
// for IDL files written to be read by one. Comments are removed (their line feeds stay), lines
// joined by a backslash are one line, conditionals nest, macro texts are replaced again until
// nothing changes, and of the pragmas only prefix, ID and version reach the lexer.
#pragma once

#include <string>
#include <string_view>

#include "preprocessor.hpp"

namespace orrery {

// As preprocess(), for options.standard; may throw std::bad_alloc.
bool preprocess_standard(std::string_view source, const PreprocessOptions& options,
                         std::string& out, std::string& error);

}  // namespace orrery
