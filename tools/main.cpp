// velmora: a command-line CLAP host for the Velmora plug-in (or any CLAP
// effect): renders audio files, lists parameters, measures the response and
// runs a hum-removal demo.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "progress.h"

namespace {

using namespace velmora_cli;

// The signal (SIGINT, SIGTERM or SIGHUP) that asked the program to stop: a
// render then stops, drops its partial output and the program exits with 128
// plus the signal's number, as shells expect. A second one ends it at once.
// Blocking calls are not restarted, so a wait on a pipe ends too.
volatile std::sig_atomic_t interrupted = 0;

// Only records which signal arrived. Stopping is done by the code that polls `interrupted` through
// the stop pointers set in main.
void on_interrupt(int signal) { interrupted = signal; }

void catch_interrupts() {
    // Zero-initialised, so SA_RESTART is not set and interrupted blocking calls return instead of
    // resuming.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // SA_RESETHAND puts the default action back after the first delivery, which is how a second
    // signal ends the process at once.
    action.sa_flags = SA_RESETHAND;
    // No other signals are blocked while the handler runs.
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void add_plugin_options(CLI::App& cmd, PluginOptions& options) {
    cmd.add_option("--plugin", options.plugin, "The .clap file to load (default: velmora.clap of this build or installed)");
    // Each --set takes exactly one value, and take_all keeps every repeat instead of only the
    // last.
    cmd.add_option("--set", options.settings, "Sets a parameter, by id or name, to a value as the plug-in reads it: "
                                              "--set fundamental=\"50 Hz\" (repeatable); render takes fundamental=auto to find the hum")
        ->expected(1)
        ->take_all();
    cmd.add_option("--state", options.state, "Loads a state file saved with --save-state before the --set values");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmora: runs audio through the Velmora harmonic equalizer (or another CLAP effect)"};
    // Exactly one subcommand: none, or two at once, is a parse error.
    app.require_subcommand(1);

    RenderArgs render;
    std::vector<std::string> render_files;
    auto* cmd_render = app.add_subcommand("render", "Renders an audio file (WAV, AIFF or FLAC) through the plug-in");
    cmd_render->add_option("FILES", render_files,
                           "IN OUT: the input, and the output in the input's format (or WAV, AIFF or FLAC when its "
                           "name says so); '-' for standard input or output. With --out-dir: any number of inputs")
        ->required();
    cmd_render->add_option("--out-dir", render.out_dir, "Renders every input into this folder under its own name");
    // CLI11 rejects values outside 1 to 1024 during parsing.
    cmd_render->add_option("-j,--jobs", render.jobs, "Files rendered at once with --out-dir (default: one per core)")
        ->check(CLI::Range(1u, 1024u));
    cmd_render->add_option("--format", render.format,
                           "Output type when the name gives none or another: wav, aiff or flac (a pipe takes wav or flac)");
    add_plugin_options(*cmd_render, render.plugin);
    cmd_render->add_option("--save-state", render.save_state, "Saves the plug-in's state to this file");
    cmd_render->add_option("--block", render.block, "Host block size, or 'random' to vary it (default 512)");
    cmd_render->add_flag("--quiet,-q", render.quiet, "Prints nothing but errors");

    DetectArgs detect;
    auto* cmd_detect = app.add_subcommand("detect", "Finds the mains hum in a recording: its fundamental to 0.01 Hz, "
                                                    "its harmonics above the noise and how sure that is");
    cmd_detect->add_option("FILE", detect.file, "The recording ('-' for standard input)")->required();
    auto* min_hz = cmd_detect->add_option("--min-hz", detect.low_hz,
                                          "Lowest fundamental looked for (with --max-hz; default: within 3 Hz of 50 or 60)");
    // Each of the two bounds needs the other, so giving one alone is a parse error. run_detect
    // then checks their order and limits.
    cmd_detect->add_option("--max-hz", detect.high_hz, "Highest fundamental looked for")->needs(min_hz);
    min_hz->needs("--max-hz");
    cmd_detect->add_flag("--json", detect.json, "Prints JSON for scripts");

    ParamsArgs params;
    auto* cmd_params = app.add_subcommand("params", "Lists the plug-in's parameters and their current values");
    add_plugin_options(*cmd_params, params.plugin);
    cmd_params->add_flag("--json", params.json, "Prints JSON for scripts");

    ResponseArgs response;
    auto* cmd_response = app.add_subcommand("response", "Measures the magnitude response and plots it as SVG");
    add_plugin_options(*cmd_response, response.plugin);
    cmd_response->add_option("--rate", response.rate, "Sample rate in Hz (default 48000)");
    cmd_response->add_option("-o,--output", response.out, "The SVG file to write")->required();

    DemoArgs demo;
    auto* cmd_demo = app.add_subcommand("demo", "Removes mains hum from a generated recording and shows the result");
    cmd_demo->add_option("DIR", demo.dir, "Folder for the demo's files (default ./velmora-demo)");
    cmd_demo->add_option("--plugin", demo.plugin, "The .clap file to load");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as a ParseError with exit code 0; app.exit prints the help text.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "velmora: %s (see velmora --help)\n", e.what());
        return e.get_exit_code();
    }
    // The same flag serves render and detect. The handlers are installed only after parsing, so a
    // signal during parsing keeps its default action.
    render.stop = &interrupted;
    detect.stop = &interrupted;
    render.progress = progress_wanted();
    // Notes from rendering go to stderr, one line each, keeping stdout for output.
    render.note = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    catch_interrupts();

    std::expected<void, std::string> result;
    int status = 1;
    try {
        // --out-dir switches to batch mode, whose exit status comes from batch_status instead of
        // 0.
        if (*cmd_render && !render.out_dir.empty()) {
            render.inputs = render_files;
            auto batch = run_batch(render, std::cout, std::cerr);
            if (!batch)
                result = std::unexpected(batch.error());
            else
                status = batch_status(*batch);
        } else if (*cmd_render) {
            // Outside batch mode exactly IN and OUT are needed; usage errors exit with 2, like
            // CLI11's.
            if (render_files.size() != 2) {
                std::fprintf(stderr, "velmora: render takes IN and OUT, or inputs with --out-dir DIR (see velmora render --help)\n");
                return 2;
            }
            // --jobs only applies to batch rendering.
            if (render.jobs) {
                std::fprintf(stderr, "velmora: --jobs goes with --out-dir\n");
                return 2;
            }
            render.in = render_files[0];
            render.out = render_files[1];
            result = run_render(render, std::cout);
        } else if (*cmd_detect)
            result = run_detect(detect, std::cout);
        else if (*cmd_params)
            result = run_params(params, std::cout);
        else if (*cmd_response)
            result = run_response(response, std::cout);
        else if (*cmd_demo)
            result = run_demo(demo, std::cout);
    } catch (const std::exception& e) {
        // An exception from any command becomes an ordinary error message and exit status 1.
        result = std::unexpected(std::string(e.what()));
    }
    // Flushed first so everything written to stdout is out before any message on stderr.
    std::cout.flush();
    // An interrupt outranks success and failure alike: the exit status is 128 plus the signal
    // number, so SIGINT (2) gives 130. The command's own error is shown if it had one, else
    // "interrupted".
    if (interrupted) {
        std::fprintf(stderr, "velmora: %s\n", result ? "interrupted" : result.error().c_str());
        return 128 + interrupted;
    }
    if (!result) {
        std::fprintf(stderr, "velmora: %s\n", result.error().c_str());
        return 1;
    }
    // Only batch rendering can exit nonzero after success; every other command returns 0 here.
    return *cmd_render && !render.out_dir.empty() ? status : 0;
}
