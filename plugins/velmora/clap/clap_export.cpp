// Binds the Velmora plug-in type to the CLAP layer and exports clap_entry.

#include <string_view>

#include "clap/export.h"
#include "velmora/velmora.h"

namespace {

// Feature tags for the descriptor; the published list ends with a null after this single entry, as
// EntryFactoryAndDescriptor checks.
constexpr std::string_view FEATURES[] = {"audio-effect"};

// The empty url comes back from the descriptor as an empty string, not null, and so do the manual
// and support urls.
constexpr kelv::clap::Config CONFIG{
    .id = "corvane.velmora",
    .name = "Velmora",
    .vendor = "Corvane",
    .url = "",
    .version = "0.1.0",
    .description = "A parametric equalizer with its bands on the harmonics of one fundamental. Boost, cut or tilt "
                   "the overtones of a tone, favour the odd or even harmonics, or notch the harmonics of mains hum.",
    .features = FEATURES,
};

}  // namespace

// Exported with default visibility under C linkage so a host can find it by name after dlopen;
// constinit makes the record complete before any code reads it.
extern "C" __attribute__((visibility("default"))) constinit const kelv::clap::abi::clap_plugin_entry clap_entry =
    kelv::clap::Entry<velmora::Velmora, CONFIG>::RECORD;
