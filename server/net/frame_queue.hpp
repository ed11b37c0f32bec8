#pragma once
// One connection's frames waiting to be written: first in, first out,
// keeping its storage, so steady traffic allocates nothing. It counts the
// bytes it holds (for the connection's write bound) and hands out the
// frames at its front as buffers for one gathered write.

#include "server/shared_text.hpp"

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace rc::server::detail {

class FrameQueue {
public:
    // One gathered write takes at most this many frames.
    static constexpr std::size_t kMaxGather = 64;

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    std::size_t bytes() const { return byteCount; }

    void push(SharedText frame);

    // The first frames, as many as fit in `out` (and at most kMaxGather);
    // returns how many. They stay queued until popFront.
    std::size_t gather(std::span<boost::asio::const_buffer> out) const;

    // Removes the first `n` frames.
    void popFront(std::size_t n);

    // Keeps only the first `n` frames.
    void keepFront(std::size_t n);

private:
    const SharedText& at(std::size_t i) const { return slots[(head + i) % slots.size()]; }
    SharedText& at(std::size_t i) { return slots[(head + i) % slots.size()]; }

    std::vector<SharedText> slots;
    std::size_t head = 0;
    std::size_t count = 0;
    std::size_t byteCount = 0;
};

}  // namespace rc::server::detail
