// Graph compilation: names resolved, constants folded and range-checked,
// blocks created and configured, meters wired to parameters.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "blocks/graph.h"
#include "core/number_format.h"

namespace kelv::blocks {
namespace {

// A modulator's shape must match one of these names exactly, including case. Its position in this
// list becomes its Shape value in from_spec, so "sine" is 0 and "random" is 4.
constexpr std::string_view SHAPES[] = {"sine", "triangle", "saw", "square", "random"};

// These ranges are for values that have no block ArgInfo of their own: a modulator's rate, the
// bypass and mix amounts of a wrapped node, and the gain of a parallel branch.
const ArgInfo RATE_ARG{.name = "rate", .unit = "Hz", .choices = {}, .help = {},
                       .min = 0.001f, .max = 200.0f, .default_value = 1.0f};
const ArgInfo MIX_ARG{.name = "mix", .unit = {}, .choices = {}, .help = {},
                      .min = 0.0f, .max = 1.0f, .default_value = 0.0f};
const ArgInfo GAIN_ARG{.name = "gain_db", .unit = "dB", .choices = {}, .help = {},
                       .min = -96.0f, .max = 48.0f, .default_value = 0.0f};

// Puts ", " between the names that the callable takes from each item. An empty range gives an
// empty string, which compile_arg relies on when it appends the modulator names.
template <class Range, class Name>
std::string join(const Range& items, Name name) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += name(item);
    }
    return out;
}

// This is the overload for plain name lists such as choices, meters and parameter ids.
std::string join(std::span<const std::string_view> items) {
    return join(items, [](std::string_view s) { return std::string(s); });
}

// Round to nearest without leaving the defined range of the conversion.
float to_float(double x) {
    constexpr double LIMIT = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
    // In round-to-nearest, finite values at or past LIMIT would round to infinity, so they become
    // infinity with x's sign. NaN and infinities fail isfinite and go straight to the plain cast.
    if (std::isfinite(x) && std::fabs(x) >= LIMIT) {
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(x > 0 ? 1 : -1));
    }
    // Between FLT_MAX and LIMIT the nearest float is FLT_MAX, so the value is clamped there. In
    // both cases checked_constant then reports a range error rather than keeping the value.
    if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) {
        return x > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    }
    return static_cast<float>(x);
}

