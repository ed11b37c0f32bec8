/*
 * Picks the SDP out of a page's JSON offer and wraps the relay's reply in JSON, leaving the
 * escaping of line breaks and quotes to the serializer.
 */
#include "server/rtc/signalling.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace rc::server::rtc {

std::optional<std::string> readOfferMessage(std::string_view payload) {
    // Spares other messages a JSON parse. A hit proves little, as the words may stand in any
    // field, so the type is checked again below.
    if (payload.find("rtc-offer") == std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(payload, ec);
    if (ec || !value.is_object()) {
        return std::nullopt;
    }
    const boost::json::object& object = value.get_object();
    const auto* type = object.if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "rtc-offer") {
        return std::nullopt;
    }
    const auto* sdp = object.if_contains("sdp");
    // An empty string still marks the message as an offer, and readOffer refuses it.
    if (sdp == nullptr || !sdp->is_string()) {
        return std::string();
    }
    return std::string(sdp->get_string());
}

std::string answerMessage(std::string_view sdp) {
    return boost::json::serialize(boost::json::object{{"type", "rtc-answer"}, {"sdp", sdp}});
}

std::string refusedMessage(std::string_view reason) {
    return boost::json::serialize(boost::json::object{{"type", "rtc-refused"}, {"reason", reason}});
}

}  // namespace rc::server::rtc
