/*
 * Checks the relay's STUN code in both directions. Requests from stunRequest go through
 * readBindingRequest, whose result integrityMatches then takes along with the same bytes and a
 * password; altered copies must fail at one step or the other. Answers from writeBindingSuccess
 * are taken apart by byte offset, their CRC and HMAC computed anew with Boost and OpenSSL.
 */
#include "server/rtc/stun.hpp"
#include "tests/rtc/stun_request.hpp"

#include <gtest/gtest.h>

#include <boost/crc.hpp>

namespace rc::server::rtc {
namespace {

using testing::StunRequestOptions;
using testing::stunRequest;

// Must equal the default password in StunRequestOptions, or the request meant to verify would not.
constexpr std::string_view kPassword = "relaypasswordrelaypassword";

TEST(Stun, ReadsAndVerifiesABrowsersCheck) {
    const auto m = stunRequest();
    auto request = readBindingRequest(m.data(), m.size());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->username, "relayufrag:pageufrag");
    EXPECT_TRUE(request->useCandidate);
    EXPECT_EQ(request->transactionId[0], 1);
    EXPECT_TRUE(integrityMatches(m.data(), m.size(), *request, kPassword));
    auto parts = splitUsername(request->username);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->local, "relayufrag");
    EXPECT_EQ(parts->remote, "pageufrag");
}

TEST(Stun, RefusesEveryFaultyCheck) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool parses;  // structure sound, integrity wrong
    };
    auto headerOnly = stunRequest();
    headerOnly.resize(20);
    // A zero length agrees with the 20 bytes left, so this case is about missing attributes, not a
    // wrong length.
    headerOnly[2] = headerOnly[3] = 0;
    auto truncated = stunRequest();
    // 94 of 100 bytes stay while the length field still promises 80 after the header; the cut
    // falls inside the 8-byte FINGERPRINT.
    truncated.resize(truncated.size() - 6);
    auto lengthLies = stunRequest();
    lengthLies[3] = static_cast<std::uint8_t>(lengthLies[3] + 4);
    auto badCookie = stunRequest();
    badCookie[5] ^= 1;
    auto badFingerprint = stunRequest();
    badFingerprint.back() ^= 1;
    auto response = stunRequest();
    response[1] = 0x01;
    response[0] = 0x01;
    auto flipped = stunRequest();
    // Byte 24 is the username's first, after the 20-byte header and the attribute's own 4: 'r'
    // becomes 'R'.
    flipped[24] ^= 0x20;  // USERNAME changed after the integrity was made: FINGERPRINT catches it first
    const std::vector<std::uint8_t> notStun{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!',
                                            '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!', '!'};
    // Only the wrong password parses: its CRC was made over the MAC it carries and fits, so
    // integrityMatches has to refuse it.
    const std::vector<Case> cases = {
        {"wrong password", stunRequest({.password = "anotherpasswordanotherpass"}), true},
        {"no FINGERPRINT", stunRequest({.fingerprint = false}), false},
        {"no MESSAGE-INTEGRITY", stunRequest({.integrity = false}), false},
        {"truncated", truncated, false},
        {"header only", headerOnly, false},
        {"length field lies", lengthLies, false},
        {"bad cookie", badCookie, false},
        {"bad fingerprint", badFingerprint, false},
        {"a response, not a request", response, false},
        {"changed in flight", flipped, false},
        {"not STUN at all", notStun, false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = readBindingRequest(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(request.has_value(), c.parses);
        if (request) {
            EXPECT_FALSE(integrityMatches(c.bytes.data(), c.bytes.size(), *request, kPassword));
        }
    }
}

TEST(Stun, UsernameNeedsBothUfrags) {
    EXPECT_FALSE(splitUsername("nocolon"));
    EXPECT_FALSE(splitUsername(":remote"));
    EXPECT_FALSE(splitUsername("local:"));
    // The first colon splits; later ones belong to the remote part.
    ASSERT_TRUE(splitUsername("a:b:c"));
    EXPECT_EQ(splitUsername("a:b:c")->remote, "b:c");
}

TEST(Stun, Crc32IsIsoHdlc) {
    const std::string text = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0xCBF43926u);
}

