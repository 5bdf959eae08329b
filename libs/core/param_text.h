#pragma once
// Reading a parameter value typed as text: choice names, On/Off words, or a
// number with an optional unit after it. Both plug-in formats read typed text
// this way; each converts the result to its own value type.

#include <optional>
#include <string>
#include <string_view>

#include "core/param.h"
#include "core/utf8.h"

namespace kelv::core {

// A plain decimal number: sign, digits, fraction, exponent. No infinities,
// no NaN, nothing left over. Beyond the double range there is no reading;
// below it the number reads as zero of its sign.
std::optional<double> parse_decimal(std::string_view text);

// The value `text` names for the parameter, not limited to its range and not
// rounded; nothing when the text does not read (or is not valid UTF-8).
// White space (Unicode) at both ends is ignored. Choices match their names
// with ASCII letters in any case, else read as a number; toggles take
// 0/off/false and 1/on/true; other parameters read the first word with any
// trailing letters and "%" removed as a number. The unit word is those
// letters, or else a second word made only of letters and "%". A parameter
// with a unit takes no other word than that unit (ASCII case ignored) or,
// for units such as Hz and s, the unit with a metric prefix, which scales
// the number: "1.5 kHz" is 1500 for a parameter in Hz. A parameter without
// a unit ignores the unit word.
std::optional<double> parse_value(const ParamInfo& info, std::string_view text);

// When parse_value refuses `text` only for its unit word, the reason, naming
// the word and the units the parameter takes; nothing otherwise.
std::optional<std::string> unit_word_refusal(const ParamInfo& info, std::string_view text);

}  // namespace kelv::core
