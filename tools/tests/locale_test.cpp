// Numbers the program writes and reads do not follow the process's locale:
// under German conventions (decimal comma, grouping) they stay "1234.50".

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "cli_test_util.h"
#include "commands.h"
#include "number_text.h"
#include "progress.h"

namespace velmora_cli::testing {
namespace {

// Builds a German locale in a scratch folder (no system locale needed) and
// makes it the process's own for the test's span.
class GermanLocale {
public:
    GermanLocale() : dir_("locale") {
        const std::string cmd = "localedef -i de_DE -f UTF-8 " + quote(dir_ / "de_DE.UTF-8") + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        ::setenv("LOCPATH", dir_.path().c_str(), 1);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~GermanLocale() {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    bool active() const { return active_; }

private:
    ScratchDir dir_;
    bool active_ = false;
};

TEST(NumberText, IsTheSameInEveryLocale) {
    const GermanLocale german;
    if (!german.active()) GTEST_SKIP() << "localedef could not build de_DE";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    EXPECT_EQ(fixed(1234.5, 2), "1234.50");
    EXPECT_EQ(fixed(-0.001, 2), "0.00");
    EXPECT_EQ(signed_fixed(3.25, 1, 6), "  +3.2");
    const auto n = parse_number(" +49.73 Hz");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value, 49.73);
    EXPECT_EQ(n->length, 7u);
    EXPECT_FALSE(parse_number("Hz"));
    EXPECT_FALSE(parse_number("+-1"));
    EXPECT_EQ(unit_of("110.00 Hz"), "Hz");
    EXPECT_EQ(unit_of("-24.00 dB"), "dB");
    EXPECT_EQ(Progress::line(1.5, 0.0, 1.0, 1, 1), "0:02 of audio  0:01 elapsed  1.5x real time");
}

}  // namespace
}  // namespace velmora_cli::testing
