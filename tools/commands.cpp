/*
 * Carries out the params, response and demo commands, and holds the helpers they share for
 * reaching the plug-in. Each command opens a Session through open_session, which finds the
 * plug-in, loads a state file and applies the ID=VALUE settings in that order. It then lists the
 * parameters, measures and plots an impulse response, or builds a test recording, renders it
 * through run_render and compares tone levels before and after. harmonic_series derives the bands
 * that the plug-in's parameters imply, and measure_response pairs them with measured gains. Every
 * failure comes back as the first problem's message.
 */
#include "commands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "audio_file.h"
#include "demo_signal.h"
#include "hum.h"
#include "number_text.h"
#include "output_file.h"
#include "processing.h"

namespace velmora_cli {

namespace {

// Caps the harmonic numbers that harmonic_series accepts, and serves as the count when the plug-in
// has no Harmonics parameter.
constexpr int MAX_HARMONIC = 32;

std::string signed_db(double v) { return signed_fixed(v, 2, 7) + " dB"; }

// Left-justifies and never truncates, so an overlong cell pushes the rest of its row to the right.
std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// JSON has no NaN or infinity, so those become null; to_chars writes the shortest text that reads
// back as the same double.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::expected<void, std::string> write_svg(const std::string& path, const std::string& svg) {
    return write_file_atomically(path, {svg.data(), svg.size()}, {.binary = false});
}

// The fundamental is shown in the plug-in's own display text, using 0 when the instance reports no
// value.
std::string svg_title(const Session& session, double rate) {
    std::string title = session.plugin_name() + " magnitude response at " + fixed(rate, 0) + " Hz";
    if (auto f0 = session.find_param("fundamental"))
        title += ", fundamental " + session.value_text(*f0, session.instance().param_value(f0->id).value_or(0.0));
    return title;
}

// Each marker is labelled with its harmonic number, not its frequency.
std::vector<Marker> markers_of(const std::vector<Harmonic>& harmonics) {
    std::vector<Marker> markers;
    for (const auto& h : harmonics) markers.push_back({h.freq, std::to_string(h.number)});
    return markers;
}

}  // namespace

// parse_number gives the length of the leading number; spaces after it are skipped. Text that does
// not start with a number has no unit.
std::string unit_of(const std::string& display) {
    const auto number = parse_number(display);
    if (!number) return {};
    std::string rest = display.substr(number->length);
    const auto a = rest.find_first_not_of(' ');
    return a == std::string::npos ? std::string() : rest.substr(a);
}

// Finds the plug-in the same way open_session does, but loads only the library, with no state or
// settings.
std::expected<std::shared_ptr<host::Library>, std::string> load_plugin(const PluginOptions& options) {
    std::string path = options.plugin;
    if (path.empty()) {
        auto found = find_default_plugin();
        if (!found) return std::unexpected(found.error());
        path = *found;
    }
    return Session::load(path);
}

std::expected<Session, std::string> open_session(const PluginOptions& options) {
    // Auto settings are rejected before anything is loaded, because only render has a recording to
    // find the hum in.
    for (const auto& item : options.settings)
        if (is_auto_setting(item))
            return std::unexpected("--set '" + item + "': finding the hum needs a recording; use it with render");
    std::string path = options.plugin;
    if (path.empty()) {
        auto found = find_default_plugin();
        if (!found) return std::unexpected(found.error());
        path = *found;
    }
    auto session = Session::open(path);
    if (!session) return std::unexpected(session.error());
    // State goes first, so any --set value overrides the value the state file held.
    if (!options.state.empty())
        if (auto ok = session->load_state_file(options.state); !ok) return std::unexpected(ok.error());
    if (auto ok = session->apply_settings(options.settings); !ok) return std::unexpected(ok.error());
    return session;
}

