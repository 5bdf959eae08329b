/*
 * Checks the block catalogue as the compiler and runtime see it: the fixed order of its nine
 * names, exact-match lookup through find, and that each descriptor is complete and consistent with
 * itself. find must return the same pointer the catalogue holds, so lookups are compared by
 * address rather than by name.
 */
#include "blocks/block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "blocks/blocks/velmora.h"

namespace kelv::blocks {
namespace {

TEST(Catalogue, NamesInTheirFixedOrder) {
    const std::string_view want[] = {"gain",    "filter", "onepole", "shaper", "dynamics",
                                     "delay",   "tremolo", "stereo", "velmora"};
    // Checking the size first stops the loop from indexing past the end of a shorter catalogue.
    ASSERT_EQ(catalogue().size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(catalogue()[i]->name, want[i]);
}

TEST(Catalogue, FindMatchesNamesExactly) {
    EXPECT_EQ(find("velmora"), &velmora::INFO);
    ASSERT_NE(find("filter"), nullptr);
    EXPECT_EQ(find("filter")->name, "filter");
    for (const char* name : {"Velmora", " velmora", "velmora ", "velmor", "velmoraa", "", "biquad", "Filter",
                             " filter"}) {
        EXPECT_EQ(find(name), nullptr) << '"' << name << '"';
    }
    // Each name must round-trip to its own descriptor, which also shows no two descriptors share a
    // name.
    for (const BlockInfo* info : catalogue()) EXPECT_EQ(find(info->name), info) << info->name;
}

// Every descriptor must be usable by the compiler and the runtime as it stands.
TEST(Catalogue, DescriptorsAreConsistent) {
    std::set<std::string_view> blocks;
    for (const BlockInfo* info : catalogue()) {
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(blocks.insert(info->name).second) << "duplicate block " << info->name;
        EXPECT_FALSE(info->help.empty()) << info->name;
        ASSERT_NE(info->make, nullptr) << info->name;
        std::set<std::string_view> args;
        for (const ArgInfo& a : info->args) {
            const std::string where = std::string(info->name) + "." + std::string(a.name);
            EXPECT_TRUE(args.insert(a.name).second) << "duplicate " << where;
            EXPECT_FALSE(a.help.empty()) << where;
            EXPECT_LE(a.min, a.default_value) << where;
            EXPECT_LE(a.default_value, a.max) << where;
            if (!a.choices.empty()) {
                EXPECT_EQ(a.min, 0.0f) << where;
                // A choice argument with n choices spans 0 to n-1; for example, the filter type's
                // eight choices give a max of 7.
                EXPECT_EQ(a.max + 1.0f, static_cast<float>(a.choices.size())) << where;
                EXPECT_EQ(a.default_value, std::round(a.default_value)) << where;
            }
        }
        // make must build a fresh block even when called outside the runtime.
        EXPECT_NE(info->make(), nullptr) << info->name;
    }
    EXPECT_TRUE(blocks.contains("velmora"));
}

}  // namespace
}  // namespace kelv::blocks
