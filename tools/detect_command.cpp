// `velmora detect`: the mains hum in a recording.

#include <algorithm>

#include "commands.h"
#include "hum.h"
#include "number_text.h"

namespace velmora_cli {

std::expected<void, std::string> run_detect(const DetectArgs& args, std::ostream& out) {
    // Either bound being nonzero means a range was asked for. With both at zero, detect_hum
    // searches its default bands near 50 and 60 Hz.
    const bool range = args.low_hz != 0.0 || args.high_hz != 0.0;
    // Written as a negation so that NaN bounds fail too. For example, 0.5 to 70 fails the lower
    // bound, and 60 to 60 fails min < max.
    if (range && !(args.low_hz >= 1.0 && args.high_hz > args.low_hz && args.high_hz <= 1000.0))
        return std::unexpected("--min-hz " + fixed(args.low_hz, 2) + " and --max-hz " + fixed(args.high_hz, 2) +
                               ": expected 1 <= min < max <= 1000");
    auto hum = detect_hum(args.file, {args.low_hz, args.high_hz, args.stop});
    if (!hum) return std::unexpected(hum.error());
    if (args.json) {
        std::string file;
        // Builds a JSON string: quotes and backslashes are escaped. Bytes below 0x20 are dropped
        // instead of escaped, so the string stays valid JSON.
        for (const char c : args.file) {
            if (c == '"' || c == '\\') file += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) file += c;
        }
        out << "{\"file\": \"" << file << "\", \"fundamental_hz\": " << fixed(hum->fundamental_hz, 4)
            << ", \"uncertainty_hz\": " << fixed(hum->uncertainty_hz, 4) << ", \"harmonics\": " << hum->harmonics
            << ", \"strongest_db\": " << fixed(hum->strongest_db, 1) << ", \"presence\": " << fixed(hum->presence, 2)
            << ", \"confidence\": \"" << hum->confidence
            << "\"}\n";
        return {};
    }
    // The uncertainty is raised to 0.001 so three decimals never print "0.000". The strongest
    // level is clamped at HUM_SNR_CAP_DB, so reaching it is printed as "or more".
    out << args.file << ": hum at " << hum_text(*hum) << " (within " << fixed(std::max(hum->uncertainty_hz, 0.001), 3) << " Hz), "
        << hum->harmonics << " harmonic" << (hum->harmonics == 1 ? "" : "s") << " above the noise (the strongest "
        << (hum->strongest_db >= HUM_SNR_CAP_DB ? "60 dB or more" : fixed(hum->strongest_db, 1) + " dB")
        << "), confidence " << hum->confidence << "\n";
    return {};
}

}  // namespace velmora_cli
