// The integer expressions of #if and #elif, evaluated as C preprocessors do: in 64 bits,
// unsigned when either operand is, with the usual operators and precedence, `defined NAME` and
// `defined(NAME)`, and every other identifier (left after macro replacement) reading as 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orrery {

using IsDefined = std::function<bool(std::string_view name)>;

// Evaluates `expression` (already macro-replaced). Returns true with `value` set to whether it
// is non-zero, or false with `error` describing what is wrong with it.
bool evaluate_condition(std::string_view expression, const IsDefined& is_defined, bool& value,
                        std::string& error);

}  // namespace orrery
