#pragma once
// The page's compact binary state on the data channel (page to relay only):
// seq uint32, the 8 axes as int16 x 10000, the button mask uint32, all
// little-endian. Pure functions, safe from any thread.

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

// Nothing for any other length or an axis outside -10000...10000.
std::optional<SequencedState> decodeCompactState(const std::uint8_t* data, std::size_t size);

void encodeCompactState(const ControlState& state, std::uint32_t seq,
                        std::array<std::uint8_t, kCompactStateBytes>& out);  // tests, benches

}  // namespace rc::server
