#pragma once
// The parameter model: a static table of ParamInfo records becomes a shared
// ParamSet whose values are 32-bit words read and written without locks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::core {

enum class Kind : std::uint8_t { Continuous = 0, Choice = 1, Toggle = 2, Meter = 3 };
enum class Curve : std::uint8_t { Linear = 0, Log = 1 };

struct ParamInfo {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view unit;
    std::string_view group;
    std::span<const std::string_view> choices;
    std::string (*format)(float value) = nullptr;  // overrides every other display rule
    float min = 0.0f;
    float max = 1.0f;
    float default_value = 0.0f;
    Kind kind = Kind::Continuous;
    Curve curve = Curve::Linear;
    bool per_channel = false;

    // Text for a value: the format function, a choice name, On/Off, or "%.2f unit".
    std::string display(float value) const;
    // NaN to default, clamp, and whole numbers for choices and toggles.
    float conform(float value) const;
};

// Rounds to the nearest whole number, halves away from zero.
float round_half_away(float value);

class Param {
public:
    // Checks the record; throws std::invalid_argument with "{id}: ..." on a table defect.
    Param(const ParamInfo& info, std::uint32_t max_channels);

    const ParamInfo& info() const { return info_; }
    std::size_t slot_count() const { return count_; }

    float get() const { return load(0); }
    float get_ch(std::size_t channel) const { return load(slot(channel)); }
    void set(float value);
    void set_ch(std::size_t channel, float value);
    // Stores without conforming; for meters written by the runtime.
    void store_raw(std::size_t channel, float value) { slots_[slot(channel)].store(value, std::memory_order_relaxed); }

private:
    std::size_t slot(std::size_t channel) const { return channel < count_ ? channel : count_ - 1; }
    float load(std::size_t i) const { return slots_[i].load(std::memory_order_relaxed); }

    ParamInfo info_;
    std::size_t count_;
    std::unique_ptr<std::atomic<float>[]> slots_;
};

class ParamSet {
public:
    using Hook = std::function<void(const ParamSet&)>;

    // One Param per entry; throws std::invalid_argument on a table defect
    // ("duplicate parameter id {id}" or a Param check).
    static ParamSet with_channels(std::span<const ParamInfo> table, std::uint32_t max_channels);

    std::size_t size() const;
    Param& at(std::size_t index) const;
    std::uint32_t channels() const;
    std::uint32_t max_channels() const;
    void set_channels(std::uint32_t count);
    // Installs the change hook; only the first installation takes effect.
    bool set_hook(Hook hook) const;
    void notify() const;

    bool same_set(const ParamSet& other) const { return shared_ == other.shared_; }
    long use_count() const { return shared_.use_count(); }

private:
    struct Shared;
    explicit ParamSet(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelv::core
