// Property listeners: added and removed by the host, told by Instance::notify.

#include <mutex>

#include "au/detail.h"
#include "au/wrapper.h"

namespace kelv::au {

using detail::from_host;

OSStatus add_property_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc, void* user) {
    return from_host(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        // Duplicates are not checked, so a listener added twice is told twice.
        if (proc == nullptr) return kAudio_ParamError;
        std::lock_guard lock(instance.listeners.mutex);
        instance.listeners.value.push_back(Listener{proc, user, id});
        return noErr;
    });
}

OSStatus remove_property_listener(void* self, AudioUnitPropertyID id, AudioUnitPropertyListenerProc proc) {
    return from_host(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        std::lock_guard lock(instance.listeners.mutex);
        // Removes every listener with this ID and procedure, whatever its user data; removing one
        // that is absent still succeeds.
        std::erase_if(instance.listeners.value, [&](const Listener& l) { return l.id == id && l.proc == proc; });
        return noErr;
    });
}

OSStatus remove_property_listener_with_user_data(void* self, AudioUnitPropertyID id,
                                                 AudioUnitPropertyListenerProc proc, void* user) {
    return from_host(self, kAudio_ParamError, [&](Instance& instance) -> OSStatus {
        std::lock_guard lock(instance.listeners.mutex);
        // Also matches the user data, so the same procedure registered with other user data stays.
        std::erase_if(instance.listeners.value,
                      [&](const Listener& l) { return l.id == id && l.proc == proc && l.user == user; });
        return noErr;
    });
}

}  // namespace kelv::au
