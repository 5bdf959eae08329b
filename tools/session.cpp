/*
 * Hosts the Velmora CLAP plug-in for the command line. It finds and loads the plug-in library,
 * creates an instance of the library's first plug-in, and looks up parameters by numeric id or by
 * loosely matched name. Text settings are turned into one batch of parameter events. Render code
 * goes through the session in order: open, then load_state_file, apply_settings and use_channels,
 * then start. Each step that changes the plug-in then runs the host's main-thread work so requests
 * the plug-in raised are handled.
 */
#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "core/number_format.h"
#include "core/param_text.h"
#include "output_file.h"

namespace velmora_cli {

namespace {

// Velmora's CLAP layer stops reading a state stream beyond this size; a
// larger file is not a state, and is refused before it is read.
constexpr std::size_t MAX_STATE_BYTES = std::size_t{64} << 20;

// Anything that exists and is not a folder counts as a file.
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string executable_folder() {
    std::string buf(4096, '\0');
    // Linux only. readlink does not add a terminating NUL, hence the resize to n. On failure the
    // result is empty and the candidates next to the executable are skipped.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    const auto slash = buf.rfind('/');
    return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

// Lower case with blanks, '_' and '-' left out: "Mix" == "mix", "Dry Wet" == "dry_wet".
// ASCII only, whatever the locale, so UTF-8 names pass through unchanged.
std::string fold(const std::string& s) {
    // Example: "Dry-Wet" and "dry wet" both fold to "drywet". The range '\t' to '\r' covers the
    // ASCII whitespace controls.
    std::string out;
    for (char c : s) {
        if (c == ' ' || (c >= '\t' && c <= '\r') || c == '_' || c == '-') continue;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Strips only spaces and tabs; a string of blanks becomes empty.
std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    const auto b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

}  // namespace

// The unit is taken from the plug-in's text for the default value. If that text has no space, or
// its first word is not a decimal number, there is no unit and nothing is refused. Otherwise the
// core check decides whether `text` used a unit word wrongly.
std::optional<std::string> Session::unit_word_refusal(const abi::clap_param_info& param, const std::string& text) const {
    // The unit is what the plug-in writes after the number: "110.00 Hz".
    const std::string shown = value_text(param, param.default_value);
    const auto space = shown.find(' ');
    if (space == std::string::npos || !kelv::core::parse_decimal(std::string_view(shown).substr(0, space)))
        return std::nullopt;
    const std::string unit = shown.substr(space + 1);
    const std::string name = param.name;
    kelv::core::ParamInfo info;
    info.id = name;
    info.name = name;
    info.unit = unit;
    return kelv::core::unit_word_refusal(info, text);
}

// Candidates are listed in search order: the build location if one was compiled in, places
// relative to the executable, the user's ~/.clap, then the system folders.
std::vector<std::string> default_plugin_candidates() {
    std::vector<std::string> paths;
#ifdef VELMORA_CLAP_BUILD_PATH
    paths.emplace_back(VELMORA_CLAP_BUILD_PATH);
#endif
    if (const std::string exe = executable_folder(); !exe.empty()) {
        paths.push_back(exe + "/velmora.clap");
        paths.push_back(exe + "/../plugins/velmora/clap/velmora.clap");
        paths.push_back(exe + "/../lib/clap/velmora.clap");
    }
    if (const char* home = std::getenv("HOME"); home && *home) paths.push_back(std::string(home) + "/.clap/velmora.clap");
    paths.emplace_back("/usr/local/lib/clap/velmora.clap");
    paths.emplace_back("/usr/lib/clap/velmora.clap");
    return paths;
}

// The first candidate that is a file wins. The error lists every place tried.
std::expected<std::string, std::string> find_default_plugin() {
    const auto paths = default_plugin_candidates();
    for (const auto& p : paths)
        if (is_file(p)) return p;
    std::string places;
    for (const auto& p : paths) places += (places.empty() ? "" : ", ") + p;
    return std::unexpected("velmora.clap not found (looked for " + places + "); name one with --plugin PATH");
}

Session::~Session() = default;

std::expected<std::shared_ptr<host::Library>, std::string> Session::load(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected("no plug-in at '" + path + "'");
    if (S_ISDIR(st.st_mode)) return std::unexpected("'" + path + "' is a folder, not a CLAP plug-in");
    // dlopen searches the library path for a bare name; a path keeps it to that file.
    const std::string load_path = path.find('/') == std::string::npos ? "./" + path : path;
    auto lib = host::Library::open(load_path);
    if (!lib) return std::unexpected("'" + path + "' is not a CLAP plug-in (" + lib.error() + ")");
    auto library = std::make_shared<host::Library>(std::move(*lib));
    // A library that opens but has no factory or no plug-ins is refused here, so open() can take
    // descriptor 0.
    if (library->factory() == nullptr || library->plugin_count() == 0)
        return std::unexpected("'" + path + "' holds no CLAP plug-in");
    return library;
}

std::expected<Session, std::string> Session::open(const std::string& path) {
    auto library = load(path);
    if (!library) return std::unexpected(library.error());
    auto s = open(std::move(*library));
    // The name as the user gave it replaces the library's own path in messages.
    if (s) s->path_ = path;
    return s;
}

std::expected<Session, std::string> Session::open(std::shared_ptr<host::Library> library) {
    Session s;
    s.library_ = std::move(library);
    const std::string path = s.library_->path();
    s.path_ = path;
    // Always the library's first plug-in.
    const abi::clap_plugin_descriptor* desc = s.library_->descriptor(0);
    if (desc == nullptr || desc->id == nullptr) return std::unexpected("'" + path + "' describes no plug-in");
    s.host_ = std::make_unique<host::Host>();
    auto inst = host::Instance::create(*s.library_, *s.host_, desc->id);
    if (!inst) return std::unexpected("'" + path + "': " + inst.error());
    s.instance_ = std::make_unique<host::Instance>(std::move(*inst));
    // The parameter list is read once here; find_param and the range checks use this copy.
    s.params_ = s.instance_->param_infos();
    return s;
}

std::string Session::plugin_name() const {
    const abi::clap_plugin_descriptor* desc = library_->descriptor(0);
    // Falls back to the path when the descriptor gives no name.
    return desc && desc->name ? desc->name : path_;
}

std::expected<abi::clap_param_info, std::string> Session::find_param(const std::string& key) const {
    const std::string k = trim(key);
    // An all-digit key is tried as an id first. If no id matches, it is still compared against
    // names below.
    if (!k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const unsigned long id = std::strtoul(k.c_str(), nullptr, 10);
        for (const auto& p : params_)
            if (p.id == id) return p;
    }
    const std::string f = fold(k);
    const abi::clap_param_info* found = nullptr;
    for (const auto& p : params_) {
        // Names are compared folded, so "Dry Wet" matches "dry_wet". An empty key matches nothing,
        // and two matches are an error instead of a guess.
        if (!f.empty() && fold(p.name) == f) {
            if (found) return std::unexpected("parameter name '" + k + "' is ambiguous; use its id");
            found = &p;
        }
    }
    if (found) return *found;
    std::string names;
    for (const auto& p : params_) names += (names.empty() ? "" : ", ") + fold(p.name);
    return std::unexpected("unknown parameter '" + k + "' (" + (names.empty() ? "the plug-in has none" : "known: " + names) +
                           ")");
}

std::optional<double> Session::value_of(const std::string& name) const {
    auto p = find_param(name);
    if (!p) return std::nullopt;
    return instance_->param_value(p->id);
}

std::string Session::value_text(const abi::clap_param_info& info, double value) const {
    // Uses the plug-in's own text when it gives one, otherwise a plain number.
    if (auto text = instance_->value_to_text(info.id, value)) return *text;
    return kelv::core::format_general(value);
}

// Every item is parsed, looked up and range-checked before anything reaches the plug-in. One bad
// item returns an error with no parameter changed, and the accepted values are sent together as
// events at time 0.
std::expected<void, std::string> Session::apply_settings(const std::vector<std::string>& settings) {
    host::InputEvents events;
    for (const auto& item : settings) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) return std::unexpected("--set '" + item + "': expected ID=VALUE");
        auto param = find_param(item.substr(0, eq));
        if (!param) return std::unexpected(param.error());
        const std::string text = trim(item.substr(eq + 1));
        auto value = instance_->text_to_value(param->id, text);
        if (!value) {
            if (auto reason = unit_word_refusal(*param, text)) return std::unexpected(*reason);
            return std::unexpected(std::string("the plug-in cannot read '") + text + "' as a value of " + param->name);
        }
        // Written as a negated range test so that a NaN from the plug-in is refused too.
        if (!(*value >= param->min_value && *value <= param->max_value))
            return std::unexpected(std::string(param->name) + " = '" + text + "' is outside its range " +
                                   value_text(*param, param->min_value) + " to " + value_text(*param, param->max_value));
        events.param_value(0, param->id, *value);
    }
    // With no settings nothing is sent, even to a plug-in without the params extension.
    if (events.size() == 0) return {};
    if (instance_->params() == nullptr) return std::unexpected("the plug-in has no parameters");
    instance_->flush(events);
    run_main_thread();
    return {};
}

std::expected<void, std::string> Session::load_state_file(const std::string& file) {
    // Files above MAX_STATE_BYTES are refused before they are read.
    auto bytes = read_whole_file(file, MAX_STATE_BYTES);
    if (!bytes) return std::unexpected(bytes.error());
    if (instance_->state() == nullptr) return std::unexpected("the plug-in cannot load a state");
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (!instance_->load_state({data, bytes->size()}))
        return std::unexpected("the plug-in rejected the state in '" + file + "'");
    run_main_thread();
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> Session::state_bytes() const {
    if (instance_->state() == nullptr) return std::unexpected("the plug-in cannot save its state");
    auto bytes = instance_->save_state();
    if (!bytes) return std::unexpected("the plug-in failed to save its state");
    return std::move(*bytes);
}

std::expected<void, std::string> Session::save_state_file(const std::string& file) const {
    auto bytes = state_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    // Written through write_file_atomically instead of straight into the named file.
    return write_file_atomically(file, {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

std::expected<void, std::string> Session::use_channels(std::uint32_t channels) {
    const auto have_in = instance_->port_channels(true);
    const auto have_out = instance_->port_channels(false);
    // If both ports already have the requested count, nothing is reconfigured.
    if (have_in == channels && have_out == channels) {
        channels_ = channels;
        return {};
    }
    if (instance_->configure_channels(channels)) {
        run_main_thread();
        // A port the instance reports nothing for is taken as matching. channels_ is only set when
        // the plug-in ends up with the requested count.
        if (instance_->port_channels(true).value_or(channels) == channels &&
            instance_->port_channels(false).value_or(channels) == channels) {
            channels_ = channels;
            return {};
        }
    }
    return std::unexpected("the plug-in cannot process " + std::to_string(channels) + " channel" +
                           (channels == 1 ? "" : "s"));
}

std::expected<void, std::string> Session::start(double sample_rate, std::uint32_t max_frames) {
    // Activation allows blocks of 1 up to max_frames frames at the given rate, and must succeed
    // before processing starts.
    if (!instance_->activate(sample_rate, 1, max_frames))
        return std::unexpected("the plug-in failed to activate at " + std::to_string(static_cast<long>(sample_rate)) +
                               " Hz");
    if (!instance_->start_processing()) return std::unexpected("the plug-in failed to start processing");
    run_main_thread();
    return {};
}

// Passes the instance's raw plug-in to the host so it can service main-thread requests made since
// the last step.
void Session::run_main_thread() { host_->run_main_thread(instance_->raw()); }

}  // namespace velmora_cli
