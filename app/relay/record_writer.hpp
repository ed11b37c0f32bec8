#pragma once
// --record: listens like a game and appends every message games receive to
// a file, one JSON line each with its time since the recording started.

#include "server/control_hub.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rc::app {

class RecordWriter final : public server::Connection {
public:
    // How long a line may wait in memory before it reaches the file.
    static constexpr auto kFlushInterval = std::chrono::milliseconds(200);

    RecordWriter() = default;
    ~RecordWriter();  // stop
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Creates (or empties) the file and starts the clock and the writing
    // thread. False, with the system's reason in *why, when it cannot.
    bool open(const std::filesystem::path& path, std::string* why = nullptr);

    // Any thread; only queues the line, never touches the file or the hub.
    void sendText(server::SharedText text) override;

    // Writes what is queued, closes the file. Idempotent.
    void stop();

    // Lines written to the file so far.
    std::size_t linesWritten() const;

private:
    void run();

    std::FILE* file = nullptr;
    server::Clock::time_point start;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::string pending;  // whole lines only
    std::size_t pendingLines = 0;
    std::size_t written = 0;
    bool stopping = true;  // until open
    std::thread writer;
};

}  // namespace rc::app