bool is_white_space(char32_t c) {
    // This is the same set that is_space in expr.cpp uses, so trimming a choice here and skipping
    // spaces in an expression agree on what a space is.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the UTF-8 character at i; an invalid byte counts as one character.
char32_t decode(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3
    // and 11110xxx gives 4. A continuation byte or any other lead gives 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // When the length is 0, or the sequence would run past the end, the result is U+FFFD with
    // length 1, so the caller still moves forward one byte.
    if (n == 0 || i + n > s.size()) {
        length = 1;
        return 0xFFFD;
    }
    // The lead byte keeps its low 7 - n payload bits, for example 5 bits for a 2-byte lead, and
    // each following byte adds six more.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    length = n;
    return c;
}

std::string_view trim_white_space(std::string_view s) {
    // The scan walks every character. begin ends up at the start of the first non-space character
    // and end at the end of the last one. For "  saw\t", begin is 2 and end is 5, which gives
    // "saw". Empty or all-space input leaves begin = size and end = 0, which gives an empty view.
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        if (!is_white_space(decode(s, i, n))) {
            begin = std::min(begin, i);
            end = i + n;
        }
        i += n;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// Only A to Z are folded. All other bytes, including UTF-8 sequences, must match exactly, and the
// byte lengths must be equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The first character must be an ASCII letter and every character must be a letter, digit or
// underscore. "lfo_2" passes, while "2lfo" and "_lfo" fail. Any name that passes is read by
// Parser::name as one token.
bool usable_name(std::string_view id) {
    if (id.empty()) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(id.front())) return false;
    for (char c : id) {
        if (!letter(c) && !digit(c) && c != '_') return false;
    }
    return true;
}

// For a rate of 500 labelled "modulator 'lfo' rate", the message is "modulator 'lfo' rate is 500,
// outside the range 0.001 to 200 Hz".
std::string range_error(const std::string& label, float v, const ArgInfo& d) {
    std::string out = label + " is " + format_number(v) + ", outside the range " + format_number(d.min) +
                      " to " + format_number(d.max);
    if (!d.unit.empty()) {
        out += ' ';
        out += d.unit;
    }
    return out;
}

std::expected<Arg, std::string> checked_constant(float v, const ArgInfo& d, const std::string& label) {
    // NaN and infinities fail the isfinite test even when the bounds would admit them. The
    // constant is returned with a null expression.
    if (!std::isfinite(v) || v < d.min || v > d.max) return std::unexpected(range_error(label, v, d));
    return Arg{nullptr, v};
}

// A compiled node option: constants become Const trees, expressions stay.
std::expected<std::unique_ptr<expr::Node>, std::string> compile_option(const ArgValue& value, const ArgInfo& d,
                                                                       const Compiler& compiler,
                                                                       const std::string& label) {
    auto arg = compile_arg(value, d, compiler, label);
    if (!arg) return std::unexpected(std::move(arg.error()));
    if (arg->expression) return std::move(arg->expression);
    // Callers always get a tree back, so a constant option and an expression option are stored the
    // same way.
    return expr::constant(arg->value);
}

std::expected<Node, std::string> compile_block(const NodeSpec::Single& single, const Compiler& compiler,
                                               const std::string& path) {
    const BlockInfo* info = compiler.find_block(single.block);
    if (!info) {
        return std::unexpected(path + ": there is no block called '" + single.block + "'. The blocks are: " +
                               join(catalogue(), [](const BlockInfo* b) { return std::string(b->name); }));
    }
    auto arg_names = [&] { return join(info->args, [](const ArgInfo& a) { return std::string(a.name); }); };
    // Every given name is checked before any value is compiled, so a misspelt argument name is
    // reported ahead of a bad value for another argument.
    for (const auto& [name, value] : single.args) {
        const bool known = std::ranges::any_of(info->args, [&](const ArgInfo& a) { return a.name == name; });
        if (!known) {
            return std::unexpected(path + ": the block '" + single.block + "' has no argument '" + name +
                                   "'. Its arguments are: " + arg_names());
        }
    }

    BlockNode node;
    node.info = info;
    std::vector<float> configure_values;
    // Arguments are compiled in info->args order, so node.args[i] always belongs to info->args[i].
    // An argument that is not given takes its default. If a name is given twice, find_if uses the
    // first one.
    for (const ArgInfo& d : info->args) {
        auto given = std::ranges::find_if(single.args, [&](const auto& pair) { return pair.first == d.name; });
        if (given == single.args.end()) {
            node.args.push_back(Arg{nullptr, d.default_value});
            configure_values.push_back(d.default_value);
            continue;
        }
        auto arg = compile_arg(given->second, d, compiler, path + ": " + single.block + "." + std::string(d.name));
        if (!arg) return std::unexpected(std::move(arg.error()));
        // configure receives only numbers. An argument that stays an expression is configured with
        // its default value.
        configure_values.push_back(arg->expression ? d.default_value : arg->value);
        node.args.push_back(std::move(*arg));
    }
    node.values.assign(node.args.size(), 0.0f);
    // The block is created and configured once here, with one value per argument, before any meter
    // is bound.
    node.block = info->make();
    node.block->configure(configure_values);

    // Each meter is stored as a pair: its position in info->meters and the position of its target
    // in param_ids. A modulator name cannot be a meter's target.
    for (const auto& [meter, param] : single.meters) {
        auto m = std::ranges::find(info->meters, std::string_view(meter));
        if (m == info->meters.end()) {
            std::string rest = info->meters.empty() ? "It has no meters." : "Its meters are: " + join(info->meters);
            return std::unexpected(path + ": the block '" + single.block + "' has no meter '" + meter + "'. " + rest);
        }
        auto ids = compiler.param_ids();
        auto p = std::ranges::find(ids, std::string_view(param));
        if (p == ids.end()) {
            return std::unexpected(path + ": the meter '" + meter + "' is bound to '" + param +
                                   "', which is not a parameter");
        }
        node.meters.emplace_back(static_cast<std::size_t>(m - info->meters.begin()),
                                 static_cast<std::size_t>(p - ids.begin()));
    }
    return Node{std::move(node)};
}

}  // namespace

