/*
 * Sorts datagrams by their first byte, reads ICE binding requests and writes the signed success
 * answer. Parsing proves only the structure and the CRC, which need no secret; the username it
 * yields can be split to find the password, and integrityMatches then checks the HMAC under it. A
 * parsed request holds a view and an offset into the datagram, so the same unchanged bytes must
 * still be there for that check. Nothing in a request is authenticated until it passes.
 */
#include "server/rtc/stun.hpp"

#include "server/byte_order.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace rc::server::rtc {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrUsername = 0x0006;
constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::uint16_t kAttrUseCandidate = 0x0025;
constexpr std::uint16_t kAttrFingerprint = 0x8028;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kIntegrityBytes = 20;
constexpr std::size_t kMaxUsernameBytes = 513;

// Entry i is the byte i after eight shift steps, so crc32 can take a byte per lookup. For 128,
// seven shifts bring the bit down to 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();


// HMAC-SHA1 of `size` bytes of `message` with the header's length field
// set to `lengthField`, as MESSAGE-INTEGRITY covers it.
bool integrityOf(const std::uint8_t* message, std::size_t size, std::uint16_t lengthField, std::string_view key,
                 std::uint8_t* out) {
    // The length field has to differ from the one in the datagram while hashing, and the input is
    // const, so the change is made in a copy. Only the first `size` bytes are ever filled and
    // read.
    std::array<std::uint8_t, kMaxStunRequestBytes> copy;
    if (size > copy.size()) {
        return false;
    }
    std::memcpy(copy.data(), message, size);
    writeBig16(copy.data() + 2, lengthField);
    unsigned int length = 0;
    return HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), size, out, &length) != nullptr &&
           length == kIntegrityBytes;
}

}  // namespace

// Starts from all ones and inverts at the end; empty input gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        c = kCrcTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

bool looksLikeStun(const std::uint8_t* data, std::size_t size) {
    // The size is tested first, so an empty datagram is never read. The range 0 to 3 does not
    // overlap the 20 to 63 of DTLS, so no datagram matches both.
    return size >= kStunHeaderBytes && data[0] <= 3;
}

bool looksLikeDtls(const std::uint8_t* data, std::size_t size) {
    return size >= 13 && data[0] >= 20 && data[0] <= 63;
}

std::optional<BindingRequest> readBindingRequest(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < kStunHeaderBytes || size > kMaxStunRequestBytes) {
        return std::nullopt;
    }
    if (readBig16(data) != kBindingRequest || readBig32(data + 4) != kStunMagicCookie) {
        return std::nullopt;
    }
    const std::size_t length = readBig16(data + 2);
    // The length field leaves out the header, so it must equal the rest of the datagram exactly;
    // trailing bytes are refused. Attributes are padded to four bytes, hence the multiple of 4.
    if (length != size - kStunHeaderBytes || length % 4 != 0) {
        return std::nullopt;
    }
    BindingRequest request;
    std::memcpy(request.transactionId.data(), data + 8, request.transactionId.size());
    bool haveUsername = false;
    bool haveIntegrity = false;
    std::size_t at = kStunHeaderBytes;
    while (at < size) {
        if (size - at < 4) {
            return std::nullopt;
        }
        const std::uint16_t type = readBig16(data + at);
        const std::size_t valueBytes = readBig16(data + at + 2);
        // Rounds up to the next multiple of four: 5 becomes 8, and 8 stays 8. The attribute's own
        // length does not count the padding.
        const std::size_t padded = (valueBytes + 3) & ~std::size_t{3};
        // Compares with what remains instead of adding to `at`; the check above ensures at least 4
        // bytes remain, so the subtraction cannot wrap.
        if (size - at - 4 < padded) {
            return std::nullopt;
        }
        const std::uint8_t* value = data + at + 4;
        // Whatever follows the integrity is not covered by its HMAC. This also refuses a second
        // MESSAGE-INTEGRITY.
        if (haveIntegrity && type != kAttrFingerprint) {
            return std::nullopt;  // only FINGERPRINT may follow the integrity
        }
        switch (type) {
        case kAttrUsername:
            if (haveUsername || valueBytes == 0 || valueBytes > kMaxUsernameBytes) {
                return std::nullopt;
            }
            request.username = std::string_view(reinterpret_cast<const char*>(value), valueBytes);
            haveUsername = true;
            break;
        case kAttrUseCandidate:
            request.useCandidate = true;
            break;
        case kAttrMessageIntegrity:
            if (valueBytes != kIntegrityBytes) {
                return std::nullopt;
            }
            // The offset of the attribute's header, not its value; everything before it is what
            // the HMAC covers.
            request.integrityOffset = at;
            haveIntegrity = true;
            break;
        case kAttrFingerprint: {
            if (valueBytes != 4 || at + 8 != size) {
                return std::nullopt;  // it is the last attribute
            }
            if (!haveUsername || !haveIntegrity) {
                return std::nullopt;
            }
            // The CRC covers all bytes before this attribute, with the length field as sent, which
            // already counts FINGERPRINT.
            if ((crc32(data, at) ^ kFingerprintXor) != readBig32(value)) {
                return std::nullopt;
            }
            return request;
        }
        default:
            break;  // ICE-CONTROLLING, PRIORITY and browsers' own: not needed by the lite side
        }
        at += 4 + padded;
    }
    return std::nullopt;  // no FINGERPRINT
}

