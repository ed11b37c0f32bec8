#pragma once
// The record file: JSON Lines {"t":<ms since start>,"msg":<message>}, one
// line per message games received. Writing a line and reading a whole file
// back are pure; the writer and the player build on them.

#include "server/protocol.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace rc::app {

// One line, "\n" included. `message` is a text games received (valid JSON),
// embedded as it is.
std::string recordLine(std::chrono::milliseconds sinceStart, std::string_view message);

struct RecordedMessage {
    std::chrono::microseconds at{0};  // since the recording started
    bool isState = false;
    server::ControlState state;  // when isState
    bool connected = false;      // presence, when !isState

    // The message in the server's own form, as games receive it.
    std::string text() const;
};

struct Recording {
    std::vector<RecordedMessage> messages;
    std::size_t errorLine = 0;  // 1-based; 0 when the error concerns the whole file
    std::string error;          // empty: the file is good

    bool ok() const { return error.empty(); }
};

// Every non-empty line must be a record: "t" a finite number of ms, not
// below 0 nor below the line before; "msg" a state or a presence notice.
// The first bad line ends the reading.
Recording parseRecording(std::istream& in);
Recording readRecordingFile(const std::filesystem::path& path);

}  // namespace rc::app
