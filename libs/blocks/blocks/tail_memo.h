#pragma once
// The last answer of a costly const query, keyed by the floats it was asked
// with. Any thread may ask or store: a reader takes a whole entry or none (a
// sequence lock in atomics), and a store that meets another one gives way.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelv::blocks {

template <std::size_t N>
class TailMemo {
public:
    using Key = std::array<float, N>;

    std::optional<std::uint32_t> find(const Key& key) const {
        const std::uint32_t before = seq_.load(std::memory_order_acquire);
        // 0: nothing stored yet; odd: a store is under way.
        if (before == 0 || before % 2 != 0) return std::nullopt;
        // Acquire loads keep the second look at the count after them, with
        // no fence, which ThreadSanitizer cannot follow.
        bool same = true;
        for (std::size_t i = 0; i < N; ++i) {
            same &= key_[i].load(std::memory_order_acquire) == std::bit_cast<std::uint32_t>(key[i]);
        }
        const std::uint32_t answer = answer_.load(std::memory_order_acquire);
        if (!same || seq_.load(std::memory_order_relaxed) != before) return std::nullopt;
        return answer;
    }

    void store(const Key& key, std::uint32_t answer) const {
        std::uint32_t s = seq_.load(std::memory_order_relaxed);
        // Acquire on the claim keeps the writes below after it; a reader that
        // acquires any of them then also sees the claim, so the count it
        // checks last has moved and it drops what it read.
        if (s % 2 != 0 || !seq_.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) return;
        for (std::size_t i = 0; i < N; ++i) key_[i].store(std::bit_cast<std::uint32_t>(key[i]), std::memory_order_release);
        answer_.store(answer, std::memory_order_release);
        // Skips 0 when the count wraps, which means "empty".
        seq_.store(s + 2 == 0 ? 2 : s + 2, std::memory_order_release);
    }

private:
    mutable std::atomic<std::uint32_t> seq_{0};
    mutable std::array<std::atomic<std::uint32_t>, N> key_{};
    mutable std::atomic<std::uint32_t> answer_{0};
};

}  // namespace kelv::blocks