// The answer as a browser reads it: FINGERPRINT, integrity under our
// password, and the mapped address xored back.
TEST(Stun, SuccessAnswerCarriesTheMappedAddress) {
    struct Case {
        MappedAddress address;
    };
    MappedAddress v4;
    v4.bytes = {192, 168, 1, 23};
    v4.port = 54321;
    MappedAddress v6;
    v6.v6 = true;
    // Sixteen different bytes, 0xF0 to 0xFF, so a swapped or shifted one shows.
    for (std::size_t i = 0; i < 16; ++i) {
        v6.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    v6.port = 443;
    const TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAA, 0xBB};
    for (const MappedAddress& address : {v4, v6}) {
        std::array<std::uint8_t, kStunResponseBytes> out{};
        const std::size_t n = writeBindingSuccess(id, address, kPassword, out);
        // Header, mapped address, integrity, fingerprint: 76 bytes for IPv6 and 64 for IPv4, whose
        // address is 12 bytes shorter.
        ASSERT_EQ(n, address.v6 ? 20u + 24 + 24 + 8 : 20u + 12 + 24 + 8);
        EXPECT_EQ(out[0], 0x01);
        EXPECT_EQ(out[1], 0x01);
        EXPECT_EQ(out[2] << 8 | out[3], static_cast<int>(n - 20));
        EXPECT_TRUE(std::equal(id.begin(), id.end(), out.begin() + 8));
        // FINGERPRINT
        boost::crc_32_type crc;
        crc.process_bytes(out.data(), n - 8);
        // The cast keeps a top byte of 0x80 or more out of an int's sign bit.
        const std::uint32_t fp = static_cast<std::uint32_t>(out[n - 4]) << 24 | out[n - 3] << 16 | out[n - 2] << 8 |
                                 out[n - 1];
        EXPECT_EQ(fp, crc.checksum() ^ 0x5354554eu);
        // MESSAGE-INTEGRITY, with the length field as it stood at its end.
        std::vector<std::uint8_t> covered(out.begin(), out.begin() + static_cast<long>(n - 8 - 24));
        // For IPv4 the finished field says 44, but 36 when the MAC was made, before FINGERPRINT's
        // 8 bytes. The low byte is enough: neither 44 nor IPv6's 56 borrows from the high one.
        covered[3] = static_cast<std::uint8_t>(covered[3] - 8);
        std::array<std::uint8_t, 20> mac{};
        unsigned int length = 0;
        HMAC(EVP_sha1(), kPassword.data(), static_cast<int>(kPassword.size()), covered.data(), covered.size(),
             mac.data(), &length);
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), out.begin() + static_cast<long>(n - 8 - 20)));
        // XOR-MAPPED-ADDRESS
        EXPECT_EQ(out[20] << 8 | out[21], 0x0020);
        EXPECT_EQ(out[25], address.v6 ? 2 : 1);
        // The port is masked with the cookie's first two bytes: 54321 is 0xD431 and travels as
        // 0xF523.
        EXPECT_EQ((out[26] << 8 | out[27]) ^ 0x2112, address.port);
        const std::array<std::uint8_t, 4> cookie{0x21, 0x12, 0xA4, 0x42};
        for (std::size_t i = 0; i < (address.v6 ? 16u : 4u); ++i) {
            // The mask is the cookie followed by the transaction id. IPv4 needs only the cookie;
            // IPv6 byte 4 takes id[0], so 0xF4 ^ 9 travels as 0xFD.
            const std::uint8_t mask = i < 4 ? cookie[i] : id[i - 4];
            EXPECT_EQ(out[28 + i] ^ mask, address.bytes[i]) << i;
        }
    }
}

}  // namespace
}  // namespace rc::server::rtc