// Missing parameters fall back to first 1, 32 harmonics and no stretch; a missing or non-positive
// fundamental gives no series.
std::vector<Harmonic> harmonic_series(const Session& session, double sample_rate) {
    const auto f0 = session.value_of("fundamental");
    if (!f0 || !(*f0 > 0.0)) return {};
    const double first_v = session.value_of("first").value_or(1.0);
    const double count_v = session.value_of("harmonics").value_or(MAX_HARMONIC);
    const double stretch = session.value_of("stretch").value_or(0.0);
    const int first = std::clamp(static_cast<int>(std::round(first_v)), 1, MAX_HARMONIC);
    // A count of 0 or less makes last smaller than first, so the series is empty.
    const int last = std::min(first + static_cast<int>(std::round(count_v)) - 1, MAX_HARMONIC);
    std::vector<Harmonic> series;
    for (int h = first; h <= last; ++h) {
        // With stretch 0 the harmonics are exact multiples; with stretch 0.001, harmonic 10 of 50
        // Hz is 50·10·√1.1 ≈ 524.4 Hz.
        const double f = *f0 * h * std::sqrt(1.0 + stretch * h * h);
        // Stops at the first harmonic at or above half the rate: at 48000 Hz with a 1000 Hz
        // fundamental, 23 harmonics are kept.
        if (f >= sample_rate / 2.0) break;
        series.push_back({h, f});
    }
    return series;
}

// The session must already be started. gains_db is filled in the same order as harmonics, so index
// i of one matches index i of the other.
std::expected<ResponseMeasurement, std::string> measure_response(Session& session, double sample_rate) {
    auto ir = impulse_response(session, sample_rate);
    if (!ir) return std::unexpected(ir.error());
    ResponseMeasurement m;
    // The third argument is 2^20 = 1,048,576.
    m.spectrum = spectrum_of(*ir, sample_rate, std::size_t{1} << 20);
    m.harmonics = harmonic_series(session, sample_rate);
    for (const auto& h : m.harmonics) m.gains_db.push_back(to_db(gain_at(*ir, h.freq, sample_rate)));
    return m;
}

// ---- params ----

std::expected<void, std::string> run_params(const ParamsArgs& args, std::ostream& out) {
    auto session = open_session(args.plugin);
    if (!session) return std::unexpected(session.error());
    const auto& inst = session->instance();
    struct Row {
        const abi::clap_param_info* info;
        double value;
        std::string min, max, def, now, unit;
    };
    std::vector<Row> rows;
    for (const auto& p : session->params()) {
        // A parameter whose value the instance does not report shows its default.
        Row r{&p, inst.param_value(p.id).value_or(p.default_value), {}, {}, {}, {}, {}};
        r.min = session->value_text(p, p.min_value);
        r.max = session->value_text(p, p.max_value);
        r.def = session->value_text(p, p.default_value);
        r.now = session->value_text(p, r.value);
        r.unit = unit_of(r.now);
        rows.push_back(std::move(r));
    }
    if (args.json) {
        out << "{\"plugin\": " << json_string(session->plugin_name()) << ", \"path\": " << json_string(session->path())
            << ", \"parameters\": [";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& r = rows[i];
            const auto& p = *r.info;
            out << (i ? ",\n  " : "\n  ") << "{\"id\": " << p.id << ", \"name\": " << json_string(p.name)
                << ", \"module\": " << json_string(p.module) << ", \"min\": " << json_number(p.min_value)
                << ", \"max\": " << json_number(p.max_value) << ", \"default\": " << json_number(p.default_value)
                << ", \"value\": " << json_number(r.value) << ", \"unit\": " << json_string(r.unit)
                << ", \"min_text\": " << json_string(r.min) << ", \"max_text\": " << json_string(r.max)
                << ", \"default_text\": " << json_string(r.def) << ", \"value_text\": " << json_string(r.now)
                << ", \"stepped\": " << ((p.flags & abi::CLAP_PARAM_IS_STEPPED) ? "true" : "false")
                << ", \"bypass\": " << ((p.flags & abi::CLAP_PARAM_IS_BYPASS) ? "true" : "false")
                << ", \"read_only\": " << ((p.flags & abi::CLAP_PARAM_IS_READONLY) ? "true" : "false") << "}";
        }
        // With no parameters the array closes on the same line, giving "[]".
        out << (rows.empty() ? "]}\n" : "\n]}\n");
        return {};
    }
    // The starting widths are the lengths of the column titles; the range column adds 4 for the "
    // .. " between min and max.
    std::size_t name_w = 4, range_w = 5, def_w = 7, unit_w = 4;
    for (const auto& r : rows) {
        name_w = std::max(name_w, std::string(r.info->name).size());
        range_w = std::max(range_w, r.min.size() + 4 + r.max.size());
        def_w = std::max(def_w, r.def.size());
        unit_w = std::max(unit_w, r.unit.size());
    }
    out << session->plugin_name() << " (" << session->path() << ")\n";
    out << pad("id", 6) << "  " << pad("name", name_w) << "  " << pad("range", range_w) << "  " << pad("default", def_w)
        << "  " << pad("unit", unit_w) << "  value\n";
    for (const auto& r : rows) {
        out << pad(std::to_string(r.info->id), 6) << "  " << pad(r.info->name, name_w) << "  "
            << pad(r.min + " .. " + r.max, range_w) << "  " << pad(r.def, def_w) << "  " << pad(r.unit, unit_w) << "  "
            << r.now << "\n";
    }
    return {};
}

