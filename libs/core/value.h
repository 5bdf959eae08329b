#pragma once
// JSON value tree and a strict recursive-descent reader for it.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kelv::core {

struct Json;
using JsonArray = std::vector<Json>;
// Objects keep their members in source order, duplicates included.
using JsonObject = std::vector<std::pair<std::string, Json>>;

struct Json {
    // Variant order matters: Null, Bool, Number, String, Array, Object.
    using Variant = std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject>;
    Variant v;

    Json() : v(nullptr) {}
    Json(std::nullptr_t) : v(nullptr) {}
    Json(bool b) : v(b) {}
    Json(double d) : v(d) {}
    Json(std::string s) : v(std::move(s)) {}
    Json(JsonArray a) : v(std::move(a)) {}
    Json(JsonObject o) : v(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
    const bool* as_bool() const { return std::get_if<bool>(&v); }
    const double* as_number() const { return std::get_if<double>(&v); }
    const std::string* as_string() const { return std::get_if<std::string>(&v); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&v); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&v); }

    // The value of the first member named `key`; null when absent or not an object.
    const Json* get(std::string_view key) const;
};

// Reads exactly one JSON value (with optional surrounding white space) from the
// whole text, or gives one message ending in " at byte N".
std::expected<Json, std::string> parse(std::string_view text);

}  // namespace kelv::core
