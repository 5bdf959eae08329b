// Unit words in --set: a metric prefix on the parameter's unit scales the
// number, any other unit word is refused with a message that says why.

#include <gtest/gtest.h>

#include "cli_test_util.h"

namespace velmora_cli::testing {
namespace {

TEST(CliUnitWords, PrefixesScaleAndOtherUnitsAreRefused) {
    const RunResult scaled = run_velmora({"params", "--set", "fundamental=1.5 kHz", "--set", "gain=-3 db"});
    ASSERT_EQ(scaled.status, 0) << scaled.err;
    EXPECT_NE(scaled.out.find("1500.00 Hz"), std::string::npos) << scaled.out;
    EXPECT_NE(scaled.out.find("-3.00 dB"), std::string::npos) << scaled.out;

    struct Refused {
        const char* setting;
        const char* message;
    } cases[] = {
        {"fundamental=50 kHz", "Fundamental = '50 kHz' is outside its range 20.00 Hz to 2000.00 Hz"},
        {"fundamental=50 kOhm", "'kOhm' is not a unit of Fundamental, which takes Hz with or without a metric prefix (as in kHz)"},
        {"fundamental=1.5k", "'k' is not a unit of Fundamental, which takes Hz with or without a metric prefix (as in kHz)"},
        {"gain=-3 kdB", "'kdB' is not a unit of Gain, which takes dB"},
        {"fundamental=loud", "the plug-in cannot read 'loud' as a value of Fundamental"},
    };
    for (const Refused& c : cases) {
        const RunResult r = run_velmora({"params", "--set", c.setting});
        EXPECT_NE(r.status, 0) << c.setting;
        EXPECT_EQ(r.err_lines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.setting << "\n" << r.err;
    }
}

}  // namespace
}  // namespace velmora_cli::testing
