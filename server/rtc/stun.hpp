#pragma once
// STUN binding checks as an ICE-lite agent sees them: a binding request
// read and verified in place (no allocation before the check has passed),
// and the success answer written into a caller's buffer. Pure functions,
// safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rc::server::rtc {

inline constexpr std::size_t kStunHeaderBytes = 20;
// Checks are small; anything longer is not one a browser sends.
inline constexpr std::size_t kMaxStunRequestBytes = 1024;
inline constexpr std::size_t kStunResponseBytes = 20 + 24 + 24 + 8;  // IPv6 mapped address at most
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

using TransactionId = std::array<std::uint8_t, 12>;

// The first byte of a datagram tells STUN from DTLS on the shared socket.
bool looksLikeStun(const std::uint8_t* data, std::size_t size);
bool looksLikeDtls(const std::uint8_t* data, std::size_t size);

// A binding request whose structure and FINGERPRINT are sound; the views
// point into the datagram.
struct BindingRequest {
    TransactionId transactionId{};
    std::string_view username;        // "<our ufrag>:<their ufrag>"
    std::size_t integrityOffset = 0;  // where MESSAGE-INTEGRITY starts
    bool useCandidate = false;
};

// Nothing for anything but a well-formed binding request carrying USERNAME,
// MESSAGE-INTEGRITY and a correct FINGERPRINT, the last attribute.
std::optional<BindingRequest> readBindingRequest(const std::uint8_t* data, std::size_t size);

// Our ufrag and the peer's, split from USERNAME; nothing without a colon.
struct UsernameParts {
    std::string_view local;
    std::string_view remote;
};
std::optional<UsernameParts> splitUsername(std::string_view username);

// True when the request's MESSAGE-INTEGRITY is the HMAC-SHA1 of it under
// `password` (the short-term credential: our ICE password).
bool integrityMatches(const std::uint8_t* data, std::size_t size, const BindingRequest& request,
                      std::string_view password);

// The address the request came from, as XOR-MAPPED-ADDRESS carries it.
struct MappedAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::uint16_t port = 0;
};

// The binding success answer with XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY
// under `password` and FINGERPRINT; returns its length.
std::size_t writeBindingSuccess(const TransactionId& transactionId, const MappedAddress& mapped,
                                std::string_view password, std::array<std::uint8_t, kStunResponseBytes>& out);

// CRC-32 (ISO-HDLC), as FINGERPRINT uses it before its xor.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace rc::server::rtc
