/*
 * Formats doubles and floats as text from each value's exact decimal expansion. exact turns a
 * finite value into decimal digits and a power of ten using BigNumber, and round_digits cuts those
 * digits to a given count, halves to even. format_fixed, format_general and shortest_decimal build
 * their text from these two steps. format_general uses format_fixed for its positional form, and
 * shortest_decimal tests each candidate by reading it back with read_number.
 */
#include "core/number_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/number_read.h"

namespace kelv::core {
namespace {

// A finite non-negative double exactly, as the decimal integer `digits`
// times 10^exponent. Every double is m × 2^e, and for e < 0 that is
// m × 5^-e / 10^-e, so the digits come from whole-number arithmetic alone.
struct Exact {
    std::string digits;  // no leading zeros; "0" for zero
    int exponent = 0;
};

// An unsigned integer of any size, held in base-10^9 limbs so that each limb prints as exactly
// nine decimal digits.
class BigNumber {
public:
    explicit BigNumber(std::uint64_t value) {
        do {
            limbs_.push_back(static_cast<std::uint32_t>(value % BASE));
            value /= BASE;
        } while (value != 0);
    }

    // A limb is below 10^9 and factor is below 2^32, so limb × factor + carry stays under 2^63 and
    // fits in 64 bits. Any carry left over becomes new high limbs.
    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (std::uint32_t& limb : limbs_) {
            const std::uint64_t product = std::uint64_t{limb} * factor + carry;
            limb = static_cast<std::uint32_t>(product % BASE);
            carry = product / BASE;
        }
        while (carry != 0) {
            limbs_.push_back(static_cast<std::uint32_t>(carry % BASE));
            carry /= BASE;
        }
    }

    // Multiplies by base^count, as few factors below 2^32 as it takes.
    void multiply_by_power(std::uint32_t base, int count) {
        while (count > 0) {
            std::uint32_t factor = 1;
            // The test factor <= UINT32_MAX / base keeps factor × base from wrapping, so one
            // factor holds at most 2^31 or 5^13.
            for (; count > 0 && factor <= UINT32_MAX / base; --count) factor *= base;
            multiply(factor);
        }
    }

    std::string text() const {
        // The top limb prints as it is and each lower limb is padded to nine digits, so limbs {5,
        // 1} print as "1000000005".
        std::string out = std::to_string(limbs_.back());
        for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
            const std::string part = std::to_string(limbs_[i]);
            out.append(9 - part.size(), '0');
            out += part;
        }
        return out;
    }

private:
    static constexpr std::uint32_t BASE = 1'000'000'000;
    std::vector<std::uint32_t> limbs_;  // base 10^9, least significant first
};

Exact exact(double value) {
    int binary_exponent = 0;
    const double fraction = std::frexp(value, &binary_exponent);  // value = fraction × 2^e, fraction in [0.5, 1)
    // 53 bits of fraction as a whole number.
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int e = binary_exponent - 53;
    if (mantissa == 0) return {"0", 0};
    // Dropping trailing zero bits while e is negative shortens the 5^-e product. For 0.5, the
    // mantissa 2^52 with e = -53 becomes 1 with e = -1, which gives the digits "5" and exponent
    // -1.
    while ((mantissa & 1) == 0 && e < 0) {
        mantissa >>= 1;
        ++e;
    }
    BigNumber number(mantissa);
    if (e >= 0) {
        number.multiply_by_power(2, e);
        return {number.text(), 0};
    }
    number.multiply_by_power(5, -e);
    return {number.text(), e};
}

// Adds one to a string of decimal digits; "999" becomes "1000".
void increment(std::string& digits) {
    for (std::size_t i = digits.size(); i-- > 0;) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    digits.insert(digits.begin(), '1');
}

enum class Remainder { Below, Half, Above };

// Reads the dropped digits as a fraction of one unit in the last kept place and compares it with
// one half: "5" and "500" are Half, "5001" is Above, and nothing dropped is Below.
Remainder compare_to_half(std::string_view dropped) {
    if (dropped.empty() || dropped[0] < '5') return Remainder::Below;
    if (dropped[0] > '5') return Remainder::Above;
    return dropped.find_first_not_of('0', 1) == std::string_view::npos ? Remainder::Half : Remainder::Above;
}

// Keeps the first `keep` digits of `digits` (keep may exceed its length or be
// zero or negative), rounded to nearest, halves to even. The result may have
// one digit more after a carry, and is "" for a value that rounds to zero
// with nothing kept.
std::string round_digits(const std::string& digits, long keep) {
    // Keeping at least every digit needs no rounding, only zero padding, so "25" kept to 4 gives
    // "2500".
    if (keep >= static_cast<long>(digits.size())) return digits + std::string(static_cast<std::size_t>(keep) - digits.size(), '0');
    std::string kept = keep > 0 ? digits.substr(0, static_cast<std::size_t>(keep)) : std::string();
    // With a negative keep, the dropped text starts with '0', so it counts as Below and the result
    // is "". With keep 0, the result is "1" only when the digits are above half, as with "6".
    std::string dropped = keep >= 0 ? digits.substr(static_cast<std::size_t>(keep))
                                    : std::string(static_cast<std::size_t>(-keep), '0') + digits;
    const Remainder r = compare_to_half(dropped);
    const bool odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
    if (r == Remainder::Above || (r == Remainder::Half && odd)) increment(kept);
    return kept;
}

