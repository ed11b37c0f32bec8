/*
 * Reads a browser's SDP offer line by line into per-section records, picks the data channel's
 * section and checks that its credentials, fingerprints, DTLS role and SCTP port suit the relay; a
 * failed check gives a refusal instead of an Offer. The answer is written from that Offer, whose
 * media list keeps the offered order and whose dataChannel indexes it. writeAnswer checks none of
 * this again, so it needs an Offer that readOffer accepted. Nothing is kept between calls.
 */
#include "server/rtc/sdp.hpp"

#include "server/hex_digit.hpp"

#include <algorithm>
#include <cctype>

namespace rc::server::rtc {

namespace {

constexpr std::string_view kNoDataChannel = "no data channel in offer";

// Takes one word off the front of `text`; the space that ended it stays and is skipped by the next
// call, so runs of spaces count as one. An empty result means nothing is left. The token is a view
// into the caller's buffer.
std::string_view nextToken(std::string_view& text) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const auto end = text.find(' ');
    std::string_view token = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    return token;
}

// "sha-256 AB:CD:..." (the hash name in any case); nothing for other hashes.
std::optional<Sha256> readFingerprint(std::string_view value) {
    std::string_view rest = value;
    std::string hash(nextToken(rest));
    std::transform(hash.begin(), hash.end(), hash.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view digits = nextToken(rest);
    // 32 pairs of digits and 31 colons make 95 characters. The loop below indexes without further
    // bounds checks, so it depends on this exact length.
    if (hash != "sha-256" || digits.size() != 32 * 3 - 1) {
        return std::nullopt;
    }
    Sha256 out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexValue(digits[i * 3]);
        const int low = hexValue(digits[i * 3 + 1]);
        // The last pair sits at 93 and 94 with no colon after it, so the separator is tested only
        // for the first 31 pairs; index 95 would be past the end.
        if (high < 0 || low < 0 || (i + 1 < out.size() && digits[i * 3 + 2] != ':')) {
            return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

// What one m= section says, or, for the lines before the first m=, what the whole session says.
// The two port flags are separate so that a 5000 line cannot hide another line naming a different
// port.
struct Section {
    OfferedMedia media;
    std::string ufrag;
    std::string pwd;
    std::vector<Sha256> fingerprints;
    bool sctpPort5000 = false;
    bool sctpPortOther = false;
    std::string setup;
};

}  // namespace

// Both length limits are inclusive. The ranges are spelled out so that the result does not depend
// on the locale.
bool isIceCredential(std::string_view text, std::size_t minLength, std::size_t maxLength) {
    if (text.size() < minLength || text.size() > maxLength) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

std::variant<Offer, OfferRefusal> readOffer(std::string_view sdp) {
    if (sdp.size() > kMaxOfferBytes) {
        return OfferRefusal{"offer too long"};
    }
    if (!sdp.starts_with("v=0")) {
        return OfferRefusal{"not a session description"};
    }
    Section session;
    std::vector<Section> sections;
    bool bundle = false;
    while (!sdp.empty()) {
        auto end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        // A last line without a newline is still read: the rest becomes the line and `sdp` becomes
        // empty, which ends the loop.
        sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        if (line.size() < 2 || line[1] != '=') {
            return OfferRefusal{"not a session description"};
        }
        // Attributes belong to the latest m= section, or to the session before there is one. The
        // push_back below may move the sections, so this reference must not be used after it; it
        // is taken afresh for each line.
        Section& current = sections.empty() ? session : sections.back();
        if (line.starts_with("m=")) {
            std::string_view rest = line.substr(2);
            Section section;
            section.media.media = std::string(nextToken(rest));
            nextToken(rest);  // port
            section.media.protocol = std::string(nextToken(rest));
            section.media.format = std::string(nextToken(rest));
            if (section.media.media.empty() || section.media.protocol.empty()) {
                return OfferRefusal{"not a session description"};
            }
            sections.push_back(std::move(section));
        } else if (line.starts_with("a=ice-ufrag:")) {
            current.ufrag = std::string(line.substr(12));
        } else if (line.starts_with("a=ice-pwd:")) {
            current.pwd = std::string(line.substr(10));
        } else if (line.starts_with("a=fingerprint:")) {
            // Other hashes and malformed digests are passed over, not refused; the offer fails
            // later only if no digest is left. Beyond eight per section, further ones are dropped.
            if (auto digest = readFingerprint(line.substr(14)); digest && current.fingerprints.size() < 8) {
                current.fingerprints.push_back(*digest);
            }
        } else if (line.starts_with("a=sctp-port:")) {
            (line.substr(12) == "5000" ? current.sctpPort5000 : current.sctpPortOther) = true;
        } else if (line.starts_with("a=setup:")) {
            current.setup = std::string(line.substr(8));
        } else if (line.starts_with("a=mid:")) {
            current.media.mid = std::string(line.substr(6));
        } else if (line.starts_with("a=group:BUNDLE")) {
            bundle = true;
        }
    }

    Offer offer;
    offer.bundle = bundle;
    std::optional<std::size_t> channel;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const OfferedMedia& m = sections[i].media;
        // The first match wins. A second data channel section stays in the media list as an
        // ordinary one, which the answer rejects.
        if (!channel && m.media == "application" && m.protocol == "UDP/DTLS/SCTP" && m.format == "webrtc-datachannel") {
            channel = i;
        }
        offer.media.push_back(m);
    }
    if (!channel) {
        return OfferRefusal{kNoDataChannel};
    }
    const Section& chosen = sections[*channel];
    // Media-level attributes win over the session's.
    offer.iceUfrag = chosen.ufrag.empty() ? session.ufrag : chosen.ufrag;
    offer.icePwd = chosen.pwd.empty() ? session.pwd : chosen.pwd;
    // Each attribute falls back on its own, and the lists are not merged: a single usable
    // fingerprint in the section hides all of the session's.
    offer.fingerprints = chosen.fingerprints.empty() ? session.fingerprints : chosen.fingerprints;
    const std::string& setup = chosen.setup.empty() ? session.setup : chosen.setup;
    // The minimum lengths are ICE's own, 4 for the ufrag and 22 for the password. Missing
    // credentials arrive here as empty strings and fail the same test.
    if (!isIceCredential(offer.iceUfrag, 4, 256) || !isIceCredential(offer.icePwd, 22, 256)) {
        return OfferRefusal{"no ICE credentials in offer"};
    }
    if (offer.fingerprints.empty()) {
        return OfferRefusal{"no sha-256 fingerprint in offer"};
    }
    // The answer says setup:passive, so the browser has to open the DTLS handshake. "passive" or
    // no setup line at all would leave nobody to start it.
    if (setup != "actpass" && setup != "active") {
        return OfferRefusal{"offer cannot be the DTLS client"};
    }
    if (chosen.sctpPortOther || !(chosen.sctpPort5000 || session.sctpPort5000)) {
        return OfferRefusal{"offer's SCTP port is not 5000"};
    }
    // This mid is copied into the answer up to twice, in the group line and in its own section.
    if (offer.media[*channel].mid.size() > 32) {
        return OfferRefusal{"not a session description"};
    }
    offer.dataChannel = *channel;
    return offer;
}

// 32 bytes give 95 characters, the length readFingerprint expects; a byte 0xAB becomes "AB".
std::string fingerprintText(const Sha256& digest) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(digest.size() * 3);
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i != 0) {
            out += ':';
        }
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string writeAnswer(const Offer& offer, const AnswerParts& parts) {
    const std::string port = std::to_string(parts.candidatePort);
    const std::string ipVersion = parts.candidateV6 ? "IP6" : "IP4";
    const OfferedMedia& channel = offer.media[offer.dataChannel];
    std::string out;
    out += "v=0\r\n";
    out += "o=- " + std::to_string(parts.sessionId) + " 1 IN " + ipVersion + " " + std::string(parts.candidateAddress) +
           "\r\n";
    out += "s=-\r\n";
    out += "t=0 0\r\n";
    out += "a=ice-lite\r\n";
    // Only the data channel is named, since the other sections are rejected and a rejected section
    // cannot be part of a bundle.
    if (offer.bundle && !channel.mid.empty()) {
        out += "a=group:BUNDLE " + channel.mid + "\r\n";
    }
    // SDP pairs answer sections with offered ones by position, so none may be skipped or
    // reordered. Port 0 in the m= line is what marks a rejection.
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const OfferedMedia& m = offer.media[i];
        if (i != offer.dataChannel) {
            // Every offered section is answered; the others are turned down.
            out += "m=" + m.media + " 0 " + m.protocol + " " + m.format + "\r\n";
            out += "c=IN IP4 0.0.0.0\r\n";
            if (!m.mid.empty()) {
                out += "a=mid:" + m.mid + "\r\n";
            }
            out += "a=inactive\r\n";
            continue;
        }
        out += "m=application " + port + " UDP/DTLS/SCTP webrtc-datachannel\r\n";
        out += "c=IN " + ipVersion + " " + std::string(parts.candidateAddress) + "\r\n";
        if (!m.mid.empty()) {
            out += "a=mid:" + m.mid + "\r\n";
        }
        out += "a=ice-ufrag:" + std::string(parts.iceUfrag) + "\r\n";
        out += "a=ice-pwd:" + std::string(parts.icePwd) + "\r\n";
        out += "a=fingerprint:sha-256 " + fingerprintText(parts.fingerprint) + "\r\n";
        out += "a=setup:passive\r\n";
        out += "a=sctp-port:" + std::to_string(kSctpPort) + "\r\n";
        out += "a=max-message-size:" + std::to_string(kMaxChannelMessageBytes) + "\r\n";
        // The priority is ICE's formula for a host candidate of component 1: 126 * 2^24 + 65535 *
        // 2^8 + 255 = 2130706431.
        out += "a=candidate:1 1 udp 2130706431 " + std::string(parts.candidateAddress) + " " + port + " typ host\r\n";
        out += "a=end-of-candidates\r\n";
    }
    return out;
}

}  // namespace rc::server::rtc
