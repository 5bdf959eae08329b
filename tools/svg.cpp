/*
 * Builds a standalone SVG plot of a magnitude response as one string: the frequency range is fixed
 * first, then every pixel column of the plot area gets the lowest and highest dB of its bins. The
 * dB axis is chosen from those extremes, and the grid, labels, frame, harmonic markers and curve
 * are appended in that order. One frequency-to-x mapping is shared by the curve, the ticks and the
 * markers, so they line up.
 */
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/number_format.h"

namespace velmora_cli {

namespace {

constexpr double WIDTH = 960.0, HEIGHT = 540.0;
constexpr double LEFT = 70.0, RIGHT = 30.0, TOP = 50.0, BOTTOM = 60.0;
// The plot area is 860 by 430 units (960 − 70 − 30, 540 − 50 − 60).
constexpr double PLOT_W = WIDTH - LEFT - RIGHT, PLOT_H = HEIGHT - TOP - BOTTOM;

// Every coordinate and dB label goes through this one-decimal form.
std::string num(double v) { return kelv::core::format_fixed(v, 1); }

// Title and marker labels are placed in text content, so the markup characters among them are
// replaced with entities.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Frequencies of 1000 Hz and above are shown in thousands with a "k" suffix, so 2000 is written as
// 2 followed by k.
std::string freq_label(double f) {
    if (f >= 1000.0) return kelv::core::format_general(f / 1000.0) + "k";
    return kelv::core::format_general(f);
}

}  // namespace

std::string response_svg(const Spectrum& spectrum, const std::vector<Marker>& markers, const PlotOptions& options) {
    const double nyquist = spectrum.sample_rate / 2.0;
    // A max_freq of zero or below means Nyquist, and larger values are capped at it: at 48 kHz,
    // asking for 30000 gives 24000.
    const double f_hi = options.max_freq > 0.0 ? std::min(options.max_freq, nyquist) : nyquist;
    // Clamped to at least 1 Hz so log10 stays finite, and to at most half of f_hi so the axis
    // spans at least an octave.
    const double f_lo = std::clamp(options.min_freq, 1.0, f_hi / 2.0);
    const double log_lo = std::log10(f_lo), log_span = std::log10(f_hi) - log_lo;
    auto x_of = [&](double f) { return LEFT + PLOT_W * (std::log10(f) - log_lo) / log_span; };
    auto f_of = [&](double x) { return std::pow(10.0, log_lo + log_span * (x - LEFT) / PLOT_W); };

    // Each pixel column shows the lowest and highest level of the bins it
    // covers, so notches narrower than a pixel still reach their depth.
    const int columns = static_cast<int>(PLOT_W);
    std::vector<double> lo(columns), hi(columns);
    double db_min = std::numeric_limits<double>::infinity(), db_max = -db_min;
    for (int col = 0; col < columns; ++col) {
        // Bins from ceil(fa/bin_hz) up to but not including ceil(fb/bin_hz) fall to this column,
        // so each bin falls in only one column: with bin_hz 10, fa 23 and fb 31 give bin 3 alone.
        const double fa = f_of(LEFT + col), fb = f_of(LEFT + col + 1);
        const auto ka = static_cast<std::size_t>(std::ceil(fa / spectrum.bin_hz));
        const auto kb = static_cast<std::size_t>(std::ceil(fb / spectrum.bin_hz));
        double a = std::numeric_limits<double>::infinity(), b = -a;
        for (std::size_t k = ka; k < kb && k < spectrum.magnitude.size(); ++k) {
            const double d = to_db(spectrum.magnitude[k]);
            a = std::min(a, d);
            b = std::max(b, d);
        }
        // Low columns narrower than a bin, or past the last bin, have no bins, so they take the
        // level at their centre frequency.
        if (a > b) a = b = to_db(spectrum.at((fa + fb) / 2.0));
        lo[col] = a;
        hi[col] = b;
        db_min = std::min(db_min, a);
        db_max = std::max(db_max, b);
    }
    // One dB of headroom is added and the result is rounded up to a multiple of 6, at least 6: a
    // peak of 4.2 dB gives 6, and one of 7 dB gives 12.
    const double top_db = std::max(6.0, std::ceil((db_max + 1.0) / 6.0) * 6.0);
    // Rounded down the same way and kept within −120 to −6: a minimum of −40.5 dB gives −42.
    const double bottom_db = std::max(-120.0, std::min(-6.0, std::floor((db_min - 1.0) / 6.0) * 6.0));
    double step = 6.0;
    while ((top_db - bottom_db) / step > 12.0) step *= 2.0;
    // Levels outside the axis are clamped to its edge, so the curve never leaves the frame.
    auto y_of = [&](double db) { return TOP + PLOT_H * (top_db - std::clamp(db, bottom_db, top_db)) / (top_db - bottom_db); };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(WIDTH) + "\" height=\"" + num(HEIGHT) +
           "\" viewBox=\"0 0 " + num(WIDTH) + " " + num(HEIGHT) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + num(WIDTH / 2) + "\" y=\"28\" text-anchor=\"middle\" font-size=\"16\">" +
           escape(options.title) + "</text>\n";

    // Grid and axes.
    svg += "<g stroke=\"#ddd\" stroke-width=\"1\">\n";
    // The small tolerance keeps the top grid line if repeated addition lands just above top_db.
    for (double db = bottom_db; db <= top_db + 1e-9; db += step)
        svg += "<line x1=\"" + num(LEFT) + "\" y1=\"" + num(y_of(db)) + "\" x2=\"" + num(LEFT + PLOT_W) +
               "\" y2=\"" + num(y_of(db)) + "\"/>\n";
    std::vector<double> freq_ticks;
    // Ticks fall at 1, 2 and 5 times each power of ten within range: from 20 Hz to 24 kHz this
    // gives 20, 50, 100 and so on up to 20k.
    for (double decade = 1.0; decade <= f_hi; decade *= 10.0)
        for (double m : {1.0, 2.0, 5.0})
            if (m * decade >= f_lo && m * decade <= f_hi) freq_ticks.push_back(m * decade);
    for (double f : freq_ticks)
        svg += "<line x1=\"" + num(x_of(f)) + "\" y1=\"" + num(TOP) + "\" x2=\"" + num(x_of(f)) + "\" y2=\"" +
               num(TOP + PLOT_H) + "\"/>\n";
    svg += "</g>\n";
    svg += "<g fill=\"#333\">\n";
    for (double db = bottom_db; db <= top_db + 1e-9; db += step)
        svg += "<text x=\"" + num(LEFT - 8) + "\" y=\"" + num(y_of(db) + 4) + "\" text-anchor=\"end\">" +
               num(db).substr(0, num(db).size() - 2) + "</text>\n";
    for (double f : freq_ticks)
        svg += "<text x=\"" + num(x_of(f)) + "\" y=\"" + num(TOP + PLOT_H + 18) + "\" text-anchor=\"middle\">" +
               freq_label(f) + "</text>\n";
    svg += "<text x=\"" + num(LEFT + PLOT_W / 2) + "\" y=\"" + num(HEIGHT - 14) +
           "\" text-anchor=\"middle\">Frequency (Hz)</text>\n";
    svg += "<text transform=\"translate(18 " + num(TOP + PLOT_H / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">Gain (dB)</text>\n";
    svg += "</g>\n";
    svg += "<rect x=\"" + num(LEFT) + "\" y=\"" + num(TOP) + "\" width=\"" + num(PLOT_W) + "\" height=\"" +
           num(PLOT_H) + "\" fill=\"none\" stroke=\"#333\"/>\n";

    // Harmonic positions.
    svg += "<g stroke=\"#e07020\" stroke-width=\"1\" stroke-dasharray=\"3 3\">\n";
    // Markers outside the range are left out, not clamped to an edge.
    for (const auto& m : markers)
        if (m.freq >= f_lo && m.freq <= f_hi)
            svg += "<line x1=\"" + num(x_of(m.freq)) + "\" y1=\"" + num(TOP) + "\" x2=\"" + num(x_of(m.freq)) +
                   "\" y2=\"" + num(TOP + PLOT_H) + "\"/>\n";
    svg += "</g>\n<g fill=\"#e07020\" font-size=\"10\" text-anchor=\"middle\">\n";
    double last_label = -1e9;
    for (const auto& m : markers) {
        if (m.freq < f_lo || m.freq > f_hi) continue;
        const double x = x_of(m.freq);
        // Only the last drawn label is compared, so markers given in rising frequency keep their
        // lines but lose any label within 14 units of the previous one.
        if (x - last_label < 14.0) continue;
        last_label = x;
        svg += "<text x=\"" + num(x) + "\" y=\"" + num(TOP - 6) + "\">" + escape(m.label) + "</text>\n";
    }
    svg += "</g>\n";

    // The measured curve.
    svg += "<path fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" stroke-linejoin=\"round\" d=\"";
    for (int col = 0; col < columns; ++col) {
        // Each column is drawn at its pixel centre.
        const double x = LEFT + col + 0.5;
        svg += (col == 0 ? "M" : " L") + num(x) + "," + num(y_of(hi[col]));
        // When the lowest level is more than 0.05 dB below the highest, the path drops straight
        // down at the same x, so a notch inside one column is drawn to its full depth.
        if (lo[col] < hi[col] - 0.05) svg += " L" + num(x) + "," + num(y_of(lo[col]));
    }
    svg += "\"/>\n</svg>\n";
    return svg;
}

}  // namespace velmora_cli
