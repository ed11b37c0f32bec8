/*
 * Checks the binary form of a control state, in which a sequence number, eight axes and a button
 * mask are packed into a fixed number of bytes. A helper here builds such messages by hand, so
 * that the decoder and the encoder are each held against a layout written independently of both.
 * The decoder is also compared with the JSON reader, since a state must not depend on the way it
 * came. Random states then go through encoder and decoder together.
 */
#include "server/compact_state.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using rc::server::ControlState;
using rc::server::decodeCompactState;
using rc::server::encodeCompactState;
using rc::server::kCompactStateBytes;

namespace {

using Bytes = std::array<std::uint8_t, kCompactStateBytes>;

// Bytes 0 to 3 hold seq, 4 to 19 the axes at two bytes each, and 20 to 23 the mask, low byte
// first. Axis 7 thus sits at 18 and 19. Axes are in units of 1/10000, and values out of range are
// packed as they are, which the rejection test relies on.
Bytes compact(std::uint32_t seq, const std::array<std::int16_t, 8>& axes, std::uint32_t mask) {
    Bytes b{};
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(seq >> (8 * i));
        b[20 + i] = static_cast<std::uint8_t>(mask >> (8 * i));
    }
    for (std::size_t a = 0; a < 8; ++a) {
        // Going through the unsigned type keeps the two's complement bits: -10000 becomes 0xD8F0
        // and is stored as F0, then D8.
        const auto bits = static_cast<std::uint16_t>(axes[a]);
        b[4 + 2 * a] = static_cast<std::uint8_t>(bits);
        b[5 + 2 * a] = static_cast<std::uint8_t>(bits >> 8);
    }
    return b;
}

std::string fourDecimals(int k) {
    char text[16];
    // The sign is written separately because the whole part of a small negative number is 0 and
    // would lose it: -1234 gives 0 and 1234, printed as -0.1234.
    std::snprintf(text, sizeof text, "%s%d.%04d", k < 0 ? "-" : "", std::abs(k) / 10000, std::abs(k) % 10000);
    return text;
}

// The raw bytes of the axes, for comparing to the bit: == on floats takes 0.0 and -0.0 as equal.
std::string axisBits(const ControlState& s) {
    std::string out(sizeof s.axes, '\0');
    std::memcpy(out.data(), s.axes.data(), sizeof s.axes);
    return out;
}

}  // namespace

TEST(CompactState, TheLayoutIsLittleEndianSeqAxesMask) {
    // The four bytes of seq all differ, so any swapped order shows. The mask sets bits 0, 2 and
    // 31, both ends included.
    const Bytes b = compact(0x04030201u, {10000, -10000, 1234, -1, 0, 5000, -5000, 1}, 0x80000005u);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[3], 0x04);
    const auto decoded = decodeCompactState(b.data(), b.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->seq, 0x04030201u);
    const float expected[] = {1.0f, -1.0f, 0.1234f, -0.0001f, 0.0f, 0.5f, -0.5f, 0.0001f};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(decoded->state.axes[i], expected[i]) << i;
    }
    EXPECT_EQ(rc::server::buttonMask(decoded->state), 0x80000005u);
    EXPECT_TRUE(decoded->state.buttons[0] && decoded->state.buttons[2] && decoded->state.buttons[31]);
}

