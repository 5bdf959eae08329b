/*
 * Holds every built-in block's static description in one fixed array, handing it out whole for
 * listing and searching it by name when a block is to be made.
 */
#include "blocks/block.h"

#include "blocks/blocks/gain.h"
#include "blocks/blocks/biquad.h"
#include "blocks/blocks/onepole.h"
#include "blocks/blocks/shaper.h"
#include "blocks/blocks/dynamics.h"
#include "blocks/blocks/delay.h"
#include "blocks/blocks/tremolo.h"
#include "blocks/blocks/stereo.h"
#include "blocks/blocks/velmora.h"

namespace kelv::blocks {
namespace {

constexpr const BlockInfo* CATALOGUE[] = {
    &gain::INFO,
    &biquad::INFO,
    &onepole::INFO,
    &shaper::INFO,
    &dynamics::INFO,
    &delay::INFO,
    &tremolo::INFO,
    &stereo::INFO,
    &velmora::INFO,
};

}  // namespace

std::span<const BlockInfo* const> catalogue() { return CATALOGUE; }

const BlockInfo* find(std::string_view name) {
    for (const BlockInfo* info : CATALOGUE) {
        // The first match wins, so a repeated name would hide any later entry; no match falls
        // through to null.
        if (info->name == name) return info;
    }
    return nullptr;
}

}  // namespace kelv::blocks
