/*
 * Turns a fixed-length binary frame into a control state with its sequence number, and back.
 * Decoding refuses the whole frame at the first bad axis, while encoding forces each axis into
 * range, so its output always decodes. Both directions share the offsets below.
 */
#include "server/compact_state.hpp"

#include "server/byte_order.hpp"

#include <cmath>

namespace rc::server {

namespace {

constexpr std::size_t kAxesAt = 4;
constexpr std::size_t kMaskAt = kAxesAt + 2 * kAxisCount;
constexpr int kAxisScale = 10000;

// Axes fill bytes 4 to 19 and the mask 20 to 23; a layout change that misses the total fails to
// compile.
static_assert(kMaskAt + 4 == kCompactStateBytes);

}  // namespace

std::optional<SequencedState> decodeCompactState(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size != kCompactStateBytes) {
        return std::nullopt;
    }
    SequencedState out;
    out.seq = readLittle32(data);
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        const std::uint8_t* at = data + kAxesAt + 2 * i;
        // The cast to int16_t restores the sign: bytes F0 D8 join to 0xD8F0, which is -10000.
        const auto units = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | at[1] << 8));
        if (units < -kAxisScale || units > kAxisScale) {
            return std::nullopt;
        }
        // Divided in double and rounded once, as the JSON reader turns the
        // decimal text "0.1234" into the nearest double, then into a float:
        // units / 10000 in double is that same nearest double.
        out.state.axes[i] = static_cast<float>(static_cast<double>(units) / kAxisScale);
    }
    setButtonMask(out.state, readLittle32(data + kMaskAt));
    return out;
}

void encodeCompactState(const ControlState& state, std::uint32_t seq,
                        std::array<std::uint8_t, kCompactStateBytes>& out) {
    writeLittle32(out.data(), seq);
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        double v = state.axes[i];
        // fmin(1.0, NaN) returns 1.0, so without this a NaN would go out as full deflection.
        if (std::isnan(v)) {
            v = 0.0;
        }
        v = std::fmax(-1.0, std::fmin(1.0, v));
        // Rounded, not truncated: 0.99996 becomes 10000, not 9999.
        const auto units = static_cast<std::int16_t>(std::lround(v * kAxisScale));
        const auto bits = static_cast<std::uint16_t>(units);
        out[kAxesAt + 2 * i] = static_cast<std::uint8_t>(bits);
        out[kAxesAt + 2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    writeLittle32(out.data() + kMaskAt, buttonMask(state));
}

}  // namespace rc::server
