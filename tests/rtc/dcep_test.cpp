/*
 * Checks the two byte formats a state channel depends on: the DCEP open message that sets the
 * channel up, and the compact state carrying axes, buttons and a sequence number. The first test
 * builds opens by hand and passes what readChannelOpen returns to isStateChannel; the second sends
 * a state through encodeCompactState and back.
 */
#include "server/rtc/dcep.hpp"
#include "server/compact_state.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace rc::server::rtc {
namespace {

std::vector<std::uint8_t> openMessage(std::uint8_t type, std::uint32_t reliability, std::string_view label,
                                      std::string_view protocol) {
    std::vector<std::uint8_t> m{kDcepOpen, type, 0, 0};
    // DCEP numbers are big-endian, so the top byte goes first: a reliability of 3 becomes 00 00 00
    // 03.
    for (int i = 3; i >= 0; --i) {
        m.push_back(static_cast<std::uint8_t>(reliability >> (8 * i)));
    }
    m.push_back(static_cast<std::uint8_t>(label.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.push_back(static_cast<std::uint8_t>(protocol.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(protocol.size()));
    m.insert(m.end(), label.begin(), label.end());
    m.insert(m.end(), protocol.begin(), protocol.end());
    return m;
}

TEST(Dcep, TakesOnlyTheStateChannel) {
    // Each refused case differs from the accepted one in a single field, so a wrong verdict points
    // at that field.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool wellFormed;
        bool taken;
    } cases[] = {
        {"the state channel", openMessage(0x81, 0, "flyvane-state", "flyvane-state-1"), true, true},
        {"wrong label", openMessage(0x81, 0, "chat", "flyvane-state-1"), true, false},
        {"wrong protocol", openMessage(0x81, 0, "flyvane-state", ""), true, false},
        {"reliable ordered", openMessage(0x00, 0, "flyvane-state", "flyvane-state-1"), true, false},
        {"unordered reliable", openMessage(0x80, 0, "flyvane-state", "flyvane-state-1"), true, false},
        {"retransmits", openMessage(0x81, 3, "flyvane-state", "flyvane-state-1"), true, false},
        {"timed", openMessage(0x82, 0, "flyvane-state", "flyvane-state-1"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto open = readChannelOpen(c.bytes.data(), c.bytes.size());
        // Stops the test on a failed parse, because the next line dereferences the optional.
        ASSERT_EQ(open.has_value(), c.wellFormed);
        EXPECT_EQ(isStateChannel(*open), c.taken);
    }
    auto shortened = openMessage(0x81, 0, "flyvane-state", "flyvane-state-1");
    // The length field still says 15 bytes of protocol while only 14 remain, so the reader must
    // check lengths against the size it was given.
    shortened.pop_back();
    EXPECT_FALSE(readChannelOpen(shortened.data(), shortened.size()));
    auto ack = std::vector<std::uint8_t>{kDcepAck};
    EXPECT_FALSE(readChannelOpen(ack.data(), ack.size()));
    EXPECT_FALSE(readChannelOpen(nullptr, 0));
}

TEST(CompactState, RoundTripsAndDropsTheMalformed) {
    ControlState state;
    state.axes = {0.1234f, -1.0f, 1.0f, 0.0f, -0.5f, 0.0001f, -0.9999f, 0.25f};
    // Bits 31, 2 and 0: the same mask is 2147483653 in the JSON below, more than a signed 32-bit
    // integer holds.
    setButtonMask(state, 0x80000005u);
    std::array<std::uint8_t, kCompactStateBytes> bytes{};
    encodeCompactState(state, 0xFFFFFFFEu, bytes);
    auto decoded = decodeCompactState(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->seq, 0xFFFFFFFEu);
    EXPECT_EQ(buttonMask(decoded->state), 0x80000005u);
    // Bit for bit what the JSON reader makes of the same four decimals.
    auto viaJson = parseControllerMessage(
        R"({"type":"state","axes":[0.1234,-1,1,0,-0.5,0.0001,-0.9999,0.25],"buttons":2147483653})");
    ASSERT_TRUE(viaJson);
    // Compares bytes because == would let 0.0 and -0.0 pass as equal.
    EXPECT_EQ(std::memcmp(viaJson->axes.data(), decoded->state.axes.data(), sizeof viaJson->axes), 0);

    EXPECT_FALSE(decodeCompactState(bytes.data(), bytes.size() - 1));
    auto outOfRange = bytes;
    // Low byte first: 0x2711, one step of 0.0001 beyond full deflection.
    outOfRange[4] = 0x11;  // 10001
    outOfRange[5] = 0x27;
    EXPECT_FALSE(decodeCompactState(outOfRange.data(), outOfRange.size()));
}

}  // namespace
}  // namespace rc::server::rtc
