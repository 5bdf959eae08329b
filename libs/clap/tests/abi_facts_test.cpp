// Layouts and values of the CLAP 1.2 items that the older published headers
// used by the layout check do not declare (tail, configurable audio ports,
// the enum flag, the 1.2 version and ids), checked against the published
// 64-bit facts at compile time.
#include <cstddef>
#include <string_view>

#include "clap/abi.h"

namespace {

namespace abi = kelv::clap::abi;

static_assert(sizeof(abi::clap_plugin_tail) == 8 && offsetof(abi::clap_plugin_tail, get) == 0);
static_assert(sizeof(abi::clap_host_tail) == 8 && offsetof(abi::clap_host_tail, changed) == 0);

using Request = abi::clap_audio_port_configuration_request;
static_assert(sizeof(Request) == 32 && alignof(Request) == 8);
static_assert(offsetof(Request, is_input) == 0 && sizeof(Request::is_input) == 1);
static_assert(offsetof(Request, port_index) == 4);
static_assert(offsetof(Request, channel_count) == 8);
static_assert(offsetof(Request, port_type) == 16);
static_assert(offsetof(Request, port_details) == 24);

using Configurable = abi::clap_plugin_configurable_audio_ports;
static_assert(sizeof(Configurable) == 16);
static_assert(offsetof(Configurable, can_apply_configuration) == 0);
static_assert(offsetof(Configurable, apply_configuration) == 8);

static_assert(abi::CLAP_VERSION_INIT.major == 1 && abi::CLAP_VERSION_INIT.minor == 2 &&
              abi::CLAP_VERSION_INIT.revision == 10);
static_assert(abi::CLAP_PARAM_IS_ENUM == 0x10000);
static_assert(abi::CLAP_PROCESS_CONTINUE_IF_NOT_QUIET == 2 && abi::CLAP_PROCESS_TAIL == 3 &&
              abi::CLAP_PROCESS_SLEEP == 4);

// Ids with their published byte counts, terminator included.
static_assert(sizeof abi::CLAP_EXT_TAIL == 10);
static_assert(sizeof abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS == 32);
static_assert(sizeof abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT == 37);
static_assert(sizeof abi::CLAP_EXT_AUDIO_PORTS_CONFIG == 24);
static_assert(std::string_view(abi::CLAP_EXT_TAIL) == "clap.tail");
static_assert(std::string_view(abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) == "clap.configurable-audio-ports/1");
static_assert(std::string_view(abi::CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT) ==
              "clap.configurable-audio-ports.draft1");

}  // namespace
