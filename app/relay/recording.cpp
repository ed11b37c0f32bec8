/*
 * Turns a message into one line of the record file and a whole file back into timed messages.
 * Reading goes line by line through parseRecording, which checks the time and hands the message to
 * readMessage to become a state or a presence notice. Nothing partial comes out: the first fault
 * empties the list and leaves a line number and a reason.
 */
#include "app/relay/recording.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <fstream>

namespace rc::app {

// The message goes in unescaped, so it must be valid JSON with no raw line break. 1500 ms and
// {"a":1} give {"t":1500,"msg":{"a":1}}.
std::string recordLine(std::chrono::milliseconds sinceStart, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 32);
    line += R"({"t":)";
    line += std::to_string(sinceStart.count());
    line += R"(,"msg":)";
    line += message;
    line += "}\n";
    return line;
}

// Encoded anew from the parsed fields, so extra members of a recorded presence notice are not
// played back.
std::string RecordedMessage::text() const {
    return isState ? server::encodeState(state) : server::encodePresence(connected);
}

namespace {

// A year: far beyond any session, and safe to turn into microseconds.
constexpr double kLongestMs = 365.0 * 24 * 3600 * 1000;

// getline leaves the \r of a CRLF file in place. Only the end is cut; the JSON parser accepts
// leading blanks itself.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The message part of a line; an empty string when it is one.
std::string readMessage(const boost::json::value& msg, RecordedMessage& out) {
    const char* const bad = "\"msg\" não é uma mensagem de estado nem de presença válida";
    if (!msg.is_object()) {
        return bad;
    }
    const boost::json::object& object = msg.get_object();
    const boost::json::value* type = object.if_contains("type");
    if (!type || !type->is_string()) {
        return bad;
    }
    if (type->get_string() == "controller") {
        const boost::json::value* connected = object.if_contains("connected");
        if (!connected || !connected->is_bool()) {
            return bad;
        }
        out.isState = false;
        out.connected = connected->get_bool();
        return {};
    }
    // The same strict reader as for a phone's messages.
    auto state = server::parseControllerMessage(boost::json::serialize(msg));
    if (!state) {
        return bad;
    }
    out.isState = true;
    out.state = *state;
    return {};
}

}  // namespace

Recording parseRecording(std::istream& in) {
    Recording out;
    std::string line;
    std::size_t number = 0;
    double previousMs = 0.0;
    auto fail = [&](std::string why) {
        out.errorLine = number;
        out.error = std::move(why);
        out.messages.clear();
        return out;
    };
    while (std::getline(in, line)) {
        // Blank lines count too, so that errorLine matches what an editor shows.
        ++number;
        const std::string_view text = trimmed(line);
        if (text.empty()) {
            continue;
        }
        boost::system::error_code ec;
        const boost::json::value v = boost::json::parse(text, ec);
        if (ec || !v.is_object()) {
            return fail("não é um objeto JSON válido");
        }
        const boost::json::object& record = v.get_object();
        const boost::json::value* t = record.if_contains("t");
        double ms = 0.0;
        if (t && t->is_number()) {
            ms = t->to_number<double>(ec);
        }
        if (!t || !t->is_number() || ec || !std::isfinite(ms) || ms < 0.0 || ms > kLongestMs) {
            return fail("falta \"t\", o tempo em milissegundos (um número, 0 ou mais)");
        }
        // Equal times pass: several messages may share a millisecond.
        if (ms < previousMs) {
            return fail("\"t\" é menor que o da linha anterior");
        }
        const boost::json::value* msg = record.if_contains("msg");
        if (!msg) {
            return fail("falta \"msg\", a mensagem recebida pelos jogos");
        }
        RecordedMessage message;
        if (std::string why = readMessage(*msg, message); !why.empty()) {
            return fail(std::move(why));
        }
        // Fractions of a millisecond survive, rounded to the microsecond: 12.3456 ms becomes 12346
        // µs.
        message.at = std::chrono::microseconds(std::llround(ms * 1000.0));
        previousMs = ms;
        out.messages.push_back(message);
    }
    if (out.messages.empty()) {
        // No single line is to blame, and fail copies number into errorLine.
        number = 0;
        return fail("o arquivo não tem nenhuma mensagem");
    }
    return out;
}

// A file that does not open reports errorLine 0, as an empty one does.
Recording readRecordingFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Recording out;
        out.error = "não foi possível abrir o arquivo";
        return out;
    }
    return parseRecording(in);
}

}  // namespace rc::app
