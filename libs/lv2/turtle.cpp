/*
 * Builds the Turtle text of an LV2 bundle as strings. manifest_ttl lists each variant's URI with
 * the shared binary and plug-in file; plugin_ttl writes each variant's full description with every
 * port. Both begin with prefixes, which emits @prefix lines only for the names asked for. Ports go
 * through PortWriter, which appends to the caller's string and joins all ports of one variant into
 * a single lv2:port list: begin, then line or range, then end for each port, and finish once per
 * variant. Literals pass through quoted and number, and plugin_ttl checks every parameter id
 * before it writes anything for a variant.
 */
#include "lv2/turtle.h"

#include <charconv>
#include <cstdio>
#include <set>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/port-props/port-props.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include "lv2/ports.h"

namespace kelv::lv2 {
namespace {

// Prefix name paired with its namespace IRI; prefixes looks names up here, so a prefix used in the
// output must appear in this table.
constexpr std::string_view PREFIXES[][2] = {
    {"doap", "http://usefulinc.com/ns/doap#"},
    {"foaf", "http://xmlns.com/foaf/0.1/"},
    {"lv2", LV2_CORE_PREFIX},
    {"bufsz", LV2_BUF_SIZE_PREFIX},
    {"opts", LV2_OPTIONS_PREFIX},
    {"pprops", LV2_PORT_PROPS_PREFIX},
    {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
    {"rdfs", "http://www.w3.org/2000/01/rdf-schema#"},
    {"state", LV2_STATE_PREFIX},
    {"units", LV2_UNITS_PREFIX},
    {"urid", LV2_URID_PREFIX},
};

// Output follows the order of names, not the table; a name missing from the table is skipped
// without error. One blank line always ends the block, even when no name matched.
void prefixes(std::string& out, std::span<const std::string_view> names) {
    for (std::string_view name : names) {
        for (const auto& p : PREFIXES) {
            if (p[0] == name) {
                out += "@prefix ";
                out += p[0];
                out += ": <";
                out += p[1];
                out += "> .\n";
            }
        }
    }
    out += '\n';
}

// Wraps the text in angle brackets as an IRI reference, with no escaping of its contents.
std::string uri(std::string_view text) { return "<" + std::string(text) + ">"; }

// The units hosts know by name; anything else is described in place.
std::string unit_of(std::string_view unit) {
    if (unit == "Hz") return "units:hz";
    if (unit == "dB") return "units:db";
    // Any other unit becomes an inline blank node indented to sit inside a port block; "ms" gives
    // label and symbol "ms" and render format "%f ms".
    return "[\n            a units:Unit ;\n            rdfs:label " + quoted(unit) + " ;\n            units:symbol " +
           quoted(unit) + " ;\n            units:render " + quoted("%f " + std::string(unit)) + "\n        ]";
}

// Appends port blocks to a string it does not own, so the string must outlive the writer. first_
// decides whether a port opens the lv2:port list or continues it after a comma.
class PortWriter {
public:
    explicit PortWriter(std::string& out) : out_(out) {}

    void begin(std::uint32_t index, std::string_view types, std::string_view symbol, std::string_view name) {
        // The first port writes the predicate and later ones only " , [", so every port of a
        // variant is an object of the one lv2:port statement.
        out_ += first_ ? "    lv2:port [\n" : " , [\n";
        first_ = false;
        line("a " + std::string(types));
        line("lv2:index " + std::to_string(index));
        line("lv2:symbol " + quoted(symbol));
        line("lv2:name " + quoted(name));
    }
    // Each statement is indented eight spaces and ends " ;\n", the three characters that end()
    // later strips from the last one.
    void line(std::string_view text) {
        out_ += "        ";
        out_ += text;
        out_ += " ;\n";
    }
    // Written in the order default, minimum, maximum; number keeps each one a decimal.
    void range(float min, float max, float def) {
        line("lv2:default " + number(def));
        line("lv2:minimum " + number(min));
        line("lv2:maximum " + number(max));
    }
    // Cuts the trailing " ;\n" (three characters) from the last statement before closing the node.
    // begin always writes four statements, so there is always one to cut.
    void end() {
        // The last statement of a blank node takes no ';'.
        out_.resize(out_.size() - 3);
        out_ += "\n    ]";
    }
    // Ends the subject's statement with " ." only when at least one port was written.
    void finish() { out_ += first_ ? "" : " .\n"; }

private:
    std::string& out_;
    bool first_ = true;
};

// One control port per parameter, whose id becomes the port symbol. Meters are outputs and every
// other kind is an input; the range, an optional comment and unit, and the kind's port properties
// follow.
void param_port(PortWriter& w, std::uint32_t index, const core::ParamInfo& p) {
    const bool output = p.kind == core::Kind::Meter;
    w.begin(index, output ? "lv2:OutputPort , lv2:ControlPort" : "lv2:InputPort , lv2:ControlPort", p.id, p.name);
    if (!p.description.empty()) w.line("rdfs:comment " + quoted(p.description));
    w.range(p.min, p.max, p.default_value);
    if (!p.unit.empty()) w.line("units:unit " + unit_of(p.unit));
    switch (p.kind) {
        case core::Kind::Toggle:
            w.line("lv2:portProperty lv2:toggled");
            break;
        // Choices become an integer enumeration whose values are the choice indices:
        // {"Low","High"} yields scale points labelled "Low" with value 0 and "High" with value 1.
        case core::Kind::Choice: {
            w.line("lv2:portProperty lv2:integer , lv2:enumeration");
            std::string points = "lv2:scalePoint ";
            for (std::size_t i = 0; i < p.choices.size(); ++i) {
                if (i > 0) points += " , ";
                points += "[ rdfs:label " + quoted(p.choices[i]) + " ; rdf:value " + std::to_string(i) + " ]";
            }
            w.line(points);
            break;
        }
        case core::Kind::Continuous:
        case core::Kind::Meter:
            break;
    }
    // Added for any kind whose curve is Log, after the kind-specific properties.
    if (p.curve == core::Curve::Log) w.line("lv2:portProperty pprops:logarithmic");
    w.end();
}

}  // namespace

std::string number(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // A bare integer would read as xsd:integer; keep every bound a decimal.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The first character must be a letter or underscore; later characters may also be digits. "x2"
// and "_a" pass; "2x", "a-b" and the empty string fail.
bool is_symbol(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// Each variant gets one block naming the same binary and plug-in file; only the lv2 and rdfs
// prefixes are needed.
std::string manifest_ttl(const Config& config, std::string_view binary, std::string_view plugin_file) {
    std::string out;
    constexpr std::string_view used[] = {"lv2", "rdfs"};
    prefixes(out, used);
    for (const Variant& v : config.variants) {
        out += uri(v.uri) + "\n    a lv2:Plugin ;\n    lv2:binary " + uri(binary) + " ;\n    rdfs:seeAlso " +
               uri(plugin_file) + " .\n\n";
    }
    return out;
}

// Returns the first error found and discards everything built so far. Symbols are checked per
// variant because the audio port symbols depend on that variant's channel count.
std::expected<std::string, std::string> plugin_ttl(const Config& config, std::span<const core::ParamInfo> params) {
    const std::optional<std::size_t> bypass = bypass_index(params);
    std::string out;
    constexpr std::string_view used[] = {"doap", "foaf", "lv2",  "bufsz", "opts", "pprops",
                                         "rdf",  "rdfs", "state", "units", "urid"};
    prefixes(out, used);

    for (const Variant& v : config.variants) {
        // Port indices come from PortMap, not from the order in which the ports are written below.
        const PortMap map(v.channels, params.size(), bypass.has_value());
        // The latency and enabled symbols are reserved even when no enabled port will be written,
        // so a parameter can never claim either one.
        std::set<std::string> symbols{std::string(LATENCY_SYMBOL), std::string(ENABLED_SYMBOL)};
        for (std::uint32_t c = 0; c < v.channels; ++c) {
            symbols.insert(map.audio_symbol(c, true));
            symbols.insert(map.audio_symbol(c, false));
        }
        for (const core::ParamInfo& p : params) {
            // Validity is checked first, then uniqueness: insert reports false when the symbol is
            // already taken by an audio port, a reserved port or an earlier parameter.
            if (!is_symbol(p.id)) return std::unexpected(std::string(p.id) + ": not a valid LV2 port symbol");
            if (!symbols.insert(std::string(p.id)).second) {
                return std::unexpected(std::string(p.id) + ": the port symbol is taken by another port");
            }
        }

        out += uri(v.uri) + "\n";
        // The configured class is appended to the lv2 namespace, so a plugin_class of "EQPlugin"
        // becomes lv2:EQPlugin.
        out += "    a lv2:Plugin , lv2:" + std::string(config.plugin_class) + " , doap:Project ;\n";
        out += "    doap:name " + quoted(v.name) + " ;\n";
        out += "    doap:maintainer [ foaf:name " + quoted(config.vendor) + " ] ;\n";
        out += "    rdfs:comment " + quoted(config.description) + " ;\n";
        out += "    lv2:optionalFeature lv2:hardRTCapable , urid:map , opts:options ;\n";
        out += "    opts:supportedOption bufsz:maxBlockLength ;\n";
        out += "    lv2:extensionData state:interface ;\n";

        PortWriter w(out);
        // All audio inputs are written, then all audio outputs, then latency, the optional enabled
        // port and the parameters, each block through the same writer.
        for (std::uint32_t c = 0; c < v.channels; ++c) {
            w.begin(map.audio_in(c), "lv2:InputPort , lv2:AudioPort", map.audio_symbol(c, true),
                    map.audio_name(c, true));
            w.end();
        }
        for (std::uint32_t c = 0; c < v.channels; ++c) {
            w.begin(map.audio_out(c), "lv2:OutputPort , lv2:AudioPort", map.audio_symbol(c, false),
                    map.audio_name(c, false));
            w.end();
        }
        // The latency port is always written, so finish always closes the statement. It is an
        // output with no range.
        w.begin(map.latency(), "lv2:OutputPort , lv2:ControlPort", LATENCY_SYMBOL, "Latency");
        w.line("lv2:designation lv2:latency");
        w.line("lv2:portProperty lv2:reportsLatency , lv2:integer , pprops:notOnGUI");
        w.line("units:unit units:frame");
        w.end();
        if (bypass) {
            // The host's own bypass switch, the inverse of the bypass parameter.
            w.begin(map.enabled(), "lv2:InputPort , lv2:ControlPort", ENABLED_SYMBOL, "Enabled");
            w.line("lv2:designation lv2:enabled");
            // Defaults to 1, so the plug-in starts enabled.
            w.range(0.0f, 1.0f, 1.0f);
            w.line("lv2:portProperty lv2:toggled , lv2:integer");
            w.end();
        }
        // Parameter i is written at the index map.param(i) gives it.
        for (std::size_t i = 0; i < params.size(); ++i) param_port(w, map.param(i), params[i]);
        // The blank line below separates this variant from the next.
        w.finish();
        out += '\n';
    }
    return out;
}

}  // namespace kelv::lv2
