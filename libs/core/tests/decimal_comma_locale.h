#pragma once
// Runs part of a test the way a host that called setlocale(LC_ALL, "") in a
// German desktop session runs it: decimal comma in the C and C++ global
// locales. A fresh machine has no such locale compiled, so it is built with
// localedef into a temporary folder and found through LOCPATH.
//
// Use:  DecimalCommaLocale locale;  ASSERT_TRUE(locale.ready()) << locale.problem();
// or the macro below, which skips only when localedef itself is missing.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>
#include <unistd.h>

namespace kelv::test {

class DecimalCommaLocale {
public:
    DecimalCommaLocale() {
        tool_ = find_localedef();
        if (tool_.empty()) {
            problem_ = "localedef is not installed (Debian: libc-bin and locales)";
            return;
        }
        char folder[] = "/tmp/kelv-locale-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            problem_ = "cannot make a temporary folder for the locale";
            return;
        }
        folder_ = folder;
        const std::string target = folder_ + "/de_DE.UTF-8";
        const std::string command = tool_ + " -i de_DE -f UTF-8 " + target + " >" + folder_ + "/log 2>&1";
        // localedef exits with 1 on mere warnings; the compiled files decide.
        (void)std::system(command.c_str());
        if (!std::filesystem::exists(target + "/LC_NUMERIC")) {
            problem_ = "localedef could not build de_DE.UTF-8 (is the locales package installed?): " + log();
            return;
        }
        ::setenv("LOCPATH", folder_.c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
            problem_ = "setlocale refused the de_DE.UTF-8 just built in " + folder_;
            return;
        }
        try {
            std::locale::global(std::locale("de_DE.UTF-8"));
        } catch (const std::exception& e) {
            problem_ = std::string("the C++ library refused the de_DE.UTF-8 locale: ") + e.what();
            return;
        }
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        if (std::string(probe) != "1,5") {
            problem_ = std::string("the locale is active but printf still writes ") + probe;
            return;
        }
        ready_ = true;
    }

    ~DecimalCommaLocale() {
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool ready() const { return ready_; }
    bool tool_missing() const { return tool_.empty(); }
    const std::string& problem() const { return problem_; }

private:
    static std::string find_localedef() {
        for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
            const std::string path = std::string(dir) + "/localedef";
            if (::access(path.c_str(), X_OK) == 0) return path;
        }
        return {};
    }

    std::string log() const {
        std::string text;
        if (FILE* f = std::fopen((folder_ + "/log").c_str(), "r")) {
            char buffer[512];
            const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
            text.assign(buffer, n);
            std::fclose(f);
        }
        return text;
    }

    std::string tool_;
    std::string folder_;
    std::string problem_;
    bool ready_ = false;
};

}  // namespace kelv::test

// Switches to the decimal-comma locale until the end of the enclosing scope.
// Skips the test when localedef is missing; fails it when the locale cannot
// be built or switched to.
#define KELV_USE_DECIMAL_COMMA_LOCALE(name)                                  \
    ::kelv::test::DecimalCommaLocale name;                                \
    if (name.tool_missing()) GTEST_SKIP() << name.problem();                 \
    ASSERT_TRUE(name.ready()) << name.problem()
