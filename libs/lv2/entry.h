/*
 * Generates, for a plug-in type P and its Config C, the callbacks an LV2 host calls: instantiate()
 * forwards to Instance::create with make_plugin<P> as the factory, and descriptor() fills one
 * LV2_Descriptor per variant whose remaining callbacks are Instance's static functions.
 */
#pragma once
// Binds a plug-in type and its Config to LV2_Descriptor records; the export
// unit returns them from lv2_descriptor().

#include <cstddef>
#include <memory>

#include <lv2/core/lv2.h>

#include "lv2/config.h"
#include "lv2/instance.h"

namespace kelv::lv2 {

template <class P>
std::unique_ptr<core::Plugin> make_plugin() {
    return std::make_unique<P>();
}

template <class P, const Config& C>
LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sample_rate, const char* /*bundle_path*/,
                       const LV2_Feature* const* features) noexcept {
    return Instance::create(C, descriptor, sample_rate, features, &make_plugin<P>);
}

// variant must be a valid index into C.variants; C is a reference template argument, so it needs
// static storage.
template <class P, const Config& C>
constexpr LV2_Descriptor descriptor(std::size_t variant) {
    return LV2_Descriptor{
        .URI = C.variants[variant].uri,
        .instantiate = &instantiate<P, C>,
        .connect_port = &Instance::connect_port,
        .activate = &Instance::activate,
        .run = &Instance::run,
        .deactivate = &Instance::deactivate,
        .cleanup = &Instance::cleanup,
        .extension_data = &Instance::extension_data,
    };
}

}  // namespace kelv::lv2
