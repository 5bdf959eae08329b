#pragma once
// How the host's threads hand the render thread what it reads, without any
// lock on the render side:
// - Wiring (render input, connection, host callbacks, render notifications)
//   is published whole as an immutable copy. Render takes the current copy at
//   the start of a call and keeps it to the end; a replaced copy is reused only
//   once every render call that may hold it has ended.
// - Notification changes made on the render thread from inside a notification
//   are applied by render itself after its walk, into a copy it owns.
// - Ring: a bounded single-producer, single-consumer queue.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "au/sys.h"

namespace kelv::au {

struct RenderInput {
    AURenderCallback proc;
    void* ref;
};

struct Connection {
    AudioUnit source;
    UInt32 output;
};

struct Notify {
    AURenderCallback proc;
    void* ref;
    bool operator==(const Notify&) const = default;
};

// A bounded queue for one producer thread and one consumer thread; neither
// side ever waits.
template <class T, std::size_t N>
class Ring {
public:
    bool push(const T& item) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == N) return false;
        items_[head % N] = item;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    bool pop(T& item) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        item = items_[tail % N];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }
    // Producer side: whether a push would fail now.
    bool full() const { return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire) == N; }

private:
    std::array<T, N> items_{};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// What render reads of the host's wiring, as one value.
struct Wiring {
    static constexpr std::size_t max_notifies = 64;
    std::optional<Connection> connection;
    std::optional<RenderInput> input;
    std::optional<HostCallbackInfo> callbacks;
    std::array<Notify, max_notifies> notifies{};
    std::size_t notify_count = 0;

    std::span<const Notify> notify_list() const { return {notifies.data(), notify_count}; }
    // Appends; false when the list is full.
    bool add_notify(const Notify& notify);
    // Removes every equal entry, keeping the order of the others.
    void remove_notify(const Notify& notify);
};

class Handover {
public:
    static constexpr std::size_t max_deferred = 16;

    Handover();
    ~Handover();
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;

    // ---- threads other than render; they take turns ----

    // Publishes a copy of the wiring changed by `change(Wiring&)`, which says
    // with false that it changed nothing (then nothing is published).
    template <class F>
    bool change(F&& change);
    // The result of `read(const Wiring&)` on the current wiring.
    template <class F>
    auto read(F&& read) const;

    // ---- the render thread, one render call at a time ----

    // Starts a render call: the wiring it sees until leave().
    const Wiring& enter();
    void leave();
    const Wiring& current() const { return walking_->wiring; }
    // A notification change asked for during a render call: kept until
    // apply_deferred(). Refused when too many are waiting or the list would overflow.
    OSStatus defer(const Notify& notify, bool add);
    // Publishes the waiting changes; current() then shows them. When that
    // cannot be done without waiting, they wait for the next walk.
    void apply_deferred();

private:
    struct Node {
        Wiring wiring;
        Node* next = nullptr;
        std::uint64_t ticket = 0;  // render calls entered when it was replaced
    };
    struct Deferred {
        Notify notify;
        bool add;
    };
    // Clears `reading_` on every way out of a read.
    struct Reading {
        explicit Reading(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true, std::memory_order_seq_cst); }
        ~Reading() { flag_.store(false, std::memory_order_seq_cst); }
        std::atomic<bool>& flag_;
    };

    // Under control_.
    Node* fresh();
    void recycle(Node* node);
    void retire(Node* node);
    void reclaim();
    void offer_spare() noexcept;

    mutable std::mutex control_;
    // Set while a host thread reads a published copy; render then leaves the
    // copy it replaces to that side instead of reusing it.
    mutable std::atomic<bool> reading_{false};
    std::atomic<Node*> published_{nullptr};
    std::atomic<std::uint64_t> entered_{0};
    std::atomic<std::uint64_t> left_{0};
    std::atomic<Node*> spare_offer_{nullptr};  // host side puts, render takes
    Ring<Node*, 8> retired_by_render_;

    // Host side, under control_.
    Node* free_ = nullptr;
    std::size_t free_count_ = 0;
    Node* retired_ = nullptr;

    // Render side.
    Node* walking_ = nullptr;
    Node* render_spare_ = nullptr;
    std::array<Deferred, max_deferred> deferred_{};
    std::size_t deferred_count_ = 0;
};

template <class F>
bool Handover::change(F&& change) {
    std::lock_guard lock(control_);
    reclaim();
    Node* node = fresh();
    Node* current = nullptr;
    bool published = false;
    {
        const Reading reading(reading_);
        current = published_.load(std::memory_order_seq_cst);
        for (;;) {
            node->wiring = current->wiring;
            if (!change(node->wiring)) break;
            // Fails only when render published its own changes meanwhile: apply ours to that.
            if (published_.compare_exchange_strong(current, node, std::memory_order_seq_cst)) {
                published = true;
                break;
            }
        }
    }
    if (published) {
        retire(current);
    } else {
        recycle(node);
    }
    offer_spare();
    return published;
}

template <class F>
auto Handover::read(F&& read) const {
    std::lock_guard lock(control_);
    const Reading reading(reading_);
    return read(published_.load(std::memory_order_seq_cst)->wiring);
}

// Scheduled parameter values: the latest value per parameter and channel,
// taken by the next render. Any thread may put; only render takes.
class PendingValues {
public:
    static constexpr std::size_t channels = 64;
    explicit PendingValues(std::size_t params);
    void put(std::size_t index, std::uint32_t channel, float value);
    // Calls apply(index, channel, value) for every value put since the last
    // take; returns whether there was any.
    template <class Apply>
    bool take(Apply&& apply);

private:
    static constexpr std::uint64_t FULL = std::uint64_t{1} << 32;
    std::size_t size_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;  // FULL | the value's bits, or 0
    std::atomic<bool> any_{false};
};

template <class Apply>
bool PendingValues::take(Apply&& apply) {
    if (!any_.exchange(false, std::memory_order_acq_rel)) return false;
    bool found = false;
    for (std::size_t i = 0; i < size_; ++i) {
        if (slots_[i].load(std::memory_order_relaxed) == 0) continue;
        const std::uint64_t slot = slots_[i].exchange(0, std::memory_order_acquire);
        if ((slot & FULL) == 0) continue;
        apply(i / channels, static_cast<std::uint32_t>(i % channels), std::bit_cast<float>(static_cast<std::uint32_t>(slot)));
        found = true;
    }
    return found;
}

}  // namespace kelv::au
