// The plot is the same file whatever locale the process runs in.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/tests/decimal_comma_locale.h"
#include "svg.h"

namespace velmora_cli::testing {
namespace {

// Sets up a fixed spectrum so that only number formatting can change the SVG: 16001 bins 1.5 Hz
// apart cover 0 to 24000 Hz, half of 48000, and the magnitudes vary between 0.5 and 1.5.
std::string plot() {
    Spectrum spectrum;
    spectrum.sample_rate = 48000.0;
    spectrum.bin_hz = 1.5;
    spectrum.magnitude.resize(16001);
    for (std::size_t k = 0; k < spectrum.magnitude.size(); ++k)
        spectrum.magnitude[k] = 1.0 + 0.5 * std::sin(static_cast<double>(k) * 0.01);
    const std::vector<Marker> markers = {{110.0, "1"}, {220.0, "2"}, {1234.5, "3"}};
    return response_svg(spectrum, markers, {"Velmora at 110.50 Hz", 20.0, 0.0});
}

TEST(LocaleText, PlotIsTheSameUnderADecimalCommaLocale) {
    const std::string reference = plot();
    // These checks run before any locale change, so the later comparison is not made between two
    // outputs that both carry decimal commas.
    ASSERT_NE(reference.find("width=\"960.0\""), std::string::npos);
    ASSERT_NE(reference.find(">2k</text>"), std::string::npos);
    KELV_USE_DECIMAL_COMMA_LOCALE(locale);
    // Rebuilt after the locale macro; it must match the reference byte for byte.
    EXPECT_EQ(plot(), reference);
}

}  // namespace
}  // namespace velmora_cli::testing
