#pragma once
// The two session descriptions of a data channel: the browser's offer read
// for what the relay needs, and the relay's answer written as an ICE-lite,
// DTLS-passive peer with one host candidate. Pure functions, safe from any
// thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rc::server::rtc {

// The offers a page makes are well under a kilobyte; candidates included,
// a few.
inline constexpr std::size_t kMaxOfferBytes = 8192;
inline constexpr std::uint16_t kSctpPort = 5000;
// What the relay takes in one channel message: far above a compact state.
inline constexpr std::size_t kMaxChannelMessageBytes = 1024;

using Sha256 = std::array<std::uint8_t, 32>;

// A media section the answer must mention (and, but for the data channel,
// reject).
struct OfferedMedia {
    std::string media;     // "application", "audio", ...
    std::string protocol;  // "UDP/DTLS/SCTP", ...
    std::string format;    // the first format: "webrtc-datachannel"
    std::string mid;       // empty when the offer gives none
};

struct Offer {
    std::string iceUfrag;
    std::string icePwd;
    std::vector<Sha256> fingerprints;  // sha-256 only
    std::vector<OfferedMedia> media;
    std::size_t dataChannel = 0;  // index into media
    bool bundle = false;          // a=group:BUNDLE was offered
};

// Why an offer is refused, in the words the page is told.
struct OfferRefusal {
    std::string_view reason;
};

std::variant<Offer, OfferRefusal> readOffer(std::string_view sdp);

struct AnswerParts {
    std::string_view iceUfrag;
    std::string_view icePwd;
    Sha256 fingerprint{};
    std::string_view candidateAddress;  // an IP literal
    bool candidateV6 = false;
    std::uint16_t candidatePort = 0;
    std::uint64_t sessionId = 0;
};

std::string writeAnswer(const Offer& offer, const AnswerParts& parts);

// "AB:CD:..." as SDP writes a fingerprint.
std::string fingerprintText(const Sha256& digest);

// An ICE credential's characters (RFC 8445 ice-char: ALPHA / DIGIT / "+" / "/").
bool isIceCredential(std::string_view text, std::size_t minLength, std::size_t maxLength);

}  // namespace rc::server::rtc
