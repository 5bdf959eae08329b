#include "core/number_read.h"

#include <cmath>
#include <system_error>

#include <fast_float/fast_float.h>

namespace kelv::core {
namespace {

bool starts_with_digit_or_point(const char* first, const char* last) {
    if (first != last && *first == '-') ++first;
    return first != last && ((*first >= '0' && *first <= '9') || *first == '.');
}

// Whether the significand (the text before any exponent) has a non-zero digit.
bool has_nonzero_digit(const char* first, const char* last) {
    for (; first != last && *first != 'e' && *first != 'E'; ++first)
        if (*first >= '1' && *first <= '9') return true;
    return false;
}

template <typename T>
std::from_chars_result read(const char* first, const char* last, T& value) {
    T result{};
    const auto answer = fast_float::from_chars(first, last, result);
    if (answer.ec != std::errc{}) return {answer.ptr, answer.ec};
    // fast_float rounds an overflow to infinity and an underflow to zero;
    // from_chars reports both as out of range.
    if (starts_with_digit_or_point(first, answer.ptr) &&
        (std::isinf(result) || (result == T{0} && has_nonzero_digit(first, answer.ptr))))
        return {answer.ptr, std::errc::result_out_of_range};
    value = result;
    return {answer.ptr, std::errc{}};
}

}  // namespace

std::from_chars_result read_number(const char* first, const char* last, double& value) {
    return read(first, last, value);
}

std::from_chars_result read_number(const char* first, const char* last, float& value) {
    return read(first, last, value);
}

}  // namespace kelv::core
