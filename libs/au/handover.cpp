#include "au/handover.h"

#include <algorithm>
#include <new>
#include <utility>

namespace kelv::au {

bool Wiring::add_notify(const Notify& notify) {
    if (notify_count == max_notifies) return false;
    notifies[notify_count++] = notify;
    return true;
}

void Wiring::remove_notify(const Notify& notify) {
    const auto end = std::remove(notifies.begin(), notifies.begin() + static_cast<std::ptrdiff_t>(notify_count), notify);
    notify_count = static_cast<std::size_t>(end - notifies.begin());
}

Handover::Handover() {
    auto first = std::make_unique<Node>();
    auto spare = std::make_unique<Node>();
    published_.store(first.release(), std::memory_order_release);
    spare_offer_.store(spare.release(), std::memory_order_release);
}

Handover::~Handover() {
    delete published_.load(std::memory_order_acquire);
    delete spare_offer_.load(std::memory_order_acquire);
    delete render_spare_;
    Node* node = nullptr;
    while (retired_by_render_.pop(node)) delete node;
    for (Node* list : {free_, retired_}) {
        while (list != nullptr) delete std::exchange(list, list->next);
    }
}

Handover::Node* Handover::fresh() {
    if (free_ == nullptr) return new Node;
    --free_count_;
    return std::exchange(free_, free_->next);
}

void Handover::recycle(Node* node) {
    if (free_count_ >= 4) {
        delete node;
        return;
    }
    node->next = free_;
    free_ = node;
    ++free_count_;
}

void Handover::retire(Node* node) {
    // Every render call entered so far may hold it; it is free once that many have left.
    node->ticket = entered_.load(std::memory_order_seq_cst);
    node->next = retired_;
    retired_ = node;
}

void Handover::reclaim() {
    Node* node = nullptr;
    while (retired_by_render_.pop(node)) recycle(node);  // render is done with these
    const std::uint64_t left = left_.load(std::memory_order_acquire);
    for (Node** link = &retired_; *link != nullptr;) {
        Node* retired = *link;
        if (left >= retired->ticket) {
            *link = retired->next;
            recycle(retired);
        } else {
            link = &retired->next;
        }
    }
}

void Handover::offer_spare() noexcept {
    if (spare_offer_.load(std::memory_order_acquire) != nullptr) return;
    try {
        spare_offer_.store(fresh(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        // Render then keeps its notification changes waiting until a later call offers one.
    }
}

const Wiring& Handover::enter() {
    entered_.fetch_add(1, std::memory_order_seq_cst);
    walking_ = published_.load(std::memory_order_seq_cst);
    return walking_->wiring;
}

void Handover::leave() {
    walking_ = nullptr;
    left_.fetch_add(1, std::memory_order_release);
}

OSStatus Handover::defer(const Notify& notify, bool add) {
    if (!add) {
        // A removal takes away every entry of the procedure, so what was
        // deferred for it before no longer matters: a procedure that adds and
        // removes a partner on each render keeps the queue at one entry.
        const auto end = std::remove_if(deferred_.begin(), deferred_.begin() + static_cast<std::ptrdiff_t>(deferred_count_),
                                        [&](const Deferred& d) { return d.notify == notify; });
        deferred_count_ = static_cast<std::size_t>(end - deferred_.begin());
    }
    if (deferred_count_ == max_deferred) return kAudioUnitErr_CannotDoInCurrentContext;
    if (add) {
        std::size_t adds = 0;
        for (std::size_t i = 0; i < deferred_count_; ++i) adds += deferred_[i].add ? 1 : 0;
        if (walking_->wiring.notify_count + adds + 1 > Wiring::max_notifies) {
            return kAudioUnitErr_CannotDoInCurrentContext;
        }
    }
    deferred_[deferred_count_++] = Deferred{notify, add};
    return noErr;
}

void Handover::apply_deferred() {
    if (deferred_count_ == 0) return;
    if (render_spare_ == nullptr) render_spare_ = spare_offer_.exchange(nullptr, std::memory_order_acq_rel);
    if (render_spare_ == nullptr || retired_by_render_.full()) return;
    Node* current = published_.load(std::memory_order_seq_cst);
    // A host thread publishing at the same moment makes the exchange fail; a
    // few tries, then the changes wait for the next walk rather than render.
    for (int attempt = 0; attempt < 4; ++attempt) {
        Node* next = render_spare_;
        next->wiring = current->wiring;
        for (std::size_t i = 0; i < deferred_count_; ++i) {
            if (deferred_[i].add) {
                next->wiring.add_notify(deferred_[i].notify);  // room was checked when it was deferred
            } else {
                next->wiring.remove_notify(deferred_[i].notify);
            }
        }
        if (published_.compare_exchange_strong(current, next, std::memory_order_seq_cst)) {
            deferred_count_ = 0;
            walking_ = next;
            // No host thread can still be reading the replaced copy unless one is reading now.
            if (!reading_.load(std::memory_order_seq_cst)) {
                render_spare_ = current;
            } else {
                render_spare_ = nullptr;
                retired_by_render_.push(current);  // room was checked above
            }
            return;
        }
    }
}

PendingValues::PendingValues(std::size_t params)
    : size_(params * channels), slots_(std::make_unique<std::atomic<std::uint64_t>[]>(size_)) {}

void PendingValues::put(std::size_t index, std::uint32_t channel, float value) {
    const std::size_t i = index * channels + channel;
    if (i >= size_) return;
    slots_[i].store(FULL | std::bit_cast<std::uint32_t>(value), std::memory_order_release);
    any_.store(true, std::memory_order_release);
}

}  // namespace kelv::au
