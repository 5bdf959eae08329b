// Writes the fuzz targets' seed inputs: the product's graph and state blob,
// and the texts the tests already feed to each reader (their string
// literals), so the fuzzers start from inputs that reach deep.
//
// Usage: kelv_fuzz_seeds <folder>   writes <folder>/<target>/<n>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/param.h"
#include "core/state.h"
#include "fuzz/tables.h"
#include "velmora/velmora.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string read_file(const std::string& relative) {
    std::ifstream in(std::string(KELV_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The string literals of a C++ source, escapes decoded; raw strings
// (R"d(...)d") whole. Comments, preprocessor lines and character literals are
// skipped.
std::vector<std::string> literals(const std::string& source) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = source.size();
    bool line_start = true;
    while (i < n) {
        const char c = source[i];
        if (line_start && c == '#') {
            while (i < n && source[i] != '\n') ++i;
            continue;
        }
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (c != ' ' && c != '\t') line_start = false;
        if (source.compare(i, 2, "//") == 0) {
            while (i < n && source[i] != '\n') ++i;
        } else if (source.compare(i, 2, "/*") == 0) {
            const std::size_t end = source.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
        } else if (source.compare(i, 2, "R\"") == 0) {
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = source.find(close, open + 1);
            if (end == std::string::npos) break;
            out.push_back(source.substr(open + 1, end - open - 1));
            i = end + close.size();
        } else if (c == '\'') {
            ++i;
            while (i < n && source[i] != '\'') i += source[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '"') {
            std::string text;
            ++i;
            while (i < n && source[i] != '"') {
                if (source[i] != '\\' || i + 1 >= n) {
                    text += source[i++];
                    continue;
                }
                const char e = source[i + 1];
                i += 2;
                switch (e) {
                    case 'n': text += '\n'; break;
                    case 't': text += '\t'; break;
                    case 'r': text += '\r'; break;
                    case '0': text += '\0'; break;
                    case 'x': {
                        int v = 0;
                        while (i < n && hex(source[i]) >= 0) v = v * 16 + hex(source[i++]);
                        text += static_cast<char>(v);
                        break;
                    }
                    default: text += e;
                }
            }
            ++i;
            out.push_back(std::move(text));
        } else {
            ++i;
        }
    }
    return out;
}

class Writer {
public:
    Writer(fs::path root, std::string target) : dir_(std::move(root) / std::move(target)) {
        fs::create_directories(dir_);
    }
    void add(std::string_view bytes) {
        std::ofstream out(dir_ / std::to_string(count_++), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void add(const Bytes& bytes) { add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); }

private:
    fs::path dir_;
    int count_ = 0;
};

Bytes concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Deterministic filler bytes for the structured targets.
Bytes noise(std::size_t n, std::uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];

    // Graph texts: the product's, and every raw string of the graph tests.
    std::vector<std::string> graphs = {std::string(velmora::Velmora::GRAPH)};
    for (const char* file : {"libs/blocks/tests/all_blocks_graph_test.cpp", "libs/blocks/tests/spec_test.cpp",
                             "libs/blocks/tests/graph_test.cpp", "libs/blocks/tests/compile_test.cpp",
                             "libs/blocks/tests/fuzz_readers_test.cpp"}) {
        for (std::string& text : literals(read_file(file))) {
            if (text.find('{') != std::string::npos) graphs.push_back(std::move(text));
        }
    }
    Writer graph(root, "graph"), json(root, "json");
    for (const std::string& text : graphs) {
        graph.add(text);
        json.add(text);
    }
    for (const std::string& text : literals(read_file("libs/core/tests/value_test.cpp"))) json.add(text);

    Writer expr(root, "expr");
    for (const char* file : {"libs/blocks/tests/expr_test.cpp", "libs/blocks/tests/fuzz_readers_test.cpp"}) {
        for (const std::string& text : literals(read_file(file))) {
            if (text.find('{') == std::string::npos) expr.add(text);
        }
    }

    // Typed text: a byte choosing the parameter, then the text.
    const std::size_t param_count = velmora::Velmora::PARAMS.size() + kelv::fuzz::MIXED.size();
    Writer param_text(root, "param_text");
    std::size_t k = 0;
    for (const std::string& text : literals(read_file("libs/core/tests/param_text_test.cpp"))) {
        param_text.add(std::string(1, static_cast<char>(k++ % param_count)) + text);
    }
    // And each parameter's own text at its ends and default (same order as the target's).
    k = 0;
    const auto shown = [&](const kelv::core::ParamInfo& info) {
        for (float v : {info.min, info.default_value, info.max}) {
            param_text.add(std::string(1, static_cast<char>(k)) + info.display(v));
        }
        ++k;
    };
    for (const kelv::core::ParamInfo& info : velmora::Velmora::PARAMS) shown(info);
    for (const kelv::core::ParamInfo& info : kelv::fuzz::MIXED) shown(info);

    // State blobs: the product's at its defaults and with every value moved,
    // and the mixed table's (several slots per record).
    const auto product = kelv::core::ParamSet::with_channels(velmora::Velmora::PARAMS, velmora::Velmora::MAX_CHANNELS);
    const Bytes defaults = kelv::core::state::save(product);
    for (std::size_t i = 0; i < product.size(); ++i) {
        const kelv::core::ParamInfo& info = product.at(i).info();
        product.at(i).set(info.min + 0.3f * (info.max - info.min));
    }
    const Bytes moved = kelv::core::state::save(product);
    const auto mixed = kelv::core::ParamSet::with_channels(kelv::fuzz::MIXED, 8);
    mixed.at(4).set_ch(3, 42.0f);
    const Bytes mixed_blob = kelv::core::state::save(mixed);
    Writer state(root, "state");
    for (const Bytes* blob : {&defaults, &moved, &mixed_blob}) state.add(*blob);

    // The CLAP stream: one byte for the delivery, then a blob.
    Writer clap_state(root, "clap_state");
    for (std::uint8_t how : {0, 1, 128, 131, 255}) {
        clap_state.add(concat({how}, moved));
        clap_state.add(concat({how}, defaults));
    }

    // Class info: choice bytes (4 keeps the instance's own entry, 3 puts the
    // state bytes in its place), then the state bytes.
    Writer au(root, "au_class_info");
    Bytes own(32, 4);
    au.add(concat(own, moved));
    own[26] = 3;  // the "data" entry takes the bytes that follow
    au.add(concat(own, moved));
    au.add(concat(own, defaults));
    // A preset saved under another name: the name is text from the front.
    const std::string_view renamed = "Take 2\\x";
    std::copy(renamed.begin(), renamed.end(), own.begin());
    own[27] = 2;  // the "name" entry takes that text
    au.add(concat(own, moved));

    Writer process(root, "clap_process");
    for (std::uint32_t s = 1; s <= 6; ++s) process.add(noise(256u << s, s));
    return 0;
}
