/*
 * Reads a parsed JSON graph description into GraphSpec records, checking only its shape. from_str
 * parses the text and passes the tree to from_json. from_json reads the top-level modulator list,
 * then reads the same object as the root node under the path "graph". node_from_json rejects
 * unknown keys, reads bypass, mix and only, then hands the body to exactly one of read_block,
 * read_chain or read_parallel. Chains and parallel branches call back into node_from_json with a
 * longer path, and the first failure returns at once with a message that names that path.
 */
#include "blocks/spec.h"

#include <array>
#include <cmath>
#include <limits>

namespace kelv::blocks::spec {

namespace {

using core::Json;

// Keys allowed on any node object. "modulators" is included so that the root, which is read as a
// node, passes the key check while it also holds the modulator list.
constexpr std::array<std::string_view, 10> NODE_KEYS{"block", "args",     "meters",     "chain", "parallel",
                                                     "bypass", "mix",     "only",       "modulators", "id"};
// Keys of one parallel branch object; only "node" is required.
constexpr std::array<std::string_view, 2> BRANCH_KEYS{"node", "gain_db"};
// Keys of one modulator entry; only "id" is required.
constexpr std::array<std::string_view, 3> MODULATOR_KEYS{"id", "shape", "rate"};

template <typename T>
using Result = std::expected<T, std::string>;

// label is the owner's path, a space and the key, e.g. "graph mix".
Result<ArgValue> arg_value(const Json& value, const std::string& label) {
    // Built in place: moving a temporary here trips a false uninitialized warning.
    if (const bool* b = value.as_bool()) return Result<ArgValue>(std::in_place, *b ? 1.0 : 0.0);
    if (const double* d = value.as_number()) return Result<ArgValue>(std::in_place, *d);
    if (const std::string* s = value.as_string()) return Result<ArgValue>(std::in_place, *s);
    // Any other JSON type fails, with the caller's label as the start of the message.
    return std::unexpected(label + " must be a number or a string");
}

// An absent key is not an error: it gives an empty optional, which the caller keeps apart from a
// failure. A present key of the wrong type fails through arg_value.
Result<std::optional<ArgValue>> optional_arg(const Json& node, std::string_view key, const std::string& label) {
    const Json* value = node.get(key);
    if (!value) return std::nullopt;
    auto read = arg_value(*value, label);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<ArgValue>(std::move(*read));
}

// Whole, non-negative, finite; beyond the unsigned 64-bit range saturates.
std::optional<std::uint64_t> channel_number(double d) {
    // 2.0 passes and gives 2; 2.5, -1, NaN and infinity are rejected. -0.0 passes as 0, since it
    // is not below 0.0 and trunc leaves it unchanged.
    if (!std::isfinite(d) || d < 0.0 || std::trunc(d) != d) return std::nullopt;
    // This literal is 2 to the 64th, which a double holds exactly. Casting a value at or above it
    // to uint64 is undefined, so such values saturate here instead.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

// Builds paths for messages. For example, indexed("graph", ".chain", 2) gives "graph.chain[2]",
// and an empty base with "modulators" and 0 gives "modulators[0]".
std::string indexed(std::string_view base, std::string_view key, std::size_t i) {
    std::string s(base);
    s += key;
    s += '[';
    s += std::to_string(i);
    s += ']';
    return s;
}

// `value` is the whole node object and `block` is its "block" member. args are read in the
// object's iteration order with every member kept, and each meter must map to a string parameter
// id. The first bad member ends the read.
Result<NodeSpec::Single> read_block(const Json& value, const Json& block, const std::string& path) {
    NodeSpec::Single single;
    const std::string* name = block.as_string();
    if (!name) return std::unexpected(path + " block must be a name");
    single.block = *name;
    if (const Json* args = value.get("args")) {
        const core::JsonObject* members = args->as_object();
        if (!members) return std::unexpected(path + " args must be an object");
        for (const auto& [arg, v] : *members) {
            auto read = arg_value(v, path + " argument '" + arg + "'");
            if (!read) return std::unexpected(std::move(read.error()));
            single.args.emplace_back(arg, std::move(*read));
        }
    }
    if (const Json* meters = value.get("meters")) {
        const core::JsonObject* members = meters->as_object();
        if (!members) return std::unexpected(path + " meters must be an object");
        for (const auto& [meter, v] : *members) {
            const std::string* param = v.as_string();
            if (!param) return std::unexpected(path + " meter '" + meter + "' must name a parameter");
            single.meters.emplace_back(meter, *param);
        }
    }
    return single;
}

// Each element is a full node, read with its own indexed path. An empty list is accepted and gives
// a chain with no nodes.
Result<NodeSpec::Chain> read_chain(const Json& chain, const std::string& path) {
    const core::JsonArray* elements = chain.as_array();
    if (!elements) return std::unexpected(path + " chain must be a list");
    NodeSpec::Chain out;
    out.nodes.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
        auto node = node_from_json((*elements)[i], indexed(path, ".chain", i));
        if (!node) return std::unexpected(std::move(node.error()));
        out.nodes.push_back(std::move(*node));
    }
    return out;
}

// Unlike a chain, an empty list is rejected here. Each branch object is key-checked against
// BRANCH_KEYS before its members are read.
Result<NodeSpec::Parallel> read_parallel(const Json& parallel, const std::string& path) {
    const core::JsonArray* elements = parallel.as_array();
    if (!elements) return std::unexpected(path + " parallel must be a list of branches");
    if (elements->empty()) return std::unexpected(path + " parallel needs at least one branch");
    NodeSpec::Parallel out;
    out.branches.reserve(elements->size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
        const Json& branch = (*elements)[i];
        const std::string bp = indexed(path, ".parallel", i);
        // A misspelt key such as "gian_db" fails here instead of being ignored, which would leave
        // the branch at unity gain.
        if (auto keys = only_keys(branch, BRANCH_KEYS, bp); !keys) return std::unexpected(std::move(keys.error()));
        const Json* node = branch.get("node");
        if (!node) return std::unexpected(bp + " needs a node");
        // The gain is read before the inner node, so a bad gain_db is reported before any error
        // inside the node.
        auto gain = optional_arg(branch, "gain_db", bp + " gain_db");
        if (!gain) return std::unexpected(std::move(gain.error()));
        auto inner = node_from_json(*node, bp + ".node");
        if (!inner) return std::unexpected(std::move(inner.error()));
        out.branches.push_back(BranchSpec{std::move(*inner), std::move(*gain)});
    }
    return out;
}

// The key check comes first, then the required string id. shape and rate keep ModSpec's defaults
// ("sine" and 1.0) when they are absent.
Result<ModSpec> read_modulator(const Json& value, const std::string& p) {
    if (auto keys = only_keys(value, MODULATOR_KEYS, p); !keys) return std::unexpected(std::move(keys.error()));
    ModSpec mod;
    const Json* id = value.get("id");
    const std::string* text = id ? id->as_string() : nullptr;
    if (!text) return std::unexpected(p + " needs an id");
    mod.id = *text;
    if (const Json* shape = value.get("shape")) {
        if (const std::string* s = shape->as_string()) mod.shape = *s;
    }
    if (const Json* rate = value.get("rate")) {
        auto read = arg_value(*rate, p + " rate");
        if (!read) return std::unexpected(std::move(read.error()));
        mod.rate = std::move(*read);
    }
    return mod;
}

}  // namespace

// Each member name is looked up by a linear scan of `allowed`. On the first unknown key, the
// message lists every allowed key in array order, for example "graph has an unknown key 'foo'. It
// can have: block, args, ...". A non-object fails before any key is checked, and an empty object
// passes.
std::expected<void, std::string> only_keys(const Json& value, std::span<const std::string_view> allowed,
                                           std::string_view path) {
    const core::JsonObject* members = value.as_object();
    if (!members) return std::unexpected(std::string(path) + " must be an object");
    for (const auto& member : *members) {
        bool known = false;
        for (const auto name : allowed) known = known || name == member.first;
        if (known) continue;
        std::string message(path);
        message += " has an unknown key '" + member.first + "'. It can have: ";
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0) message += ", ";
            message += allowed[i];
        }
        return std::unexpected(std::move(message));
    }
    return {};
}

