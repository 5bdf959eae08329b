/*
 * Holds parameter values as per-channel atomic floats built from a checked table. conform turns
 * raw input into a stored value and display turns a value into text. A Param runs check on its
 * record when built and stores conformed values with relaxed atomics. ParamSet keeps its Params,
 * the live channel count and a one-time change hook in one Shared block that all copies point to.
 */
#include "core/param.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/number_format.h"

namespace kelv::core {

// std::round already sends halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
float round_half_away(float value) { return std::round(value); }

float ParamInfo::conform(float value) const {
    if (std::isnan(value)) return default_value;
    // Clamping before rounding keeps a choice or toggle in range, since check requires
    // whole-number bounds for those kinds. For example, 1.5 on a three-name choice becomes 2.
    value = std::clamp(value, min, max);
    if (kind == Kind::Choice || kind == Kind::Toggle) value = round_half_away(value);
    return value;
}

std::string ParamInfo::display(float value) const {
    if (format) return format(value);
    switch (kind) {
        case Kind::Choice: {
            if (choices.empty()) return {};
            const float r = round_half_away(value);
            std::size_t index = 0;
            // An index at or past the last name uses the last one, so 7.2 with two names shows the
            // second.
            if (r > 0.0f)  // NaN and negatives give the first name
                index = r >= static_cast<float>(choices.size() - 1) ? choices.size() - 1
                                                                     : static_cast<std::size_t>(r);
            return std::string(choices[index]);
        }
        case Kind::Toggle:
            return value >= 0.5f ? "On" : "Off";
        default: {
            // Continuous and Meter values get two decimals, so 0.5 with unit "dB" shows "0.50 dB".
            std::string text = format_fixed(value, 2);
            if (!unit.empty()) {
                text += ' ';
                text += unit;
            }
            return text;
        }
    }
}

namespace {

void check(const ParamInfo& info) {
    auto fail = [&](const char* message) {
        throw std::invalid_argument(std::string(info.id) + ": " + message);
    };
    // Written so that a NaN bound or default fails.
    if (!(info.min < info.max)) fail("min must be below max");
    if (!(info.min <= info.default_value && info.default_value <= info.max)) fail("default outside range");
    if (info.curve == Curve::Log && !(info.min > 0.0f)) fail("a log curve needs min above zero");
    if (info.kind == Kind::Choice) {
        if (info.choices.size() < 2) fail("a choice needs two or more names");
        if (info.min != 0.0f || info.max != static_cast<float>(info.choices.size() - 1))
            fail("a choice runs from 0 to its last index");
    }
    if (info.kind == Kind::Toggle && (info.min != 0.0f || info.max != 1.0f)) fail("a toggle runs from 0 to 1");
}

}  // namespace

Param::Param(const ParamInfo& info, std::uint32_t max_channels)
    : info_(info), count_(info.per_channel && max_channels > 1 ? max_channels : 1) {
    check(info);
    slots_ = std::make_unique<std::atomic<float>[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) slots_[i].store(info.default_value, std::memory_order_relaxed);
}

void Param::set(float value) {
    const float v = info_.conform(value);
    // Slots are stored one at a time with relaxed order, so a concurrent reader may see some
    // channels already changed and others not yet.
    for (std::size_t i = 0; i < count_; ++i) slots_[i].store(v, std::memory_order_relaxed);
}

void Param::set_ch(std::size_t channel, float value) {
    // slot() maps any channel past the last slot onto that slot, so a parameter with one slot
    // takes every channel's write there.
    slots_[slot(channel)].store(info_.conform(value), std::memory_order_relaxed);
}

struct ParamSet::Shared {
    std::vector<Param> params;
    std::uint32_t max_channels = 1;
    std::atomic<std::uint32_t> channels{1};
    std::atomic<Hook*> hook{nullptr};

    ~Shared() { delete hook.load(std::memory_order_acquire); }
};

ParamSet ParamSet::with_channels(std::span<const ParamInfo> table, std::uint32_t max_channels) {
    auto shared = std::make_shared<Shared>();
    shared->max_channels = max_channels == 0 ? 1 : max_channels;
    shared->params.reserve(table.size());
    // Every record is checked before ids are compared, so a record defect is
    // reported ahead of a duplicate id.
    for (const ParamInfo& info : table) shared->params.emplace_back(info, shared->max_channels);
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].id == table[i].id)
                throw std::invalid_argument("duplicate parameter id " + std::string(table[i].id));
    return ParamSet(std::move(shared));
}

std::size_t ParamSet::size() const { return shared_->params.size(); }

Param& ParamSet::at(std::size_t index) const { return shared_->params[index]; }

std::uint32_t ParamSet::channels() const { return shared_->channels.load(std::memory_order_relaxed); }

std::uint32_t ParamSet::max_channels() const { return shared_->max_channels; }

void ParamSet::set_channels(std::uint32_t count) {
    // The count is clamped into [1, max_channels]: with a maximum of 2, a request for 8 gives 2
    // and a request for 0 gives 1.
    shared_->channels.store(std::clamp<std::uint32_t>(count, 1, shared_->max_channels),
                            std::memory_order_relaxed);
}

bool ParamSet::set_hook(Hook hook) const {
    auto fresh = std::make_unique<Hook>(std::move(hook));
    Hook* expected = nullptr;
    // Only an empty slot accepts the hook. On failure, fresh frees the new copy and the first hook
    // stays. acq_rel hands the fully built Hook to the acquire load in notify.
    if (!shared_->hook.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel))
        return false;
    fresh.release();
    return true;
}

void ParamSet::notify() const {
    if (const Hook* hook = shared_->hook.load(std::memory_order_acquire); hook && *hook) (*hook)(*this);
}

}  // namespace kelv::core
