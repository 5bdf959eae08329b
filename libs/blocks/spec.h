#pragma once
// Graph descriptions: the JSON text read into plain records. Only the shape
// is checked here (keys, JSON types, one body per node); names and
// expressions are checked when the graph is compiled.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/value.h"

namespace kelv::blocks {

// A number (booleans read as 1 and 0) or a text to be read as an expression.
struct ArgValue {
    std::variant<double, std::string> v;

    ArgValue() : v(0.0) {}
    ArgValue(double number) : v(number) {}
    ArgValue(std::string text) : v(std::move(text)) {}

    const double* as_number() const { return std::get_if<double>(&v); }
    const std::string* as_text() const { return std::get_if<std::string>(&v); }
    bool operator==(const ArgValue&) const = default;
};

struct ModSpec {
    std::string id;
    std::string shape = "sine";
    ArgValue rate{1.0};
};

struct BranchSpec;

struct NodeSpec {
    struct Single {
        std::string block;
        std::vector<std::pair<std::string, ArgValue>> args;    // text order, repeats kept
        std::vector<std::pair<std::string, std::string>> meters;  // (meter name, parameter id)
    };
    struct Chain {
        std::vector<NodeSpec> nodes;  // may be empty
    };
    struct Parallel {
        std::vector<BranchSpec> branches;  // at least one
    };

    std::optional<std::vector<std::uint64_t>> only;  // channel indices, text order
    std::variant<Single, Chain, Parallel> body;
    std::optional<ArgValue> bypass;
    std::optional<ArgValue> mix;
};

struct BranchSpec {
    NodeSpec node;
    std::optional<ArgValue> gain_db;
};

struct GraphSpec {
    std::vector<ModSpec> modulators;  // declaration order
    NodeSpec root;
};

namespace spec {

// Parses the JSON text, then reads it with from_json.
std::expected<GraphSpec, std::string> from_str(std::string_view text);
std::expected<GraphSpec, std::string> from_json(const core::Json& value);
// Reads one node; `path` names it in messages ("graph", "graph.chain[0]" ...).
std::expected<NodeSpec, std::string> node_from_json(const core::Json& value, const std::string& path);
// Fails unless `value` is an object whose keys are all among `allowed`.
std::expected<void, std::string> only_keys(const core::Json& value, std::span<const std::string_view> allowed,
                                           std::string_view path);

}  // namespace spec

}  // namespace kelv::blocks