std::optional<UsernameParts> splitUsername(std::string_view username) {
    // Splits at the first colon, so any later one stays in the remote part. Both parts must be
    // non-empty.
    const auto colon = username.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == username.size()) {
        return std::nullopt;
    }
    return UsernameParts{username.substr(0, colon), username.substr(colon + 1)};
}

bool integrityMatches(const std::uint8_t* data, std::size_t size, const BindingRequest& request,
                      std::string_view password) {
    const std::size_t at = request.integrityOffset;
    // A default-constructed request has offset 0 and fails here.
    if (at < kStunHeaderBytes || at + 4 + kIntegrityBytes > size) {
        return false;
    }
    std::array<std::uint8_t, kIntegrityBytes> expected{};
    // The length runs to the end of MESSAGE-INTEGRITY and leaves out FINGERPRINT. With the
    // attribute at 60 it is 60 + 4 + 20 - 20 = 64, though only the first 60 bytes are hashed.
    const auto lengthField = static_cast<std::uint16_t>(at + 4 + kIntegrityBytes - kStunHeaderBytes);
    if (!integrityOf(data, at, lengthField, password, expected.data())) {
        return false;
    }
    // Compares in constant time, so the duration does not tell how many bytes matched.
    return CRYPTO_memcmp(expected.data(), data + at + 4, kIntegrityBytes) == 0;
}

// The answer takes 64 bytes for IPv4 and 76 for IPv6, which fills `out` exactly. A result of 0
// means the HMAC failed and `out` is only partly written.
std::size_t writeBindingSuccess(const TransactionId& transactionId, const MappedAddress& mapped,
                                std::string_view password, std::array<std::uint8_t, kStunResponseBytes>& out) {
    std::uint8_t* p = out.data();
    writeBig16(p, kBindingSuccess);
    writeBig32(p + 4, kStunMagicCookie);
    std::memcpy(p + 8, transactionId.data(), transactionId.size());
    std::size_t at = kStunHeaderBytes;

    const std::size_t addressBytes = mapped.v6 ? 16 : 4;
    writeBig16(p + at, kAttrXorMappedAddress);
    writeBig16(p + at + 2, static_cast<std::uint16_t>(4 + addressBytes));
    p[at + 4] = 0;
    p[at + 5] = mapped.v6 ? 0x02 : 0x01;
    // The port is xored with the cookie's upper half: 5000 is 0x1388, and with 0x2112 it becomes
    // 0x329A.
    writeBig16(p + at + 6, static_cast<std::uint16_t>(mapped.port ^ (kStunMagicCookie >> 16)));
    // The address xored with the cookie, then (IPv6) the transaction id.
    for (std::size_t i = 0; i < addressBytes; ++i) {
        const std::uint8_t mask = i < 4 ? static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i))
                                        : transactionId[i - 4];
        p[at + 8 + i] = static_cast<std::uint8_t>(mapped.bytes[i] ^ mask);
    }
    at += 8 + addressBytes;

    writeBig16(p + at, kAttrMessageIntegrity);
    writeBig16(p + at + 2, kIntegrityBytes);
    const auto integrityLength = static_cast<std::uint16_t>(at + 4 + kIntegrityBytes - kStunHeaderBytes);
    writeBig16(p + 2, integrityLength);
    if (!integrityOf(p, at, integrityLength, password, p + at + 4)) {
        return 0;
    }
    at += 4 + kIntegrityBytes;

    writeBig16(p + at, kAttrFingerprint);
    writeBig16(p + at + 2, 4);
    // The length field is written twice because each check expects its own value: for IPv4, 36
    // while the HMAC is made, then 44 with FINGERPRINT counted. This must precede the CRC, which
    // covers the field.
    writeBig16(p + 2, static_cast<std::uint16_t>(at + 8 - kStunHeaderBytes));
    writeBig32(p + at + 4, crc32(p, at) ^ kFingerprintXor);
    return at + 8;
}

}  // namespace rc::server::rtc
