#include "server/protocol.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace rc::server {

namespace {

constexpr std::string_view kStatePrefix = R"({"type":"state","axes":[)";
constexpr std::string_view kButtonsKey = R"(],"buttons":)";
constexpr std::string_view kSeqKey = R"(,"seq":)";

// The wire promises finite numbers within -1..1, whatever a caller put in.
double wireAxis(float value) {
    if (std::isnan(value)) {
        return 0.0;
    }
    if (value < -1.0f) {
        return -1.0;
    }
    if (value > 1.0f) {
        return 1.0;
    }
    return static_cast<double>(value);
}

bool readNumber(const boost::json::value& v, double& out) {
    switch (v.kind()) {
    case boost::json::kind::int64:
        out = static_cast<double>(v.get_int64());
        return true;
    case boost::json::kind::uint64:
        out = static_cast<double>(v.get_uint64());
        return true;
    case boost::json::kind::double_:
        out = v.get_double();
        // The reader turns literals such as 1e400 into infinity.
        return std::isfinite(out);
    default:
        return false;
    }
}

// "%.4f" of an axis on the wire, as std::to_chars writes it (the sign of a
// negative kept even when it rounds to zero, an exact half rounded to even),
// without the general float printer: a float times 10000 is exact in a
// double, so one rounding to an integer is the whole conversion.
char* appendAxis(char* at, double value) {
    if (std::signbit(value)) {
        *at++ = '-';
    }
    const double scaled = std::fabs(value) * 10000.0;
    double whole = std::floor(scaled);
    const double rest = scaled - whole;
    if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
        whole += 1.0;
    }
    const auto units = static_cast<std::uint32_t>(whole);  // 0..10000
    *at++ = static_cast<char>('0' + units / 10000);
    *at++ = '.';
    std::uint32_t fraction = units % 10000;
    for (int i = 3; i >= 0; --i) {
        at[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return at + 4;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A 32-bit whole number in plain decimal at `i` (no sign, no leading zero,
// as JSON allows), `i` moved past it; nothing for any other form.
std::optional<std::uint32_t> readPlainUnsigned(std::string_view text, std::size_t& i) {
    const std::size_t first = i;
    std::uint64_t value = 0;
    while (i < text.size() && isDigit(text[i]) && i - first < 10) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    const std::size_t digits = i - first;
    if (digits == 0 || (digits > 1 && text[first] == '0') || value > 0xFFFFFFFFu ||
        (i < text.size() && isDigit(text[i]))) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The form every controller of ours writes (encodeState's, and the page's
// toFixed(4)), read without a JSON parser: one digit, a point and four, for
// each axis, the mask in plain decimal and, from the page, "seq" the same
// way. Nothing when the text is in any other form; the JSON reader then
// decides, and for this form it gives the very same state (four decimals
// name numbers no float rounding can tell apart from their neighbours'
// reading).
std::optional<StateMessage> readUsualForm(std::string_view text) {
    if (!text.starts_with(kStatePrefix)) {
        return std::nullopt;
    }
    std::size_t i = kStatePrefix.size();
    StateMessage message;
    ControlState& state = message.state;
    for (std::size_t axis = 0; axis < kAxisCount; ++axis) {
        if (axis != 0) {
            if (i >= text.size() || text[i] != ',') {
                return std::nullopt;
            }
            ++i;
        }
        const bool negative = i < text.size() && text[i] == '-';
        i += negative ? 1 : 0;
        if (text.size() < i + 6 || !isDigit(text[i]) || text[i + 1] != '.') {
            return std::nullopt;
        }
        std::uint32_t units = static_cast<std::uint32_t>(text[i] - '0');
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            if (!isDigit(text[k])) {
                return std::nullopt;
            }
            units = units * 10 + static_cast<std::uint32_t>(text[k] - '0');
        }
        i += 6;
        double value = static_cast<double>(units) / 10000.0;
        value = std::min(value, 1.0);  // as the JSON reader's path clamps
        state.axes[axis] = static_cast<float>(negative ? -value : value);
    }
    if (text.substr(i, kButtonsKey.size()) != kButtonsKey) {
        return std::nullopt;
    }
    i += kButtonsKey.size();
    std::optional<std::uint32_t> mask = readPlainUnsigned(text, i);
    if (!mask) {
        return std::nullopt;
    }
    setButtonMask(message.state, *mask);
    if (text.substr(i, kSeqKey.size()) == kSeqKey) {
        i += kSeqKey.size();
        message.seq = readPlainUnsigned(text, i);
        if (!message.seq) {
            return std::nullopt;
        }
    }
    if (i + 1 != text.size() || text[i] != '}') {
        return std::nullopt;
    }
    return message;
}

}  // namespace

std::uint32_t buttonMask(const ControlState& state) {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kButtonCount; ++i) {
        if (state.buttons[i]) {
            mask |= std::uint32_t{1} << i;
        }
    }
    return mask;
}

void setButtonMask(ControlState& state, std::uint32_t mask) {
    for (std::size_t i = 0; i < kButtonCount; ++i) {
        state.buttons[i] = (mask >> i) & 1u;
    }
}

std::size_t encodeState(const ControlState& state, std::array<char, kMaxStateBytes>& out) {
    // Longest: 24 + 8 * 7 ("-1.0000") + 7 + 12 + 10 + 1 = 110 bytes.
    char* const begin = out.data();
    char* const end = begin + out.size();
    auto append = [&](char* at, std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    };
    char* at = append(begin, kStatePrefix);
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        if (i != 0) {
            *at++ = ',';
        }
        at = appendAxis(at, wireAxis(state.axes[i]));
    }
    at = append(at, kButtonsKey);
    at = std::to_chars(at, end, buttonMask(state)).ptr;
    *at++ = '}';
    return static_cast<std::size_t>(at - begin);
}

std::string encodeState(const ControlState& state) {
    std::array<char, kMaxStateBytes> out;
    return std::string(out.data(), encodeState(state, out));
}

std::string encodeState(const ControlState& state, std::uint32_t seq) {
    std::string text = encodeState(state);
    text.pop_back();  // the closing brace
    text += kSeqKey;
    text += std::to_string(seq);
    text += '}';
    return text;
}

const std::string& encodePresence(bool connected) {
    static const std::string on = R"({"type":"controller","connected":true})";
    static const std::string off = R"({"type":"controller","connected":false})";
    return connected ? on : off;
}

std::optional<StateMessage> parseStateMessage(const char* data, std::size_t size) {
    if (size == 0 || size > kMaxMessageBytes || data == nullptr) {
        return std::nullopt;
    }
    if (std::optional<StateMessage> usual = readUsualForm(std::string_view(data, size))) {
        return usual;
    }

    // A 512-byte message never needs more than this; the resource falls back
    // to the heap if it ever did, so the bound is about speed, not safety.
    unsigned char parserStack[1024];
    unsigned char valueBuffer[4096];
    boost::json::monotonic_resource resource(valueBuffer, sizeof valueBuffer);
    boost::json::parser parser({}, {}, parserStack, sizeof parserStack);
    parser.reset(&resource);

    boost::system::error_code ec;
    parser.write(data, size, ec);  // write() rejects trailing content
    if (ec) {
        return std::nullopt;
    }
    boost::json::value root = parser.release();

    const boost::json::object* obj = root.if_object();
    if (obj == nullptr) {
        return std::nullopt;
    }

    auto type = obj->find("type");
    if (type == obj->end() || !type->value().is_string() || type->value().get_string() != "state") {
        return std::nullopt;
    }

    auto axes = obj->find("axes");
    if (axes == obj->end() || !axes->value().is_array()) {
        return std::nullopt;
    }
    const boost::json::array& axisValues = axes->value().get_array();
    if (axisValues.size() != kAxisCount) {
        return std::nullopt;
    }

    StateMessage message;
    ControlState& state = message.state;
    for (std::size_t i = 0; i < kAxisCount; ++i) {
        double v = 0.0;
        if (!readNumber(axisValues[i], v)) {
            return std::nullopt;
        }
        // Clamping first keeps the float conversion in range; the result is
        // the same as rounding to float and clamping afterwards.
        if (v < -1.0) {
            v = -1.0;
        } else if (v > 1.0) {
            v = 1.0;
        }
        state.axes[i] = static_cast<float>(v);
    }

    auto buttons = obj->find("buttons");
    if (buttons == obj->end()) {
        return std::nullopt;
    }
    double mask = 0.0;
    if (!readNumber(buttons->value(), mask) || mask < 0.0 || mask > 4294967295.0) {
        return std::nullopt;
    }
    setButtonMask(state, static_cast<std::uint32_t>(mask));

    if (auto seq = obj->find("seq"); seq != obj->end()) {
        // A whole number only: a sequence number cut down would reorder.
        double n = 0.0;
        if (!readNumber(seq->value(), n) || n < 0.0 || n > 4294967295.0 || n != std::floor(n)) {
            return std::nullopt;
        }
        message.seq = static_cast<std::uint32_t>(n);
    }
    return message;
}

std::optional<ControlState> parseControllerMessage(const char* data, std::size_t size) {
    std::optional<StateMessage> message = parseStateMessage(data, size);
    if (!message) {
        return std::nullopt;
    }
    return message->state;
}

}  // namespace rc::server