std::string format_number(float value) {
    // NaN and infinities have no digits, so they get fixed words.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The shortest digits that read back as the same float, then written out
    // in full: d.ddde±x becomes a plain decimal.
    const core::ShortestDecimal shortest = core::shortest_decimal(value);
    const std::string& digits = shortest.digits;
    const int exponent = shortest.exponent;
    std::string out;
    if (shortest.negative) out += '-';
    // The point sits after digit number (exponent + 1).
    const int point = exponent + 1;
    // Worked example: 0.001f has digits "1" and exponent -3. So point is -2, and the output is
    // "0.", then two zeros, then "1".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// param_ids and extra_blocks are kept as spans, so the arrays behind them must outlive the
// Compiler. In from_spec, the Compiler lives only for the duration of that call.
Compiler::Compiler(std::vector<std::string> modulator_ids, std::span<const std::string_view> param_ids,
                   std::span<const BlockInfo* const> extra_blocks)
    : modulator_ids_(std::move(modulator_ids)), param_ids_(param_ids), extra_blocks_(extra_blocks) {}

// Parameters get slots 0 to P - 1 and modulators get P + j. This is the same layout as
// Graph::values_ in from_spec. from_spec rules out a name that is both a parameter and a
// modulator.
std::optional<std::size_t> Compiler::resolve(std::string_view name) const {
    for (std::size_t i = 0; i < param_ids_.size(); ++i) {
        if (param_ids_[i] == name) return i;
    }
    for (std::size_t j = 0; j < modulator_ids_.size(); ++j) {
        if (modulator_ids_[j] == name) return param_ids_.size() + j;
    }
    return std::nullopt;
}

std::expected<std::unique_ptr<expr::Node>, std::string> Compiler::parse(std::string_view text) const {
    return expr::Expr::parse(text, [this](std::string_view name) { return resolve(name); });
}

const BlockInfo* Compiler::find_block(std::string_view name) const {
    // The built-in lookup comes first, so an extra block with the same name as a built-in is never
    // returned.
    if (const BlockInfo* info = blocks::find(name)) return info;
    for (const BlockInfo* info : extra_blocks_) {
        if (info->name == name) return info;
    }
    return nullptr;
}

std::expected<Arg, std::string> compile_arg(const ArgValue& value, const ArgInfo& d, const Compiler& compiler,
                                            const std::string& label) {
    // A number skips choices and parsing. It is narrowed by to_float and range-checked.
    if (const double* x = value.as_number()) return checked_constant(to_float(*x), d, label);

    const std::string& text = *value.as_text();
    // Choices are tried before the text is parsed, so a matching choice always wins over an
    // expression. The choice's position becomes the value, for example 2.0 for the third choice.
    if (!d.choices.empty()) {
        const std::string_view trimmed = trim_white_space(text);
        for (std::size_t i = 0; i < d.choices.size(); ++i) {
            if (equal_ignoring_ascii_case(trimmed, d.choices[i])) return Arg{nullptr, static_cast<float>(i)};
        }
    }
    auto parsed = compiler.parse(text);
    if (!parsed) {
        // The error lists every name an expression may use: parameters first, then modulators.
        std::string names = join(compiler.param_ids());
        for (const std::string& id : compiler.modulator_ids()) {
            if (!names.empty()) names += ", ";
            names += id;
        }
        const std::string e2 = parsed.error() + ". The names available are: " + names;
        if (!d.choices.empty()) {
            return std::unexpected(label + ": '" + text + "' is not one of " + join(d.choices) +
                                   " and not a valid expression (" + e2 + ")");
        }
        return std::unexpected(label + ": " + e2);
    }
    // is_const excludes slots, rate, tempo and sync, so the rate and tempo given to eval here are
    // never read. The folded value is then range-checked like a number.
    if (expr::is_const(**parsed)) {
        return checked_constant(expr::eval(**parsed, expr::Env{{}, 48000.0f, 120.0f}), d, label);
    }
    if (d.fixed) {
        return std::unexpected(label + " is fixed when the plugin is built, so it must be a number and cannot follow a parameter");
    }
    // An expression that reads live values keeps its tree, and its value field holds the default.
    return Arg{std::move(*parsed), d.default_value};
}

std::expected<Node, std::string> compile_node(const NodeSpec& spec, const Compiler& compiler,
                                              const std::string& path) {
    // The tree is built depth-first. Each child gets a path such as graph.chain[0].parallel[1] for
    // its messages, and the first error anywhere is passed up unchanged.
    std::expected<Node, std::string> body = std::unexpected(std::string());
    if (const auto* single = std::get_if<NodeSpec::Single>(&spec.body)) {
        body = compile_block(*single, compiler, path);
    } else if (const auto* chain = std::get_if<NodeSpec::Chain>(&spec.body)) {
        Chain out;
        for (std::size_t i = 0; i < chain->nodes.size(); ++i) {
            auto child = compile_node(chain->nodes[i], compiler, path + ".chain[" + std::to_string(i) + "]");
            if (!child) return child;
            out.nodes.push_back(std::move(*child));
        }
        body = Node{std::move(out)};
    } else {
        // Any body that is neither Single nor Chain is read as Parallel.
        const auto& parallel = std::get<NodeSpec::Parallel>(spec.body);
        Parallel out;
        for (std::size_t i = 0; i < parallel.branches.size(); ++i) {
            const BranchSpec& branch = parallel.branches[i];
            const std::string bp = path + ".parallel[" + std::to_string(i) + "]";
            auto child = compile_node(branch.node, compiler, bp);
            if (!child) return child;
            Branch b;
            b.node = std::make_unique<Node>(std::move(*child));
            // A branch gain is checked against GAIN_ARG, which is -96 to 48 dB. If no gain is
            // given, b.gain keeps the value Branch starts with.
            if (branch.gain_db) {
                auto gain = compile_option(*branch.gain_db, GAIN_ARG, compiler, bp + " gain_db");
                if (!gain) return std::unexpected(std::move(gain.error()));
                b.gain = std::move(*gain);
            }
            out.branches.push_back(std::move(b));
        }
        body = Node{std::move(out)};
    }
    if (!body) return body;
    // A MixNode wrapper is added only when at least one of only, bypass or mix is present.
    // Otherwise the body is returned as it is.
    if (!spec.only && !spec.bypass && !spec.mix) return body;

    auto mix = std::make_unique<MixNode>();
    // bypass and mix are both checked against MIX_ARG, which is 0 to 1.
    if (spec.bypass) {
        auto bypass = compile_option(*spec.bypass, MIX_ARG, compiler, path + " bypass");
        if (!bypass) return std::unexpected(std::move(bypass.error()));
        mix->bypass = std::move(*bypass);
    }
    if (spec.mix) {
        auto amount = compile_option(*spec.mix, MIX_ARG, compiler, path + " mix");
        if (!amount) return std::unexpected(std::move(amount.error()));
        mix->mix = std::move(*amount);
    }
    if (spec.only) mix->only.emplace(spec.only->begin(), spec.only->end());
    mix->inner = std::make_unique<Node>(std::move(*body));
    return Node{std::move(mix)};
}

std::expected<Graph, std::string> Graph::from_str(std::string_view text, std::span<const std::string_view> param_ids) {
    auto spec = spec::from_str(text);
    if (!spec) return std::unexpected(std::move(spec.error()));
    return from_spec(*spec, param_ids);
}

std::expected<Graph, std::string> Graph::from_spec(const GraphSpec& spec, std::span<const std::string_view> param_ids) {
    return from_spec(spec, param_ids, {});
}

std::expected<Graph, std::string> Graph::from_spec(const GraphSpec& spec, std::span<const std::string_view> param_ids,
                                                   std::span<const BlockInfo* const> extra_blocks) {
    std::vector<std::string> ids;
    // Each modulator name is checked in this order: clash with a parameter, repeat of an earlier
    // modulator, then form. Only the first failure is reported.
    for (const ModSpec& mod : spec.modulators) {
        if (std::ranges::find(param_ids, std::string_view(mod.id)) != param_ids.end()) {
            return std::unexpected("the modulator '" + mod.id + "' has the same name as a parameter");
        }
        if (std::ranges::find(ids, mod.id) != ids.end()) {
            return std::unexpected("two modulators are called '" + mod.id + "'");
        }
        if (!usable_name(mod.id)) {
            return std::unexpected("'" + mod.id +
                                   "' is not a usable modulator name. Use letters, digits and underscores, "
                                   "starting with a letter");
        }
        ids.push_back(mod.id);
    }
    const Compiler compiler(std::move(ids), param_ids, extra_blocks);

    Graph graph;
    // Modulators are compiled in spec order. Each rate is compiled by the same Compiler, so it may
    // name any parameter or modulator.
    for (std::size_t k = 0; k < spec.modulators.size(); ++k) {
        const ModSpec& mod = spec.modulators[k];
        auto shape = std::ranges::find(SHAPES, std::string_view(mod.shape));
        if (shape == std::end(SHAPES)) {
            return std::unexpected("modulator '" + mod.id + "' has the shape '" + mod.shape +
                                   "'. The shapes are sine, triangle, saw, square and random");
        }
        auto rate = compile_arg(mod.rate, RATE_ARG, compiler, "modulator '" + mod.id + "' rate");
        if (!rate) return std::unexpected(std::move(rate.error()));
        Modulator m;
        m.rate = std::move(*rate);
        m.shape = static_cast<Shape>(shape - std::begin(SHAPES));
        m.reset(k);
        graph.modulators_.push_back(std::move(m));
    }
    auto root = compile_node(spec.root, compiler, "graph");
    if (!root) return std::unexpected(std::move(root.error()));
    graph.root_ = std::move(*root);
    graph.param_count_ = param_ids.size();
    // values_ holds the parameters first and then the modulators, which is the numbering resolve
    // gives to Value slots.
    graph.values_.assign(param_ids.size() + spec.modulators.size(), 0.0f);
    graph.param_slots_.assign(param_ids.size(), nullptr);
    if (graph.values_.size() > LOCAL_TAIL_TABLE) graph.tail_table_.assign(graph.values_.size(), 0.0f);
    return graph;
}

}  // namespace kelv::blocks
