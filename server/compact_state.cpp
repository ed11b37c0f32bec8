#include "server/compact_state.hpp"

#include <cmath>

namespace rc::server {

namespace {

std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeU32(std::uint32_t v, std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

std::optional<SequencedState> decodeCompactState(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size != kCompactStateBytes) {
        return std::nullopt;
    }
    SequencedState out;
    out.seq = readU32(data);
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[4 + 2 * i]) |
                                                   static_cast<std::uint16_t>(data[5 + 2 * i]) << 8);
        if (raw < -10000 || raw > 10000) {
            return std::nullopt;
        }
        // Through double, as the JSON reader goes from "0.1234" to a float:
        // both paths give the same bits for the same four decimals.
        out.state.axes[i] = static_cast<float>(static_cast<double>(raw) / 10000.0);
    }
    setButtonMask(out.state, readU32(data + 20));
    return out;
}

void encodeCompactState(const ControlState& state, std::uint32_t seq,
                        std::array<std::uint8_t, kCompactStateBytes>& out) {
    writeU32(seq, out.data());
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        const double clamped = std::fmax(-1.0, std::fmin(1.0, static_cast<double>(state.axes[i])));
        const auto raw = static_cast<std::int16_t>(std::lround(clamped * 10000.0));
        const auto bits = static_cast<std::uint16_t>(raw);
        out[4 + 2 * i] = static_cast<std::uint8_t>(bits);
        out[5 + 2 * i] = static_cast<std::uint8_t>(bits >> 8);
    }
    writeU32(buttonMask(state), out.data() + 20);
}

}  // namespace rc::server
