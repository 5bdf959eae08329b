// Render notifications: the host's procedures called before and after each
// render. A procedure may add or remove notifications of its own unit while
// render walks the list; such a change is deferred and applied right after
// the walk, so render neither waits nor allocates.

#include "au/detail.h"
#include "au/wrapper.h"

namespace kelv::au {

using detail::from_host;
using detail::shielded;

void run_notifies(Instance& instance, AudioUnitRenderActionFlags& flags, const AudioTimeStamp* time_stamp,
                  UInt32 frames, AudioBufferList* data, AudioUnitRenderActionFlags announced) {
    // The list cannot change under the walk: changes made meanwhile are published as a new list.
    for (const Notify& notify : instance.wiring.current().notify_list()) {
        flags |= announced;
        notify.proc(notify.ref, &flags, time_stamp, 0, frames, data);
        flags &= ~announced;
    }
    instance.wiring.apply_deferred();
}

namespace {

OSStatus change_notifies(Instance& instance, const Notify& notify, bool add) {
    if (instance.rendering_here()) return instance.wiring.defer(notify, add);
    const bool done = instance.wiring.change([&](Wiring& w) {
        if (add) return w.add_notify(notify);
        w.remove_notify(notify);
        return true;
    });
    // Only an add can fail: the list holds Wiring::max_notifies procedures.
    return done || !add ? noErr : kAudio_MemFullError;
}

}  // namespace

OSStatus add_render_notify(void* self, AURenderCallback proc, void* ref) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        if (proc == nullptr) return kAudio_ParamError;
        return change_notifies(instance, Notify{proc, ref}, true);
    });
}

OSStatus remove_render_notify(void* self, AURenderCallback proc, void* ref) {
    return shielded(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        return change_notifies(instance, Notify{proc, ref}, false);
    });
}

}  // namespace kelv::au
