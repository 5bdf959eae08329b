// Binds the Velmora plug-in type to the LV2 layer and exports lv2_descriptor.

#include <array>
#include <cstdint>

#include <lv2/core/lv2.h>

#include "lv2/entry.h"
#include "velmora/lv2/lv2_config.h"
#include "velmora/velmora.h"

namespace {

constexpr std::array<LV2_Descriptor, 2> DESCRIPTORS{
    kelv::lv2::descriptor<velmora::Velmora, velmora::lv2::CONFIG>(0),
    kelv::lv2::descriptor<velmora::Velmora, velmora::lv2::CONFIG>(1),
};
static_assert(std::size(velmora::lv2::VARIANTS) == DESCRIPTORS.size());

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index < DESCRIPTORS.size() ? &DESCRIPTORS[index] : nullptr;
}
