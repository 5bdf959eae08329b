/*
 * Supplies the parameter table, a scaling plug-in and a URID map for the LV2 tests. ScalePlugin
 * copies the static record pointer when it is constructed, so a test sets it before instantiate.
 * Each prepare and process then writes what it saw into that Record. UridMap hands out numbers
 * from 1 in the order URIs are first asked for.
 */
#pragma once
// A small plug-in for the layer's tests: scales by "level", honours
// "bypass", writes its peak to a meter, reports a fixed latency, and records
// the longest block it was handed and the frames it was prepared for.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <lv2/urid/urid.h>

#include "core/param.h"
#include "core/plugin.h"

namespace kelv::lv2::test {

inline constexpr std::string_view CHOICES[] = {"soft", "hard"};

// Built in a lambda so the table stays constexpr; this order fixes the Index enum and the control
// port order.
inline constexpr std::array<core::ParamInfo, 4> TABLE = [] {
    std::array<core::ParamInfo, 4> t{};
    t[0].id = "level";
    t[0].name = "Level";
    t[0].unit = "x";
    t[0].min = 0.0f;
    t[0].max = 4.0f;
    t[0].default_value = 1.0f;
    t[1].id = "mode";
    t[1].name = "Mode";
    t[1].choices = CHOICES;
    // A max of 1 spans the two choices, indices 0 and 1.
    t[1].max = 1.0f;
    t[1].kind = core::Kind::Choice;
    t[2].id = "bypass";
    t[2].name = "Bypass";
    t[2].kind = core::Kind::Toggle;
    t[3].id = "peak";
    t[3].name = "Peak";
    t[3].max = 16.0f;
    t[3].kind = core::Kind::Meter;
    return t;
}();
// Must stay in TABLE order; tests index both params and Host::controls with these.
enum Index : std::size_t { LEVEL, MODE, BYPASS, PEAK };

struct Record {
    std::size_t prepared_frames = 0;
    std::size_t longest_block = 0;
};

class ScalePlugin final : public core::Plugin {
public:
    static inline Record* record = nullptr;  // where the next instance reports

    // Copies the static now, so a later change to record does not touch this instance.
    ScalePlugin() : params_(core::ParamSet::with_channels(TABLE, 8)), record_(record) {}

    core::Layout layout() const override { return {}; }
    core::ParamSet params() const override { return params_; }
    void prepare(const core::PrepareSettings& settings) override {
        if (record_ != nullptr) record_->prepared_frames = settings.max_frames;
    }
    void process(std::span<const std::span<float>> buffers, const core::ProcessContext&) override {
        // A bypass of 0.5 or more passes the input at unity gain; below that, level scales it.
        const float level = params_.at(BYPASS).get() >= 0.5f ? 1.0f : params_.at(LEVEL).get();
        float peak = 0.0f;
        for (std::span<float> channel : buffers) {
            if (record_ != nullptr) record_->longest_block = std::max(record_->longest_block, channel.size());
            for (float& x : channel) {
                x *= level;
                peak = std::max(peak, std::fabs(x));
            }
        }
        // Stores the peak over all channels in the meter: level 2 on an input of 1 gives 2.
        params_.at(PEAK).store_raw(0, peak);
    }
    std::uint32_t latency_samples() const override { return 7; }
    std::uint32_t tail_samples() const override { return 0; }

private:
    core::ParamSet params_;
    Record* record_;
};

// A host's URID map.
class UridMap {
public:
    UridMap() : map_{this, &UridMap::map} {}
    const LV2_URID_Map* feature_data() const { return &map_; }

private:
    // try_emplace keeps an existing id, so a URI maps to the same number on every call. A new URI
    // gets size+1, so ids start at 1 and 0 is never handed out.
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri) {
        auto* self = static_cast<UridMap*>(handle);
        auto [it, added] = self->ids_.try_emplace(uri, static_cast<LV2_URID>(self->ids_.size() + 1));
        return it->second;
    }
    std::unordered_map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_;
};

}  // namespace kelv::lv2::test
