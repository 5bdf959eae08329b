// Expressions: any text gives a tree or one message; evaluation is total and
// repeatable, a constant tree ignores its environment, and a number written
// by format_number reads back as the same number.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/expr.h"
#include "blocks/graph.h"
#include "fuzz/check.h"

namespace {

namespace expr = kelv::blocks::expr;

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::optional<std::size_t> resolve(std::string_view name) {
    if (name == "a") return 0;
    if (name == "b") return 1;
    if (name == "lfo") return 2;
    if (name == "far") return 1000;  // beyond the table: evaluation must still be safe
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tree = expr::Expr::parse(text, resolve);
    if (!tree) {
        KELV_REQUIRE(!tree.error().empty());
        return 0;
    }
    KELV_REQUIRE(*tree != nullptr);
    const float table[] = {0.3f, 7.0f, -0.25f};
    const expr::Env env{table, 44100.0f, 90.0f};
    const float value = expr::eval(**tree, env);
    KELV_REQUIRE(same(value, expr::eval(**tree, env)));
    if (expr::is_const(**tree)) {
        const float other[] = {-5.0f};
        KELV_REQUIRE(same(value, expr::eval(**tree, expr::Env{other, 8000.0f, 300.0f})));
    }
    if (std::isfinite(value)) {
        const std::string written = kelv::blocks::format_number(value);
        const auto back = expr::Expr::parse(written, resolve);
        KELV_REQUIRE(back.has_value());
        KELV_REQUIRE(expr::eval(**back, env) == value);
    }
    return 0;
}
