#pragma once
// The page's compact state on the data channel: page to relay only, never
// sent to games. 24 bytes, little-endian: the sequence number (uint32), the
// 8 axes (int16 each, value x 10000, -10000..10000) and the button mask
// (uint32, bit i = button i). Pure functions, safe from any thread.

#include "server/protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace rc::server {

inline constexpr std::size_t kCompactStateBytes = 24;

struct SequencedState {
    ControlState state;
    std::uint32_t seq = 0;
};

// Nothing for any other length or an axis outside -10000..10000. The axes
// come out as the JSON reader reads the same four decimals, to the bit.
std::optional<SequencedState> decodeCompactState(const std::uint8_t* data, std::size_t size);

// The page's encoding, for tests and benches: each axis clamped to -1..1
// and rounded to four decimals (NaN as 0).
void encodeCompactState(const ControlState& state, std::uint32_t seq,
                        std::array<std::uint8_t, kCompactStateBytes>& out);

}  // namespace rc::server