std::string non_finite(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    return value < 0 ? "-inf" : "inf";
}

}  // namespace

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    decimals = std::max(decimals, 0);
    const Exact x = exact(std::fabs(value));
    // value × 10^decimals as a whole number, rounded.
    const long whole_digits = static_cast<long>(x.digits.size()) + x.exponent;
    // For 0.125 (digits "125", exponent -3), whole_digits is 0, so two decimals keep "12". The
    // exact half rounds to even, and padding then gives "0.12".
    std::string scaled = round_digits(x.digits, whole_digits + decimals);
    if (scaled.size() < static_cast<std::size_t>(decimals) + 1)
        scaled.insert(0, static_cast<std::size_t>(decimals) + 1 - scaled.size(), '0');
    // signbit keeps the "-" for -0.0 and for negatives that round to zero, which a comparison with
    // zero would lose.
    std::string out = std::signbit(value) ? "-" : "";
    out.append(scaled, 0, scaled.size() - static_cast<std::size_t>(decimals));
    if (decimals > 0) {
        out += '.';
        out.append(scaled, scaled.size() - static_cast<std::size_t>(decimals));
    }
    return out;
}

std::string format_general(double value, int precision) {
    if (!std::isfinite(value)) return non_finite(value);
    precision = std::max(precision, 1);
    int exponent = 0;  // of the first significant digit, after rounding
    if (value != 0.0) {
        const Exact x = exact(std::fabs(value));
        const std::string rounded = round_digits(x.digits, precision);
        // The first digit's power of ten rises by one when rounding carries into a new digit. For
        // example, 9.99 at precision 2 rounds to "100", giving exponent 1 and the text "10".
        exponent = static_cast<int>(x.digits.size()) - 1 + x.exponent +
                   (rounded.size() > static_cast<std::size_t>(precision) ? 1 : 0);
        if (exponent < -4 || exponent >= precision) {
            std::string out = std::signbit(value) ? "-" : "";
            std::string digits = rounded.substr(0, static_cast<std::size_t>(precision));
            while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
            out += digits[0];
            if (digits.size() > 1) {
                out += '.';
                out.append(digits, 1);
            }
            out += exponent < 0 ? "e-" : "e+";
            const std::string e = std::to_string(std::abs(exponent));
            if (e.size() < 2) out += '0';
            return out + e;
        }
    }
    // Zero and in-range exponents take precision - 1 - exponent decimals, which leaves precision
    // significant digits. Trailing zeros and a bare point are then removed, so 0.0 gives "0".
    std::string out = format_fixed(value, precision - 1 - exponent);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

ShortestDecimal shortest_decimal(float value) {
    ShortestDecimal out;
    out.negative = std::signbit(value);
    const float magnitude = std::fabs(value);
    const Exact x = exact(magnitude);
    if (x.digits == "0") {
        out.digits = "0";
        return out;
    }
    const int top = static_cast<int>(x.digits.size()) - 1 + x.exponent;  // exponent of the first digit
    // Writes the digits as a whole number with a shifted exponent, so "15" at exponent -1 reads as
    // "15e-2". The candidate counts only when all of the text parses to exactly this float.
    auto reads_back = [magnitude](const std::string& digits, int exponent) {
        const std::string text = digits + "e" + std::to_string(exponent - static_cast<int>(digits.size()) + 1);
        float back = 0.0f;
        const auto [ptr, ec] = read_number(text.data(), text.data() + text.size(), back);
        return ec == std::errc{} && ptr == text.data() + text.size() && back == magnitude;
    };
    // A float never needs more than 9 significant digits.
    for (std::size_t count = 1; count <= 9 && count < x.digits.size(); ++count) {
        std::string below = x.digits.substr(0, count);
        std::string above = below;
        increment(above);
        const int above_exponent = above.size() > count ? top + 1 : top;
        if (above.size() > count) above.pop_back();
        const bool below_ok = reads_back(below, top);
        const bool above_ok = reads_back(above, above_exponent);
        if (!below_ok && !above_ok) continue;
        bool take_above = above_ok;
        if (below_ok && above_ok) {
            const Remainder r = compare_to_half(std::string_view(x.digits).substr(count));
            // When both candidates read back, the dropped exact digits pick the nearer one, and an
            // exact half goes to the one with an even last digit.
            take_above = r == Remainder::Above || (r == Remainder::Half && (below.back() - '0') % 2 == 1);
        }
        std::string& digits = take_above ? above : below;
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        out.digits = digits;
        out.exponent = take_above ? above_exponent : top;
        return out;
    }
    std::string digits = x.digits;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    out.digits = digits;
    out.exponent = top;
    return out;
}

}  // namespace kelv::core
