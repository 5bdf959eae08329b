#pragma once
// What a fuzz target demands of the code under test: a broken promise stops
// the run with a message, and libFuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>

namespace kelv::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what);
    std::abort();
}

}  // namespace kelv::fuzz

#define KELV_REQUIRE(cond) \
    do {                   \
        if (!(cond)) ::kelv::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)
