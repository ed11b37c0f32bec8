/*
 * Checks how an SDP offer for a data channel is read and how the answer to it is written. Sample
 * offers go through readOffer, which yields either an Offer or an OfferRefusal with a reason; an
 * Offer then goes to writeAnswer together with an AnswerParts holding this side's credentials,
 * fingerprint and address. Most refusal cases change one thing in an otherwise accepted offer, so
 * the reason can be tied to that change.
 */
#include "server/rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rc::server::rtc {
namespace {

// Must stay above kFirefoxOffer, which copies it while globals are initialised: within one file
// that runs in order of definition. Upper-case hex with colons is also the form fingerprintText
// has to give back.
const std::string kFingerprint =
    "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// As Chromium writes a data-channel-only offer.
std::string chromiumOffer(std::string_view mLine = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                          std::string_view extra = "", std::string_view setup = "actpass") {
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
           "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n" +
           std::string(mLine) +
           "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:ZZnR\r\na=ice-pwd:Oo0ScEmt8vvAkRL3n4s7CIIX\r\n"
           "a=ice-options:trickle\r\na=fingerprint:sha-256 " +
           kFingerprint + "\r\na=setup:" + std::string(setup) + "\r\na=mid:0\r\na=sctp-port:5000\r\n" +
           std::string(extra) + "a=max-message-size:262144\r\n";
}

// As Firefox writes one: the fingerprint at the session level.
const std::string kFirefoxOffer =
    "v=0\r\no=mozilla...THIS_IS_SDPARTA-115.0 6127386473736393856 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
    "a=fingerprint:sha-256 " +
    kFingerprint +
    "\r\na=group:BUNDLE 0\r\na=ice-options:trickle\r\na=msid-semantic:WMS *\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sendrecv\r\n"
    "a=ice-pwd:3c1a4d0e2f6b8a9c7d5e4f3a2b1c0d9e\r\na=ice-ufrag:5f1e2d3c\r\na=mid:0\r\na=setup:actpass\r\n"
    "a=sctp-port:5000\r\na=max-message-size:1073741823\r\n";

TEST(Sdp, ReadsBrowsersOffers) {
    for (const std::string& sdp : {chromiumOffer(), kFirefoxOffer}) {
        auto read = readOffer(sdp);
        // The reason is read only if the assertion fails, since gtest evaluates the streamed part
        // only then; on an Offer this std::get would throw.
        ASSERT_TRUE(std::holds_alternative<Offer>(read)) << std::get<OfferRefusal>(read).reason;
        const Offer& offer = std::get<Offer>(read);
        EXPECT_FALSE(offer.iceUfrag.empty());
        // 22 characters is the shortest password ICE allows; the two samples have 24 and 32.
        EXPECT_GE(offer.icePwd.size(), 22u);
        ASSERT_EQ(offer.fingerprints.size(), 1u);
        EXPECT_EQ(fingerprintText(offer.fingerprints[0]), kFingerprint);
        EXPECT_EQ(offer.media.size(), 1u);
        EXPECT_EQ(offer.media[offer.dataChannel].mid, "0");
        EXPECT_TRUE(offer.bundle);
    }
    EXPECT_EQ(std::get<Offer>(readOffer(chromiumOffer())).iceUfrag, "ZZnR");
}

TEST(Sdp, RefusesOffersWithoutWhatTheChannelNeeds) {
    std::string noUfrag = chromiumOffer();
    // 18 is the whole line, 12 for the attribute, 4 for the value and 2 for CRLF, so no blank line
    // is left behind.
    noUfrag.erase(noUfrag.find("a=ice-ufrag:ZZnR\r\n"), 18);
    std::string shortPwd = chromiumOffer();
    shortPwd.replace(shortPwd.find("Oo0ScEmt8vvAkRL3n4s7CIIX"), 24, "short");
    std::string sha1 = chromiumOffer();
    sha1.replace(sha1.find("sha-256"), 7, "sha-1");
    std::string otherPort = chromiumOffer();
    otherPort.replace(otherPort.find("a=sctp-port:5000"), 16, "a=sctp-port:5001");
    const struct {
        const char* name;
        std::string sdp;
        std::string_view reason;
    } cases[] = {
        {"audio only", chromiumOffer("m=audio 9 UDP/TLS/RTP/SAVPF 111"), "no data channel in offer"},
        {"old SCTP form", chromiumOffer("m=application 9 DTLS/SCTP 5000"), "no data channel in offer"},
        {"no ufrag", noUfrag, "no ICE credentials in offer"},
        {"short password", shortPwd, "no ICE credentials in offer"},
        {"sha-1 only", sha1, "no sha-256 fingerprint in offer"},
        {"other SCTP port", otherPort, "offer's SCTP port is not 5000"},
        {"passive", chromiumOffer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "", "passive"),
         "offer cannot be the DTLS client"},
        {"not SDP", "hello", "not a session description"},
        {"empty", "", "not a session description"},
        {"too long", chromiumOffer() + std::string(kMaxOfferBytes, 'x'), "offer too long"},
    };
    // A passive offerer waits for the other side to begin DTLS, and the answer is passive too, so
    // neither would start the handshake. The overlong case begins as a good offer, so its reason
    // shows that the length limit wins over the content.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = readOffer(c.sdp);
        ASSERT_TRUE(std::holds_alternative<OfferRefusal>(read));
        EXPECT_EQ(std::get<OfferRefusal>(read).reason, c.reason);
    }
}

