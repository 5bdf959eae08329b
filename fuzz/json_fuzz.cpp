// JSON reader: any bytes give a value or one message naming a byte of the
// text; a value written back out reads as the same value.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/value.h"
#include "fuzz/check.h"

namespace {

using kelv::core::Json;

void write(const Json& value, std::string& out) {
    if (value.is_null()) {
        out += "null";
    } else if (const bool* b = value.as_bool()) {
        out += *b ? "true" : "false";
    } else if (const double* d = value.as_number()) {
        char buffer[40];
        // Out-of-range numbers read as infinity; this text reads back as one.
        if (*d == *d && *d - *d != 0.0) {
            out += *d > 0 ? "1e999" : "-1e999";
        } else {
            std::snprintf(buffer, sizeof buffer, "%.17g", *d);
            out += buffer;
        }
    } else if (const std::string* s = value.as_string()) {
        out += '"';
        for (char c : *s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
        out += '"';
    } else if (const auto* array = value.as_array()) {
        out += '[';
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (i > 0) out += ',';
            write((*array)[i], out);
        }
        out += ']';
    } else if (const auto* object = value.as_object()) {
        out += '{';
        for (std::size_t i = 0; i < object->size(); ++i) {
            if (i > 0) out += ',';
            // Keys go through a Json built from the key string, so they get the same escaping as
            // string values.
            write(Json((*object)[i].first), out);
            out += ':';
            write((*object)[i].second, out);
        }
        out += '}';
    }
}

// Deep equality that compares variant indices first, so a number never matches a string, and b's
// accessors below cannot return null. Object members compare in order, so the same keys in a
// different order count as different.
bool same(const Json& a, const Json& b) {
    if (a.v.index() != b.v.index()) return false;
    if (const auto* x = a.as_array()) {
        const auto& y = *b.as_array();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], y[i])) return false;
        return true;
    }
    if (const auto* x = a.as_object()) {
        const auto& y = *b.as_object();
        if (x->size() != y.size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if ((*x)[i].first != y[i].first || !same((*x)[i].second, y[i].second)) return false;
        return true;
    }
    if (const double* x = a.as_number()) return *x == *b.as_number();
    if (const bool* x = a.as_bool()) return *x == *b.as_bool();
    if (const std::string* x = a.as_string()) return *x == *b.as_string();
    return true;  // null
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = kelv::core::parse(text);
    if (!read) {
        const std::string& message = read.error();
        // The one message that stands alone, without a position.
        if (message == "the string is not valid UTF-8") return 0;
        // Every other message must end in " at byte N", where N is decimal digits no greater than
        // the input size. N equal to size points just past the last byte.
        const std::size_t at = message.rfind(" at byte ");
        KELV_REQUIRE(at != std::string::npos);
        // 9 is the length of " at byte ".
        const std::string number = message.substr(at + 9);
        KELV_REQUIRE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos);
        KELV_REQUIRE(std::stoull(number) <= size);
        return 0;
    }
    std::string written;
    write(*read, written);
    const auto again = kelv::core::parse(written);
    KELV_REQUIRE(again.has_value());
    // The text written from the first reading must parse, and it must give the same tree.
    KELV_REQUIRE(same(*read, *again));
    return 0;
}
