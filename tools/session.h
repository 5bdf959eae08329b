#pragma once
// One loaded CLAP plug-in instance as the command-line host drives it: found
// and loaded through clap_entry, parameters addressed by id or name and set
// through the plug-in's own text reading, state files, channel layout and
// activation. Everything goes through the published CLAP interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clap_host/host.h"

namespace velmora_cli {

namespace abi = kelv::clap::abi;
namespace host = kelv::clap_host;

// Where the default plug-in is looked for, in order: the velmora.clap of the
// same build, beside the program and in the install layouts around it, then
// the user's and the system's CLAP folders.
std::vector<std::string> default_plugin_candidates();
// The first candidate that exists, or a message listing where it looked.
std::expected<std::string, std::string> find_default_plugin();

class Session {
public:
    // Loads the library and creates its first plug-in.
    static std::expected<Session, std::string> open(const std::string& path);
    // A library loaded once for several sessions (clap_entry's init runs once).
    static std::expected<std::shared_ptr<host::Library>, std::string> load(const std::string& path);
    static std::expected<Session, std::string> open(std::shared_ptr<host::Library> library);
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    host::Instance& instance() { return *instance_; }
    const host::Instance& instance() const { return *instance_; }
    host::Host& clap_host() { return *host_; }
    const std::string& path() const { return path_; }
    std::string plugin_name() const;

    const std::vector<abi::clap_param_info>& params() const { return params_; }
    // A parameter by its numeric CLAP id or by its name (letter case, blanks,
    // '_' and '-' ignored).
    std::expected<abi::clap_param_info, std::string> find_param(const std::string& key) const;
    // Like find_param, but quietly empty when the plug-in has no such parameter.
    std::optional<double> value_of(const std::string& name) const;
    // "ID=VALUE" items, each read by the plug-in's text_to_value and applied
    // with a parameter flush.
    std::expected<void, std::string> apply_settings(const std::vector<std::string>& settings);
    std::string value_text(const abi::clap_param_info& info, double value) const;

    // Refuses a file over the size a plug-in state may have before reading it.
    std::expected<void, std::string> load_state_file(const std::string& file);
    std::expected<void, std::string> save_state_file(const std::string& file) const;
    std::expected<std::vector<std::uint8_t>, std::string> state_bytes() const;

    // Sets the main input and output to `channels` (configurable audio ports),
    // or checks that the fixed ports already have that many.
    std::expected<void, std::string> use_channels(std::uint32_t channels);
    // Activates and starts processing.
    std::expected<void, std::string> start(double sample_rate, std::uint32_t max_frames);
    // Answers the plug-in's pending main-thread callback, if any.
    void run_main_thread();

private:
    Session() = default;
    // Why the plug-in refused `text`, when its unit word is not the unit the
    // plug-in shows the parameter in (nor that unit with a metric prefix).
    std::optional<std::string> unit_word_refusal(const abi::clap_param_info& param, const std::string& text) const;
    std::string path_;
    std::shared_ptr<host::Library> library_;
    std::unique_ptr<host::Host> host_;
    std::unique_ptr<host::Instance> instance_;
    std::vector<abi::clap_param_info> params_;
    std::uint32_t channels_ = 0;
};

}  // namespace velmora_cli
