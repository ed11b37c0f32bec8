// Whatever the text, reading an offer must not crash; an accepted offer
// names a data channel section and credentials an answer can be built from.
#include "server/rtc/sdp.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = rc::server::rtc::readOffer(text);
    auto* offer = std::get_if<rc::server::rtc::Offer>(&read);
    if (offer == nullptr) {
        return 0;
    }
    if (offer->dataChannel >= offer->media.size() || offer->fingerprints.empty() ||
        !rc::server::rtc::isIceCredential(offer->iceUfrag, 4, 256)) {
        std::abort();
    }
    rc::server::rtc::AnswerParts parts;
    parts.iceUfrag = "abcd";
    parts.icePwd = "0123456789abcdefghijkl";
    parts.candidateAddress = "127.0.0.1";
    parts.candidatePort = 9;
    if (rc::server::rtc::writeAnswer(*offer, parts).find("a=ice-lite\r\n") == std::string::npos) {
        std::abort();
    }
    return 0;
}
