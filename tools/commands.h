#pragma once
// The program's commands. Each returns nothing or the one-line message of the
// first problem; printing the message and the exit status is main's job.

#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "response.h"
#include "session.h"
#include "svg.h"

namespace velmora_cli {

// Options every command that drives the plug-in takes.
struct PluginOptions {
    std::string plugin;                 // empty: the default velmora.clap
    std::vector<std::string> settings;  // "ID=VALUE"; render also takes fundamental=auto
    std::string state;                  // state file loaded before the settings
};

struct RenderArgs {
    PluginOptions plugin;
    std::string in, out;              // "-": standard input or output
    std::vector<std::string> inputs;  // with out_dir: every file to render there
    std::string out_dir;
    unsigned jobs = 0;   // renders at once with out_dir; 0: one per core
    std::string format;  // output type ("wav", "aiff", "flac") over the one the name implies
    std::string save_state;
    std::string block = "512";
    bool quiet = false;
    bool progress = false;                             // may draw a bar on stderr
    std::function<void(const std::string&)> note;      // a line for stderr (what auto found, ...)
    const volatile std::sig_atomic_t* stop = nullptr;  // see RenderOptions
};

// How a render of many files went.
struct BatchResult {
    int files = 0, failed = 0;
};

struct DetectArgs {
    std::string file;  // "-": standard input
    double low_hz = 0.0, high_hz = 0.0;  // both 0: near 50 and 60 Hz
    bool json = false;
    const volatile std::sig_atomic_t* stop = nullptr;
};

struct ParamsArgs {
    PluginOptions plugin;
    bool json = false;
};

struct ResponseArgs {
    PluginOptions plugin;
    double rate = 48000.0;
    std::string out;
};

struct DemoArgs {
    std::string plugin;
    std::string dir = "velmora-demo";
};

std::expected<void, std::string> run_render(const RenderArgs& args, std::ostream& out);
// Renders each of args.inputs into args.out_dir, in parallel; a file that
// fails is reported on `err` and does not stop the others. An error only
// when nothing could start.
std::expected<BatchResult, std::string> run_batch(const RenderArgs& args, std::ostream& out, std::ostream& err);
// The exit status for a render of many files: how many failed (at most 125).
int batch_status(const BatchResult& result);
std::expected<void, std::string> run_detect(const DetectArgs& args, std::ostream& out);
std::expected<void, std::string> run_params(const ParamsArgs& args, std::ostream& out);
std::expected<void, std::string> run_response(const ResponseArgs& args, std::ostream& out);
std::expected<void, std::string> run_demo(const DemoArgs& args, std::ostream& out);

// Opens the named or the default plug-in, loads the state file and applies
// the settings.
std::expected<Session, std::string> open_session(const PluginOptions& options);
// The library of the named or the default plug-in.
std::expected<std::shared_ptr<host::Library>, std::string> load_plugin(const PluginOptions& options);

// The harmonics the plug-in's current settings place bands on (read from its
// Fundamental, First, Harmonics and Stretch parameters): the harmonic numbers
// and their frequencies below half the sample rate.
struct Harmonic {
    int number = 0;
    double freq = 0.0;
};
std::vector<Harmonic> harmonic_series(const Session& session, double sample_rate);

// The measured magnitude response of the started session and its gain at
// each harmonic of the series.
struct ResponseMeasurement {
    Spectrum spectrum;
    std::vector<Harmonic> harmonics;
    std::vector<double> gains_db;  // one per harmonic
};
std::expected<ResponseMeasurement, std::string> measure_response(Session& session, double sample_rate);

// "ID=auto" (any letter case): a setting for render to work out itself.
bool is_auto_setting(const std::string& item);

// The part of a displayed value after its number ("110.00 Hz" -> "Hz").
std::string unit_of(const std::string& display);

}  // namespace velmora_cli
