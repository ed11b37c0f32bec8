/*
 * A ring buffer of frames: the oldest sits at head, and frame i at (head + i) modulo the storage
 * size. Frames join at the back, are lent out from the front for writing, and leave from either
 * end, with the byte count adjusted each time.
 */
#include "server/net/frame_queue.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace rc::server::detail {

void FrameQueue::push(SharedText frame) {
    assert(frame);
    if (count == slots.size()) {
        // Growing also unrolls the ring so that the oldest frame lands in slot 0; capacity goes 0,
        // 16, 32, 64.
        std::vector<SharedText> grown(std::max<std::size_t>(16, 2 * slots.size()));
        for (std::size_t i = 0; i < count; ++i) {
            grown[i] = std::move(at(i));
        }
        slots = std::move(grown);
        head = 0;
    }
    byteCount += frame.frame().size();
    slots[(head + count) % slots.size()] = std::move(frame);
    ++count;
}

std::size_t FrameQueue::gather(std::span<boost::asio::const_buffer> out) const {
    const std::size_t n = std::min({count, out.size(), kMaxGather});
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view frame = at(i).frame();
        // The buffer only points at the queued frame's text, so the frame must not be popped
        // before the write has finished.
        out[i] = boost::asio::const_buffer(frame.data(), frame.size());
    }
    return n;
}

void FrameQueue::popFront(std::size_t n) {
    assert(n <= count);
    for (; n > 0; --n) {
        SharedText& front = at(0);
        // The size has to be read before the slot is emptied on the next line.
        byteCount -= front.frame().size();
        front = SharedText();
        head = (head + 1) % slots.size();
        --count;
    }
}

void FrameQueue::keepFront(std::size_t n) {
    while (count > n) {
        SharedText& back = at(count - 1);
        byteCount -= back.frame().size();
        back = SharedText();
        --count;
    }
}

}  // namespace rc::server::detail
