/*
 * Builds the bytes of a STUN binding request in one growing vector: header, attributes, then an
 * optional HMAC and an optional CRC. stunRequest appends through put16 and rewrites the header's
 * length with setLength before each checksum, because each covers everything ahead of it under a
 * length that already counts its own attribute.
 */
#pragma once
// A binding request as a browser writes one, for the tests: HMAC-SHA1 from
// OpenSSL's own HMAC and CRC-32 from Boost, so the relay's reader is checked
// against code it does not share.

#include <boost/crc.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rc::testing {

struct StunRequestOptions {
    std::string username = "relayufrag:pageufrag";
    std::string password = "relaypasswordrelaypassword";
    bool integrity = true;
    bool fingerprint = true;
    bool useCandidate = true;
    std::array<std::uint8_t, 12> transaction{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The header's first four bytes must be in place. bodyBytes leaves out the 20-byte header.
inline void setLength(std::vector<std::uint8_t>& m, std::size_t bodyBytes) {
    m[2] = static_cast<std::uint8_t>(bodyBytes >> 8);
    m[3] = static_cast<std::uint8_t>(bodyBytes);
}

inline std::vector<std::uint8_t> stunRequest(const StunRequestOptions& o = {}) {
    std::vector<std::uint8_t> m;
    put16(m, 0x0001);
    put16(m, 0);
    for (std::uint8_t b : {0x21, 0x12, 0xA4, 0x42}) {
        m.push_back(b);
    }
    m.insert(m.end(), o.transaction.begin(), o.transaction.end());
    put16(m, 0x0006);
    put16(m, static_cast<std::uint16_t>(o.username.size()));
    m.insert(m.end(), o.username.begin(), o.username.end());
    // The length above stays unpadded; the zeros only bring the next attribute to a multiple of
    // four. The default 20-byte name needs none.
    while (m.size() % 4 != 0) {
        m.push_back(0);
    }
    // PRIORITY and ICE-CONTROLLING, as browsers send them.
    put16(m, 0x0024);
    put16(m, 4);
    for (int i = 0; i < 4; ++i) {
        m.push_back(0x6e);
    }
    put16(m, 0x802A);
    put16(m, 8);
    for (int i = 0; i < 8; ++i) {
        m.push_back(static_cast<std::uint8_t>(i));
    }
    if (o.useCandidate) {
        put16(m, 0x0025);
        put16(m, 0);
    }
    if (o.integrity) {
        // 24 is this attribute's full size, 4 for its header and 20 for the MAC. With the defaults
        // 68 bytes stand here, so the length becomes 72.
        setLength(m, m.size() - 20 + 24);
        unsigned int length = 0;
        std::array<std::uint8_t, 20> mac{};
        HMAC(EVP_sha1(), o.password.data(), static_cast<int>(o.password.size()), m.data(), m.size(), mac.data(),
             &length);
        put16(m, 0x0008);
        put16(m, 20);
        m.insert(m.end(), mac.begin(), mac.end());
    }
    if (o.fingerprint) {
        // Comes after the MAC, which the CRC covers, so a request made with another password still
        // has a matching fingerprint. With the defaults: 92 - 20 + 8 = 80.
        setLength(m, m.size() - 20 + 8);
        boost::crc_32_type crc;
        crc.process_bytes(m.data(), m.size());
        const std::uint32_t value = crc.checksum() ^ 0x5354554eu;
        put16(m, 0x8028);
        put16(m, 4);
        put16(m, static_cast<std::uint16_t>(value >> 16));
        put16(m, static_cast<std::uint16_t>(value));
    } else {
        setLength(m, m.size() - 20);
    }
    return m;
}

}  // namespace rc::testing