// The same four decimals give the same float on the channel as on the
// WebSocket's JSON reader (a leading space sends the text there), to the bit.
TEST(CompactState, EveryFourDecimalValueReadsAsTheJsonReaderReadsIt) {
    // Steps of 8 with eight axes per message cover each value from -10000 to 10000. The last round
    // starts at 10000, and the min below keeps its other axes from going past it.
    for (int k = -10000; k <= 10000; k += 8) {
        std::array<std::int16_t, 8> units{};
        std::string list;
        for (int a = 0; a < 8; ++a) {
            const int v = std::min(k + a, 10000);
            units[static_cast<std::size_t>(a)] = static_cast<std::int16_t>(v);
            list += (a ? "," : "") + fourDecimals(v);
        }
        const std::string text = R"( {"type":"state","axes":[)" + list + R"(],"buttons":7,"seq":9})";
        SCOPED_TRACE(text);
        const auto json = rc::server::parseStateMessage(text);
        const Bytes b = compact(9, units, 7);
        const auto decoded = decodeCompactState(b.data(), b.size());
        ASSERT_TRUE(json && decoded);
        ASSERT_EQ(axisBits(decoded->state), axisBits(json->state));
        ASSERT_EQ(decoded->state.buttons, json->state.buttons);
        ASSERT_EQ(decoded->seq, *json->seq);
    }
}

TEST(CompactState, AnyOtherLengthOrAnAxisOutOfRangeIsDropped) {
    const Bytes good = compact(1, {}, 0);
    // The buffer is whole and only the stated size is short, so the length alone has to cause the
    // refusal.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{23}}) {
        EXPECT_FALSE(decodeCompactState(good.data(), size)) << size;
    }
    std::vector<std::uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    EXPECT_FALSE(decodeCompactState(longer.data(), longer.size()));
    EXPECT_FALSE(decodeCompactState(nullptr, kCompactStateBytes));
    // 10001 is the first value past full scale. The smallest int16 has no positive counterpart in
    // 16 bits, so a range check that negates in that type would miss it.
    for (std::int16_t bad : {std::int16_t{10001}, std::int16_t{-10001}, std::numeric_limits<std::int16_t>::max(),
                             std::numeric_limits<std::int16_t>::min()}) {
        for (std::size_t axis : {std::size_t{0}, std::size_t{7}}) {
            std::array<std::int16_t, 8> axes{};
            axes[axis] = bad;
            const Bytes b = compact(1, axes, 0);
            EXPECT_FALSE(decodeCompactState(b.data(), b.size())) << bad << " on axis " << axis;
        }
    }
    // The unchanged message is accepted, so the refusals above come from what was altered.
    EXPECT_TRUE(decodeCompactState(good.data(), good.size()));
}

// The encoder rounds to the page's four decimals, clamps, and reads NaN as 0:
// what it writes decodes to the state the WebSocket would carry.
TEST(CompactState, EncodesAsThePageDoes) {
    ControlState s;
    // Rounding goes to the nearest unit: -0.12346 is -1234.6 units and becomes -1235, and 0.00006
    // is 0.6 and becomes 1.
    s.axes = {0.12344f, -0.12346f, 1.5f, -7.0f, std::nanf(""), 1.0f, -1.0f, 0.00006f};
    rc::server::setButtonMask(s, 0xDEADBEEFu);
    Bytes b;
    encodeCompactState(s, 0xFFFFFFFFu, b);
    EXPECT_EQ(b, compact(0xFFFFFFFFu, {1234, -1235, 10000, -10000, 0, 10000, -10000, 1}, 0xDEADBEEFu));

    // A fixed seed, so that a failing round can be repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> unit(-10000, 10000);
    for (int round = 0; round < 500; ++round) {
        ControlState state;
        for (float& axis : state.axes) {
            // Dividing as double and narrowing once gives the float nearest to the decimal value,
            // which the decoder must match to the bit.
            axis = static_cast<float>(static_cast<double>(unit(random)) / 10000.0);
        }
        rc::server::setButtonMask(state, static_cast<std::uint32_t>(random()));
        // The buffer still holds the previous message, so a byte the encoder failed to write would
        // show up as an old value.
        encodeCompactState(state, static_cast<std::uint32_t>(round), b);
        const auto decoded = decodeCompactState(b.data(), b.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->state, state);
        EXPECT_EQ(axisBits(decoded->state), axisBits(state));
        EXPECT_EQ(decoded->seq, static_cast<std::uint32_t>(round));
    }
}
