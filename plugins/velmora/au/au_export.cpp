// velmora_au: the Audio Unit v2 effect component around velmora::Velmora.

#include "au/wrapper.h"
#include "velmora/velmora.h"

extern "C" __attribute__((visibility("default"))) AudioComponentPlugInInterface* VelmoraFactory(
    const AudioComponentDescription* description) {
    return kelv::au::factory<velmora::Velmora>(description);
}
