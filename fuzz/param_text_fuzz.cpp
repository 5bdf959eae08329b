// Typed parameter text: a reading is always a finite number, and the text
// shown for any value in range reads back as that value (to its precision).

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/param_text.h"
#include "core/utf8.h"
#include "fuzz/check.h"
#include "fuzz/tables.h"
#include "velmora/velmora.h"

namespace {

using kelv::core::Kind;
using kelv::core::ParamInfo;

// The product's parameters come first, then the mixed table. The first input byte indexes this
// list modulo its size, and the seed writer lists the parameters in this same order.
std::vector<const ParamInfo*> all_params() {
    std::vector<const ParamInfo*> out;
    for (const ParamInfo& info : velmora::Velmora::PARAMS) out.push_back(&info);
    for (const ParamInfo& info : kelv::fuzz::MIXED) out.push_back(&info);
    return out;
}

void check_shown_text_reads_back(const ParamInfo& info, double read) {
    const float value = info.conform(static_cast<float>(read));
    const std::string shown = info.display(value);
    const auto back = kelv::core::parse_value(info, shown);
    KELV_REQUIRE(back.has_value());
    // Choices and toggles must read back exactly. Other kinds are shown with two decimals, so they
    // may differ by half a 0.01 step plus slack, and the relative term allows for float precision
    // on large values.
    if (info.kind == Kind::Choice || info.kind == Kind::Toggle) {
        KELV_REQUIRE(*back == static_cast<double>(value));
    } else {
        // Shown with two decimals.
        KELV_REQUIRE(std::fabs(*back - static_cast<double>(value)) <= 0.0051 + 1e-6 * std::fabs(value));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<const ParamInfo*> params = all_params();
    if (size == 0) return 0;
    // Taking data[0] modulo the list size maps every possible byte value to some parameter.
    const ParamInfo& info = *params[data[0] % params.size()];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // Whatever the chosen parameter, any text that reads as a decimal must give a finite number.
    if (const auto decimal = kelv::core::parse_decimal(text)) KELV_REQUIRE(std::isfinite(*decimal));

    const auto read = kelv::core::parse_value(info, text);
    if (!read) return 0;
    KELV_REQUIRE(std::isfinite(*read));
    // Accepted text must be valid UTF-8, and reading the same text again must give the same value.
    KELV_REQUIRE(kelv::core::valid_utf8(text));
    KELV_REQUIRE(kelv::core::parse_value(info, text) == read);
    check_shown_text_reads_back(info, *read);
    return 0;
}
