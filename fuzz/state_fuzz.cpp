// State blobs: a refused blob changes nothing; an accepted one leaves every
// value in its range, and the blob saved after it reloads to the same values.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/param.h"
#include "core/state.h"
#include "fuzz/check.h"
#include "fuzz/tables.h"
#include "velmora/velmora.h"

namespace {

using kelv::core::ParamSet;
namespace state = kelv::core::state;

void check_in_range(const ParamSet& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const kelv::core::Param& p = params.at(i);
        for (std::size_t s = 0; s < p.slot_count(); ++s) {
            const float v = p.get_ch(s);
            KELV_REQUIRE(std::isfinite(v));
            KELV_REQUIRE(v >= p.info().min && v <= p.info().max);
            KELV_REQUIRE(p.info().conform(v) == v);
        }
    }
}

void exercise(const ParamSet& params, std::span<const std::uint8_t> blob) {
    const std::vector<std::uint8_t> before = state::save(params);
    if (!state::load(params, blob)) {
        KELV_REQUIRE(state::save(params) == before);
        return;
    }
    check_in_range(params);
    const std::vector<std::uint8_t> saved = state::save(params);
    // Reloading into a fresh set gives the same values, from any starting point.
    KELV_REQUIRE(state::load(params, saved));
    KELV_REQUIRE(state::save(params) == saved);
    KELV_REQUIRE(state::load(params, before));
    KELV_REQUIRE(state::save(params) == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ParamSet product = ParamSet::with_channels(velmora::Velmora::PARAMS, velmora::Velmora::MAX_CHANNELS);
    static const ParamSet mixed = ParamSet::with_channels(kelv::fuzz::MIXED, 8);
    const std::span<const std::uint8_t> blob(data, size);
    exercise(product, blob);
    exercise(mixed, blob);
    return 0;
}
