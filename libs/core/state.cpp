/*
 * Saves every parameter's slot values as a little-endian blob (a four-byte tag, the version, the
 * parameter count, then per parameter its slot count and float bits) and loads them back. Load
 * accepts either of two tags, checks the whole layout before setting any value, matches records to
 * parameters by position and notifies once.
 */
#include "core/state.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace kelv::core::state {

namespace {

constexpr std::uint32_t VERSION = 1;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The byte at offset is the lowest; the caller must already have checked that four bytes remain.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | bytes[offset + static_cast<std::size_t>(k)];
    return v;
}

struct Record {
    std::size_t values_offset;  // first value's byte offset
    std::uint32_t count;
};

}  // namespace

std::vector<std::uint8_t> save(const ParamSet& params) {
    // Twelve header bytes, plus four per slot count and four per value, so the reserve is exact.
    std::size_t size = 12;
    for (std::size_t i = 0; i < params.size(); ++i) size += 4 + 4 * params.at(i).slot_count();
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (char c : std::string_view("KELV")) out.push_back(static_cast<std::uint8_t>(c));
    put_u32(out, VERSION);
    put_u32(out, static_cast<std::uint32_t>(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params.at(i);
        put_u32(out, static_cast<std::uint32_t>(p.slot_count()));
        for (std::size_t s = 0; s < p.slot_count(); ++s) put_u32(out, std::bit_cast<std::uint32_t>(p.get_ch(s)));
    }
    return out;
}

bool load(const ParamSet& params, std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return false;
    if (std::memcmp(bytes.data(), "KELV", 4) != 0 && std::memcmp(bytes.data(), "TAVO", 4) != 0) return false;
    if (bytes.size() < 12 || get_u32(bytes, 4) != VERSION) return false;

    // Check the whole blob before touching any value.
    const std::uint32_t n = get_u32(bytes, 8);
    std::vector<Record> records;
    std::size_t pos = 12;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Compares the remaining bytes rather than pos + 4, and divides by four below, so no sum
        // can overflow.
        if (bytes.size() - pos < 4) return false;
        const std::uint32_t m = get_u32(bytes, pos);
        pos += 4;
        if ((bytes.size() - pos) / 4 < m) return false;
        records.push_back({pos, m});
        pos += std::size_t{m} * 4;
    }

    // Surplus records or parameters are ignored; a parameter given fewer values keeps its other
    // slots.
    const std::size_t count = std::min(records.size(), params.size());
    for (std::size_t i = 0; i < count; ++i) {
        Param& p = params.at(i);
        // Meter parameters keep their current values; their records were still checked above.
        if (p.info().kind == Kind::Meter) continue;
        const std::size_t used = std::min<std::size_t>(records[i].count, p.slot_count());
        for (std::size_t j = 0; j < used; ++j)
            p.set_ch(j, std::bit_cast<float>(get_u32(bytes, records[i].values_offset + 4 * j)));
    }
    params.notify();
    return true;
}

}  // namespace kelv::core::state
