// velmora: a command-line CLAP host for the Velmora plug-in (or any CLAP
// effect): renders audio files, lists parameters, measures the response and
// runs a hum-removal demo.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "commands.h"

namespace {

using namespace velmora_cli;

// Set by SIGINT or SIGTERM so that a render stops and removes its partial output.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

void catch_interrupts() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void add_plugin_options(CLI::App& cmd, PluginOptions& options) {
    cmd.add_option("--plugin", options.plugin, "The .clap file to load (default: velmora.clap of this build or installed)");
    cmd.add_option("--set", options.settings, "Sets a parameter, by id or name, to a value as the plug-in reads it: "
                                              "--set fundamental=\"50 Hz\" (repeatable)")
        ->expected(1)
        ->take_all();
    cmd.add_option("--state", options.state, "Loads a state file saved with --save-state before the --set values");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velmora: runs audio through the Velmora harmonic equalizer (or another CLAP effect)"};
    app.require_subcommand(1);

    RenderArgs render;
    auto* cmd_render = app.add_subcommand("render", "Renders an audio file (WAV, AIFF or FLAC) through the plug-in");
    cmd_render->add_option("IN", render.in, "Input audio file")->required();
    cmd_render->add_option("OUT", render.out,
                           "Output audio file, in the input's format (or WAV, AIFF or FLAC when its name says so)")
        ->required();
    add_plugin_options(*cmd_render, render.plugin);
    cmd_render->add_option("--save-state", render.save_state, "Saves the plug-in's state to this file");
    cmd_render->add_option("--block", render.block, "Host block size, or 'random' to vary it (default 512)");
    cmd_render->add_flag("--quiet,-q", render.quiet, "Prints nothing but errors");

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
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "velmora: %s (see velmora --help)\n", e.what());
        return e.get_exit_code();
    }
    render.stop = &interrupted;
    catch_interrupts();

    std::expected<void, std::string> result;
    try {
        if (*cmd_render)
            result = run_render(render, std::cout);
        else if (*cmd_params)
            result = run_params(params, std::cout);
        else if (*cmd_response)
            result = run_response(response, std::cout);
        else if (*cmd_demo)
            result = run_demo(demo, std::cout);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    std::cout.flush();
    if (!result) {
        std::fprintf(stderr, "velmora: %s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