// Errors surface in this order: unknown keys, then bypass, mix, only, and finally the body.
std::expected<NodeSpec, std::string> node_from_json(const Json& value, const std::string& path) {
    if (auto keys = only_keys(value, NODE_KEYS, path); !keys) return std::unexpected(std::move(keys.error()));
    NodeSpec node;

    auto bypass = optional_arg(value, "bypass", path + " bypass");
    if (!bypass) return std::unexpected(std::move(bypass.error()));
    node.bypass = std::move(*bypass);
    auto mix = optional_arg(value, "mix", path + " mix");
    if (!mix) return std::unexpected(std::move(mix.error()));
    node.mix = std::move(*mix);

    // Each element must be a JSON number that channel_number accepts. For example, [0, 1] gives
    // {0, 1}, while [0.5] or ["0"] fails. Duplicates and their order are kept as written.
    if (const Json* only = value.get("only")) {
        const core::JsonArray* elements = only->as_array();
        if (!elements) return std::unexpected(path + " only must be a list of channel numbers");
        std::vector<std::uint64_t> channels;
        channels.reserve(elements->size());
        for (const Json& element : *elements) {
            const double* d = element.as_number();
            const auto channel = d ? channel_number(*d) : std::nullopt;
            if (!channel) return std::unexpected(path + " only must hold whole channel numbers from 0");
            channels.push_back(*channel);
        }
        node.only = std::move(channels);
    }

    const Json* block = value.get("block");
    const Json* chain = value.get("chain");
    const Json* parallel = value.get("parallel");
    // Adds up the bools for the present body keys. A node with none, or with both block and chain,
    // fails here.
    if ((block != nullptr) + (chain != nullptr) + (parallel != nullptr) != 1) {
        return std::unexpected(path + " must have exactly one of block, chain or parallel");
    }
    if (block) {
        auto body = read_block(value, *block, path);
        if (!body) return std::unexpected(std::move(body.error()));
        node.body = std::move(*body);
    } else if (chain) {
        auto body = read_chain(*chain, path);
        if (!body) return std::unexpected(std::move(body.error()));
        node.body = std::move(*body);
    } else {
        auto body = read_parallel(*parallel, path);
        if (!body) return std::unexpected(std::move(body.error()));
        node.body = std::move(*body);
    }
    return node;
}

// Modulators are read before the root node, so a bad modulator is reported first. A missing
// "modulators" key leaves the list empty.
std::expected<GraphSpec, std::string> from_json(const Json& value) {
    GraphSpec graph;
    if (const Json* modulators = value.get("modulators")) {
        const core::JsonArray* elements = modulators->as_array();
        if (!elements) return std::unexpected("modulators must be a list");
        graph.modulators.reserve(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i) {
            // Messages for these entries carry paths such as "modulators[1]".
            auto mod = read_modulator((*elements)[i], indexed("", "modulators", i));
            if (!mod) return std::unexpected(std::move(mod.error()));
            graph.modulators.push_back(std::move(*mod));
        }
    }
    auto root = node_from_json(value, "graph");
    if (!root) return std::unexpected(std::move(root.error()));
    graph.root = std::move(*root);
    return graph;
}

// A parse error is reported with a fixed prefix. Otherwise the whole tree is handed to from_json.
std::expected<GraphSpec, std::string> from_str(std::string_view text) {
    const auto json = core::parse(text);
    if (!json) return std::unexpected("the graph is not valid JSON: " + json.error());
    return from_json(*json);
}

}  // namespace kelv::blocks::spec
