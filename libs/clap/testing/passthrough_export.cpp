// Binds the pass-through plug-in to the CLAP layer and exports clap_entry.

#include <string_view>

#include "clap/export.h"
#include "clap/testing/passthrough.h"

namespace {

// CONFIG points at this list, so it needs static storage, which namespace scope gives it.
constexpr std::string_view FEATURES[] = {"audio-effect", "utility"};

// CONFIG is passed to Entry by reference as a template argument, so it must be an object with
// static storage.
constexpr kelv::clap::Config CONFIG{
    .id = "kelv.passthrough",
    .name = "Passthrough",
    .vendor = "Kelv tests",
    .url = "",
    .version = "0.1.0",
    .description = "Copies its input to its output: a reference for timing hosts and tools.",
    .features = FEATURES,
};

}  // namespace

// extern "C" keeps the name unmangled, and default visibility exports it even under hidden
// symbols. constinit makes the copy of RECORD a compile-time initialisation.
extern "C" __attribute__((visibility("default"))) constinit const kelv::clap::abi::clap_plugin_entry clap_entry =
    kelv::clap::Entry<kelv::clap::fixtures::Passthrough, CONFIG>::RECORD;