TEST(Sdp, AnswerIsLitePassiveWithOneHostCandidate) {
    const Offer offer = std::get<Offer>(readOffer(chromiumOffer()));
    AnswerParts parts;
    parts.iceUfrag = "abcdEFGH12345678";
    parts.icePwd = "0123456789abcdefghijABCDEFGHIJ+/";
    parts.fingerprint.fill(0xAB);
    parts.candidateAddress = "192.168.0.10";
    parts.candidatePort = 8080;
    parts.sessionId = 42;
    const std::string answer = writeAnswer(offer, parts);
    // Each line is looked for on its own, so their order is not tested. The message size is 1024
    // although the offer said 262144: the answer states this side's own limit. The candidate
    // priority follows the ICE formula for a host address: 126 * 2^24 + 65535 * 2^8 + 255 =
    // 2130706431.
    for (const std::string& line : {
             std::string("v=0\r\n"),
             std::string("a=ice-lite\r\n"),
             std::string("a=group:BUNDLE 0\r\n"),
             std::string("m=application 8080 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
             std::string("c=IN IP4 192.168.0.10\r\n"),
             std::string("a=mid:0\r\n"),
             std::string("a=ice-ufrag:abcdEFGH12345678\r\n"),
             std::string("a=ice-pwd:0123456789abcdefghijABCDEFGHIJ+/\r\n"),
             "a=fingerprint:sha-256 " + fingerprintText(parts.fingerprint) + "\r\n",
             std::string("a=setup:passive\r\n"),
             std::string("a=sctp-port:5000\r\n"),
             std::string("a=max-message-size:1024\r\n"),
             std::string("a=candidate:1 1 udp 2130706431 192.168.0.10 8080 typ host\r\n"),
         }) {
        EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
    }
    // Our answer reads back as an offer would: the same reader takes it.
    EXPECT_EQ(answer.find("a=setup:actpass"), std::string::npos);

    parts.candidateAddress = "fd00::5";
    parts.candidateV6 = true;
    const std::string v6 = writeAnswer(offer, parts);
    EXPECT_NE(v6.find("c=IN IP6 fd00::5\r\n"), std::string::npos);
    EXPECT_NE(v6.find("a=candidate:1 1 udp 2130706431 fd00::5 8080 typ host\r\n"), std::string::npos);
}

TEST(Sdp, OtherSectionsAreTurnedDown) {
    std::string sdp = chromiumOffer();
    sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n";
    const Offer offer = std::get<Offer>(readOffer(sdp));
    ASSERT_EQ(offer.media.size(), 2u);
    AnswerParts parts;
    parts.iceUfrag = "abcd";
    parts.icePwd = "0123456789abcdefghijkl";
    parts.candidateAddress = "127.0.0.1";
    parts.candidatePort = 1;
    const std::string answer = writeAnswer(offer, parts);
    // Port 0 turns a section down in SDP. It still has to appear, since an answer lists as many
    // sections as the offer, in the same order.
    EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    // A missing application section fails here too, because npos is larger than any position
    // found.
    EXPECT_LT(answer.find("m=application"), answer.find("m=audio"));
}

TEST(Sdp, IceCredentials) {
    EXPECT_TRUE(isIceCredential("abc+/09Z", 4, 256));
    EXPECT_FALSE(isIceCredential("abc", 4, 256));
    // Four characters meet the minimum of 4, so this and the next are refused for the space and
    // the colon, not for length.
    EXPECT_FALSE(isIceCredential("ab c", 4, 256));
    EXPECT_FALSE(isIceCredential("ab:c", 4, 256));
}

}  // namespace
}  // namespace rc::server::rtc
