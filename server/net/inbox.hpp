#pragma once
// Messages handed to a connection from any thread, waiting for the worker.
// The only part of a connection with a lock: the sender holds it just to
// append, and learns whether the worker must be woken, once for everything
// that arrives before the worker takes the lot. Both sides keep their
// storage, so steady traffic allocates nothing.

#include "server/shared_text.hpp"

#include <mutex>
#include <vector>

namespace rc::server::detail {

class Inbox {
public:
    // Any thread. True for the first message since the last take: the
    // caller then wakes the worker, which calls take.
    bool push(SharedText text);

    // The worker. Swaps everything waiting, in arrival order, into `into`
    // (which must be empty); the next push wakes the worker again.
    void take(std::vector<SharedText>& into);

    // The worker's own message: everything waiting, then `text`, into
    // `into`, under one lock (the worker needs no wake-up).
    void takeWith(SharedText text, std::vector<SharedText>& into);

private:
    std::mutex mutex;
    std::vector<SharedText> messages;
    bool woken = false;
};

}  // namespace rc::server::detail