// ---- response ----

std::expected<void, std::string> run_response(const ResponseArgs& args, std::ostream& out) {
    // Written as a negated range so that NaN is also rejected.
    if (!(args.rate >= 1000.0 && args.rate <= 768000.0))
        return std::unexpected("--rate " + fixed(args.rate, 0) + ": expected a sample rate from 1000 to 768000 Hz");
    auto session = open_session(args.plugin);
    if (!session) return std::unexpected(session.error());
    // One channel is enough; a plug-in with fixed ports keeps its own layout.
    if (!session->use_channels(1)) {
        if (!session->instance().port_channels(false)) return std::unexpected("the plug-in has no audio output");
    }
    if (auto ok = session->start(args.rate, 4096); !ok) return std::unexpected(ok.error());
    auto m = measure_response(*session, args.rate);
    if (!m) return std::unexpected(m.error());
    const std::string svg = response_svg(m->spectrum, markers_of(m->harmonics), {svg_title(*session, args.rate)});
    if (auto ok = write_svg(args.out, svg); !ok) return std::unexpected(ok.error());
    // When the plot went to standard output, the table is left out so it does not mix into the
    // SVG.
    if (args.out == "-") return {};  // standard output holds the plot alone

    out << svg_title(*session, args.rate) << "\n";
    if (m->harmonics.empty()) {
        out << "(no harmonic parameters to mark)\n";
    } else {
        out << "harmonic   frequency       gain\n";
        for (std::size_t i = 0; i < m->harmonics.size(); ++i) {
            out << pad_left(std::to_string(m->harmonics[i].number), 8) << "  " << pad_left(fixed(m->harmonics[i].freq, 2), 9)
                << " Hz  " << signed_db(m->gains_db[i]) << "\n";
        }
    }
    out << "plot: " << args.out << "\n";
    return {};
}

// ---- demo ----

