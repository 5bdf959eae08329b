#include "blocks/block.h"

#include "blocks/blocks/velmora.h"

namespace kelv::blocks {
namespace {

constexpr const BlockInfo* CATALOGUE[] = {
    &velmora::INFO,
};

}  // namespace

std::span<const BlockInfo* const> catalogue() { return CATALOGUE; }

const BlockInfo* find(std::string_view name) {
    for (const BlockInfo* info : CATALOGUE) {
        if (info->name == name) return info;
    }
    return nullptr;
}

}  // namespace kelv::blocks
