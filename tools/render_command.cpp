// `velmora render`: one file (or stream) to another, or many files into a
// folder in parallel; fundamental=auto finds the hum first.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "audio_file.h"
#include "commands.h"
#include "hum.h"
#include "number_text.h"
#include "output_file.h"
#include "processing.h"
#include "progress.h"

namespace velmora_cli {

namespace {

// The largest channel count render_one accepts from an input file.
constexpr int MAX_CHANNELS = 64;
constexpr int MAX_FAILED_STATUS = 125;  // statuses above are the shell's

// Casting to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips only spaces and tabs. A string made only of blanks becomes empty.
std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Minutes, then seconds with three decimals. Padding to six characters turns a seconds part such
// as 5.500 into 05.500, so 125.5 s reads "2:05.500".
std::string duration_text(double seconds) {
    const auto minutes = static_cast<long>(seconds / 60.0);
    std::string rest = fixed(seconds - 60.0 * static_cast<double>(minutes), 3);
    if (rest.size() < 6) rest.insert(0, 6 - rest.size(), '0');
    return std::to_string(minutes) + ":" + rest;
}

// Whether two output names land on the same file ("-" only on itself).
bool same_destination(const std::string& a, const std::string& b) {
    if (a == "-" || b == "-") return a == b;
    // same_file is asked first. The canonical comparison then catches two spellings of one path
    // even when the file does not exist yet. If either path cannot be resolved, the names count as
    // different.
    if (same_file(a, b)) return true;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(a, ea), cb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// The checks run in order and the first failure is returned. Each error names the flag to change.
std::expected<void, std::string> check_names(const RenderArgs& args, const std::string& in, const std::string& out) {
    const auto itself = [](const std::string& name, const char* what) {
        return std::unexpected("'" + name + "' is the input file itself; name another " + what);
    };
    if (same_file(in, out)) return itself(out, "output");
    if (!args.save_state.empty()) {
        if (same_file(in, args.save_state)) return itself(args.save_state, "state file");
        if (same_destination(out, args.save_state))
            return std::unexpected("the output and --save-state both name '" + args.save_state + "'");
    }
    // An auto setting reads the input once to find the hum and again to render it, and standard
    // input cannot be read twice.
    if (in == "-")
        for (const auto& item : args.plugin.settings)
            if (is_auto_setting(item))
                return std::unexpected("--set '" + item + "' reads the input before rendering it; name a file, not '-'");
    if (in == "-" && args.plugin.state == "-")
        return std::unexpected("standard input cannot carry both the audio and the --state");
    return {};
}

// The settings with fundamental=auto replaced by the hum found in `in`.
std::expected<std::vector<std::string>, std::string> resolve_auto(const RenderArgs& args, Session& session,
                                                                  const std::string& in) {
    // Works on a copy, so the arguments are never changed. Only items whose value is "auto" are
    // rewritten; every other setting is passed through as given.
    std::vector<std::string> settings = args.plugin.settings;
    std::optional<HumEstimate> hum;
    for (auto& item : settings) {
        if (!is_auto_setting(item)) continue;
        // The key is the text before '=', trimmed, so "Fundamental = auto" looks up "Fundamental".
        const std::string key = trim(item.substr(0, item.find('=')));
        auto param = session.find_param(key);
        if (!param) return std::unexpected(param.error());
        if (lower(param->name) != "fundamental")
            return std::unexpected("--set '" + item + "': only the fundamental can be found in the recording");
        // The hum is detected at most once per input and reused if several auto items name the
        // fundamental.
        if (!hum) {
            auto found = detect_hum(in, {.stop = args.stop});
            // When detection fails because the stop flag was raised, the error says "interrupted"
            // instead of the detector's message.
            if (!found && args.stop && *args.stop) return std::unexpected(std::string("interrupted"));
            if (!found) return std::unexpected(found.error() + "; set the fundamental by hand");
            hum = *found;
            if (!args.quiet && args.note)
                args.note(in + ": hum at " + hum_text(*hum) + " (" + std::to_string(hum->harmonics) +
                          " harmonics above the noise, confidence " + hum->confidence + "); fundamental=" +
                          hum_text(*hum));
        }
        // More digits than shown: the notch is narrow and the upper harmonics multiply the error.
        item = key + "=" + fixed(hum->fundamental_hz, 4) + " Hz";
    }
    return settings;
}

// What one successful render hands back: the line to print, and the input length that batch totals
// use.
struct Rendered {
    std::string summary;
    double seconds_of_audio = 0.0;
};

// The steps run in a fixed order. Arguments and names are checked and the input opened, then the
// plug-in is prepared (state, then settings, then channels), then both outputs are created, and
// only then is processing started and audio rendered. A library passed in is shared and reused; a
// null one makes this call load its own.
std::expected<Rendered, std::string> render_one(const RenderArgs& args, const std::string& in, const std::string& out,
                                                std::shared_ptr<host::Library> library, Progress* progress) {
    auto plan = parse_block_plan(args.block);
    if (!plan) return std::unexpected(plan.error());
    if (auto ok = check_names(args, in, out); !ok) return std::unexpected(ok.error());
    auto input = AudioReader::open(in);
    if (!input) return std::unexpected(input.error());
    const AudioFormat format = input->format();
    if (format.channels > MAX_CHANNELS)
        return std::unexpected("'" + in + "' has " + std::to_string(format.channels) + " channels; 1 to 64 can be rendered");
    // The output type follows from the output name and the input format unless --format names one
    // outright.
    AudioFormat out_format = output_format_for(out, format);
    if (!args.format.empty()) {
        auto named = output_format_named(args.format, format);
        if (!named) return std::unexpected("--format '" + args.format + "': expected wav, aiff or flac");
        out_format = *named;
    }

    if (!library) {
        auto loaded = load_plugin(args.plugin);
        if (!loaded) return std::unexpected(loaded.error());
        library = std::move(*loaded);
    }
    auto session = Session::open(library);
    if (!session) return std::unexpected(session.error());
    // The state is loaded before the settings are applied, so each --set takes effect on top of
    // the loaded state.
    if (!args.plugin.state.empty())
        if (auto ok = session->load_state_file(args.plugin.state); !ok) return std::unexpected(ok.error());
    auto settings = resolve_auto(args, *session, in);
    if (!settings) return std::unexpected(settings.error());
    if (auto ok = session->apply_settings(*settings); !ok) return std::unexpected(ok.error());
    if (auto ok = session->use_channels(static_cast<std::uint32_t>(format.channels)); !ok)
        return std::unexpected(ok.error());

    // Both outputs are made (and unwritable places found out) before any audio
    // is rendered, and committed together at the end.
    auto out_file = OutputFile::create(out);
    if (!out_file) return std::unexpected(out_file.error());
    std::optional<OutputFile> state_file;
    if (!args.save_state.empty()) {
        auto file = OutputFile::create(args.save_state);
        if (!file) return std::unexpected(file.error());
        state_file.emplace(std::move(*file));
    }
    // The block plan's size is given as the largest block the plug-in must process at once.
    if (auto ok = session->start(format.sample_rate, plan->size); !ok) return std::unexpected(ok.error());

    RenderOptions options;
    options.blocks = *plan;
    options.format = out_format;
    options.stop = args.stop;
    options.progress = progress;
    auto report = render_file(*session, *input, *out_file, options);
    if (!report) return std::unexpected(report.error());
    // The state is taken after rendering, so it holds the plug-in's state as the render left it.
    if (state_file) {
        auto bytes = session->state_bytes();
        if (!bytes) return std::unexpected(bytes.error());
        if (auto ok = state_file->write_all({reinterpret_cast<const char*>(bytes->data()), bytes->size()}); !ok)
            return std::unexpected(ok.error());
    }
    // The stop check comes after rendering and before either commit, so an interrupted render
    // commits neither the audio nor the state.
    if (args.stop && *args.stop) return std::unexpected("interrupted; '" + out + "' was not written");
    if (auto ok = out_file->commit(); !ok) return std::unexpected(ok.error());
    if (state_file)
        if (auto ok = state_file->commit(); !ok) return std::unexpected(ok.error());

    // Input length in seconds, for example 96000 frames at 48000 Hz gives 2 s.
    const double secs = static_cast<double>(report->input_frames) / report->sample_rate;
    Rendered done;
    done.seconds_of_audio = secs;
    done.summary = (out == "-" ? std::string("standard output") : out) + ": " + std::to_string(report->channels) + " channel" + (report->channels == 1 ? "" : "s") + ", " +
                   std::to_string(format.sample_rate) + " Hz, " + describe(out_format) + "; " + duration_text(secs) +
                   " of input, latency " + std::to_string(report->latency) + " and tail " + std::to_string(report->tail) +
                   " samples; rendered in " + fixed(report->seconds, 2) + " s (" +
                   fixed(report->seconds > 0 ? secs / report->seconds : 0.0, 1) + "x real time)";
    return done;
}

// Seconds of audio in `path`, or 0 when it cannot tell.
double length_of(const std::string& path) {
    auto reader = AudioReader::open(path);
    if (!reader || reader->frames() < 0) return 0.0;
    return static_cast<double>(reader->frames()) / reader->format().sample_rate;
}

// Trailing slashes are dropped first, so "a/b/" gives "b"; a lone "/" is kept as it is.
std::string base_name(const std::string& path) {
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// True when the text after the first '=' is "auto" in any case and with blanks around it. An item
// without '=' is never auto.
bool is_auto_setting(const std::string& item) {
    const auto eq = item.find('=');
    return eq != std::string::npos && lower(trim(item.substr(eq + 1))) == "auto";
}

std::expected<void, std::string> run_render(const RenderArgs& args, std::ostream& out) {
    std::optional<Progress> progress;
    // Standard input gives a total of 0, so the progress line counts audio time instead of drawing
    // a bar.
    if (args.progress && !args.quiet) progress.emplace(true, args.in == "-" ? 0.0 : length_of(args.in));
    auto done = render_one(args, args.in, args.out, nullptr, progress ? &*progress : nullptr);
    // The bar is finished before any result is printed, so the summary does not land on top of it.
    if (progress) progress->finish();
    if (!done) return std::unexpected(done.error());
    if (!args.quiet) {
        // Standard output may be the audio itself, or the state.
        if (args.out == "-" || args.save_state == "-") {
            if (args.note) args.note(done->summary);
        } else {
            out << done->summary << "\n";
        }
    }
    return {};
}

// All checks that apply to every file, and the plug-in load, happen once before any work starts.
// The loaded library is then shared by every job. Per-file problems do not stop the batch; they
// are counted as failures when that job's turn comes.
std::expected<BatchResult, std::string> run_batch(const RenderArgs& args, std::ostream& out, std::ostream& err) {
    if (args.inputs.empty()) return std::unexpected("no input files to render");
    if (!args.save_state.empty()) return std::unexpected("--save-state saves one render's state; it cannot go with --out-dir");
    if (auto plan = parse_block_plan(args.block); !plan) return std::unexpected(plan.error());
    std::error_code ec;
    std::filesystem::create_directories(args.out_dir, ec);
    if (ec || !std::filesystem::is_directory(args.out_dir))
        return std::unexpected("cannot make the folder '" + args.out_dir + "'" + (ec ? ": " + ec.message() : ""));
    auto library = load_plugin(args.plugin);
    if (!library) return std::unexpected(library.error());

    struct Job {
        std::string in, out, problem;
    };
    std::vector<Job> jobs;
    // The first input to claim an output name keeps it. For example, "x/a.wav" and then "y/a.wav"
    // both map to out_dir/a.wav, and the second is marked as a problem.
    std::map<std::string, std::string> taken;  // output -> the input it is for
    for (const auto& in : args.inputs) {
        std::string name = base_name(in);
        // A type asked for outright shows in the name.
        if (!args.format.empty()) {
            const auto dot = name.rfind('.');
            // "take.wav" with --format flac becomes "take.flac". A name with no dot, or one that
            // starts with its only dot such as ".mix", keeps the whole name and gains the
            // extension.
            name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + "." + lower(args.format);
        }
        Job job{in, args.out_dir + "/" + name, {}};
        if (in == "-")
            job.problem = "standard input cannot be rendered with --out-dir";
        else if (auto [it, fresh] = taken.emplace(job.out, in); !fresh)
            job.problem = "'" + it->second + "' is already written to '" + job.out + "'";
        jobs.push_back(std::move(job));
    }

    // Only computed when the bar is drawn, since it opens every input. Inputs of unknown length
    // add 0; if none is known, the line shows audio time instead of a bar.
    double total = 0.0;
    const bool draw = args.progress && !args.quiet;
    if (draw)
        for (const auto& job : jobs) total += length_of(job.in);
    std::optional<Progress> progress;
    if (draw) progress.emplace(true, total, static_cast<int>(jobs.size()));

    // Serialises all worker output. Inside it, above() also takes the Progress mutex, so lines go
    // out between redraws.
    std::mutex print;
    BatchResult result;
    result.files = static_cast<int>(jobs.size());
    std::atomic<int> failed{0};
    // Failures are still counted after an interrupt, but their messages are held back.
    const auto fail = [&](const Job& job, const std::string& why) {
        failed.fetch_add(1);
        if (args.stop && *args.stop) return;  // the interrupt is reported once, by main
        std::lock_guard lock(print);
        const auto line = [&] { err << "velmora: " << job.in << ": " << why << "\n" << std::flush; };
        if (progress)
            progress->above(line);
        else
            line();
    };

    // Each worker renders with a copy whose note goes through the print lock and around the bar,
    // so hum messages from parallel jobs stay whole.
    RenderArgs each = args;
    each.note = [&](const std::string& line) {
        std::lock_guard lock(print);
        if (!args.note) return;
        if (progress)
            progress->above([&] { args.note(line); });
        else
            args.note(line);
    };
    // The shared index hands every job to exactly one worker. Once the stop flag is seen, workers
    // stop taking jobs.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (;;) {
            if (args.stop && *args.stop) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= jobs.size()) return;
            const Job& job = jobs[i];
            if (!job.problem.empty()) {
                fail(job, job.problem);
                continue;
            }
            std::expected<Rendered, std::string> done = std::unexpected(std::string());
            // An exception from a job becomes that job's failure. Left uncaught in a std::thread,
            // it would call std::terminate.
            try {
                done = render_one(each, job.in, job.out, *library, progress ? &*progress : nullptr);
            } catch (const std::exception& e) {
                done = std::unexpected(std::string(e.what()));
            }
            // Counted for failed renders too, so the file count reaches the total.
            if (progress) progress->file_done();
            if (!done) {
                fail(job, done.error());
            } else if (!args.quiet) {
                std::lock_guard lock(print);
                const auto line = [&] { out << done->summary << "\n" << std::flush; };
                if (progress)
                    progress->above(line);
                else
                    line();
            }
        }
    };
    // hardware_concurrency may return 0, hence the floor of 1. The cap at the job count never
    // reaches 0, because an empty input list was refused earlier.
    unsigned threads = args.jobs ? args.jobs : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(jobs.size()));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    // The calling thread is one of the workers, so only threads - 1 extra threads are started.
    work();
    for (auto& t : pool) t.join();
    if (progress) progress->finish();
    // Files never started count as failed.
    const int started = static_cast<int>(std::min(next.load(), jobs.size()));
    result.failed = failed.load() + (result.files - started);
    if (args.stop && *args.stop) {
        // main reports the interrupt
    } else if (result.failed > 0) {
        err << "velmora: " << result.failed << " of " << result.files << " file" << (result.files == 1 ? "" : "s")
            << " failed\n";
    } else if (!args.quiet) {
        out << result.files << " file" << (result.files == 1 ? "" : "s") << " rendered into " << args.out_dir << "\n";
    }
    return result;
}

// Example: 300 failures give status 125 and none gives 0, keeping the status below the values the
// shell uses.
int batch_status(const BatchResult& result) { return std::min(result.failed, MAX_FAILED_STATUS); }

}  // namespace velmora_cli