std::expected<void, std::string> run_demo(const DemoArgs& args, std::ostream& out) {
    // Eight seconds at 48000 Hz gives 384,000 frames per channel.
    constexpr int RATE = 48000, CHANNELS = 2;
    constexpr double SECONDS = 8.0;
    // The level is read where the filters have settled and the chord sustains.
    constexpr double MEASURE_FROM = 2.0, MEASURE_TO = 7.5;
    constexpr int CHECKED = 10;
    constexpr double REQUIRED_DB = 30.0;
    // The settings are fixed, so every demo run renders and measures the same configuration.
    const std::vector<std::string> settings = {"fundamental=50 Hz", "harmonics=32", "first=1",     "gain=-24 dB",
                                               "odd=-12 dB",        "even=-12 dB",  "tilt=0 dB",   "bandwidth=0.02",
                                               "stretch=0",         "mix=1",        "bypass=off"};

    std::error_code ec;
    // An existing folder is not an error; only a real failure sets ec.
    std::filesystem::create_directories(args.dir, ec);
    if (ec) return std::unexpected("cannot make the folder '" + args.dir + "': " + ec.message());
    const std::string before_path = args.dir + "/hum-before.wav";
    const std::string after_path = args.dir + "/hum-after.wav";
    const std::string svg_path = args.dir + "/response.svg";

    const HumRecording rec = make_hum_recording(RATE, SECONDS, CHANNELS);
    if (auto ok = write_audio(before_path, rec.audio, wav_pcm24(CHANNELS, RATE)); !ok) return ok;

    // The render goes through the same path as the render command, with its summary silenced.
    RenderArgs render;
    render.plugin = {args.plugin, settings, {}};
    render.in = before_path;
    render.out = after_path;
    render.quiet = true;
    if (auto ok = run_render(render, out); !ok) return ok;

    {
        // The response is measured in a separate session of its own, which ends at the close of
        // this block before the files are read back.
        auto session = open_session({args.plugin, settings, {}});
        if (!session) return std::unexpected(session.error());
        (void)session->use_channels(1);
        if (auto ok = session->start(RATE, 4096); !ok) return std::unexpected(ok.error());
        auto m = measure_response(*session, RATE);
        if (!m) return std::unexpected(m.error());
        // The plot is limited to 20 to 5000 Hz.
        PlotOptions plot{svg_title(*session, RATE) + " (hum removal)", 20.0, 5000.0};
        if (auto ok = write_svg(svg_path, response_svg(m->spectrum, markers_of(m->harmonics), plot)); !ok) return ok;
    }

    auto before = read_audio(before_path);
    if (!before) return std::unexpected(before.error());
    auto after = read_audio(after_path);
    if (!after) return std::unexpected(after.error());
    // a = 96,000 and b = 360,000 frames, so each level is read over 264,000 frames.
    const auto a = static_cast<std::size_t>(MEASURE_FROM * RATE), b = static_cast<std::size_t>(MEASURE_TO * RATE);
    // A shorter render would make the segment run past the end of channel 0.
    if (after->frames() < b) return std::unexpected("'" + after_path + "' is shorter than its input");
    auto level_db = [&](const Audio& audio, double freq) {
        // Only the first channel is measured.
        const std::span<const float> seg(audio.channels[0].data() + a, b - a);
        return to_db(tone_amplitude(seg, freq, RATE));
    };

    out << "Velmora demo: " << fixed(rec.hum_hz, 0) << " Hz mains hum under a C4-G4 chord, " << fixed(SECONDS, 0) << " s, "
        << RATE << " Hz stereo\n";
    out << "settings: ";
    for (std::size_t i = 0; i < settings.size(); ++i) out << (i ? ", " : "") << settings[i];
    out << "\n\nharmonic  frequency     before      after  reduction\n";
    // Starts high so that the first checked harmonic sets it; it ends as the smallest reduction
    // over the checked harmonics.
    double worst = 1e9;
    for (int h = 1; h <= rec.hum_harmonics; ++h) {
        const double f = rec.hum_hz * h;
        const double pre = level_db(*before, f), post = level_db(*after, f);
        // Harmonics above CHECKED are printed but do not count toward the pass mark.
        if (h <= CHECKED) worst = std::min(worst, pre - post);
        out << pad_left(std::to_string(h), 8) << "  " << pad_left(fixed(f, 0), 7) << " Hz  " << pad_left(fixed(pre, 1), 6)
            << " dBFS  " << pad_left(fixed(post, 1), 6) << " dBFS  " << pad_left(fixed(pre - post, 1), 6) << " dB\n";
    }
    out << "\nchord notes kept: ";
    for (std::size_t i = 0; i < rec.notes_hz.size(); ++i) {
        const double f = rec.notes_hz[i];
        // Shown as after minus before, so a value near 0 dB means the note came through untouched.
        out << (i ? ", " : "") << fixed(f, 2) << " Hz " << fixed(level_db(*after, f) - level_db(*before, f), 2) << " dB";
    }
    out << "\n\nfiles:\n  " << before_path << "  (the recording with hum)\n  " << after_path
        << "  (after Velmora)\n  " << svg_path << "  (Velmora's measured response)\n";
    // The table and the file list are printed first, so a failed check still shows what was
    // measured.
    if (worst < REQUIRED_DB)
        return std::unexpected("the hum fell by only " + fixed(worst, 1) + " dB at one of the first " +
                               std::to_string(CHECKED) + " harmonics (" + fixed(REQUIRED_DB, 0) + " dB expected)");
    out << "hum reduced by at least " << fixed(worst, 1) << " dB at each of the first " << CHECKED << " harmonics\n";
    return {};
}

}  // namespace velmora_cli
