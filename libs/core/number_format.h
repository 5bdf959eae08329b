#pragma once
// Writing numbers as text that is the same in every locale and on every
// standard library: printf's "%.*f" and "%.*g" as the "C" locale gives them,
// and the shortest digits that read back as the same float.

#include <string>

namespace kelv::core {

// As printf("%.*f", decimals, value) in the "C" locale: correctly rounded,
// exact halves to even, "-" kept for negative values that round to zero;
// "nan", "-nan", "inf", "-inf" for the others.
std::string format_fixed(double value, int decimals);

// As printf("%.*g", precision, value) in the "C" locale (precision 0 counts
// as 1): `precision` significant digits, trailing zeros dropped, exponent
// form "1e+06" when the exponent is below -4 or not below the precision.
std::string format_general(double value, int precision = 6);

// A finite float as d.ddd × 10^exponent with the fewest digits that read
// back as the same float, the closest such when several do (halves to an
// even last digit): what std::to_chars(scientific) without precision gives.
// Zero gives the digits "0" and exponent 0.
struct ShortestDecimal {
    bool negative = false;
    std::string digits;  // no point; the first is not '0' unless the value is zero
    int exponent = 0;
};
ShortestDecimal shortest_decimal(float value);

}  // namespace kelv::core
