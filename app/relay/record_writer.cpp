#include "app/relay/record_writer.hpp"

#include "app/platform/platform.hpp"
#include "app/relay/recording.hpp"

#include <cerrno>
#include <cstring>

namespace rc::app {

RecordWriter::~RecordWriter() { stop(); }

bool RecordWriter::open(const std::filesystem::path& path, std::string* why) {
    stop();
    file = platform::openForWriting(path);
    if (!file) {
        if (why) {
            *why = std::strerror(errno);
        }
        return false;
    }
    // Every write is a batch of whole lines: with the stream's own buffer
    // off, a line can never reach the file in two pieces.
    std::setvbuf(file, nullptr, _IONBF, 0);
    {
        std::lock_guard guard(mutex);
        stopping = false;
        pending.clear();
        pendingLines = 0;
        written = 0;
        start = server::Clock::now();
    }
    writer = std::thread([this] { run(); });
    return true;
}

void RecordWriter::sendText(server::SharedText text) {
    std::lock_guard guard(mutex);
    if (stopping) {
        return;  // not open, or stopped
    }
    // Read under the lock, so that times follow the order of the lines.
    const auto now = server::Clock::now();
    pending += recordLine(std::chrono::duration_cast<std::chrono::milliseconds>(now - start), text.payload());
    ++pendingLines;
}

void RecordWriter::run() {
    std::string batch;
    for (;;) {
        std::size_t lines = 0;
        bool last = false;
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, kFlushInterval, [this] { return stopping; });
            batch.swap(pending);
            lines = pendingLines;
            pendingLines = 0;
            last = stopping;
        }
        if (!batch.empty()) {
            std::fwrite(batch.data(), 1, batch.size(), file);
            batch.clear();
            std::lock_guard guard(mutex);
            written += lines;
        }
        if (last) {
            return;
        }
    }
}

void RecordWriter::stop() {
    {
        std::lock_guard guard(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) {
        writer.join();
    }
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

std::size_t RecordWriter::linesWritten() const {
    std::lock_guard guard(mutex);
    return written;
}

}  // namespace rc::app
