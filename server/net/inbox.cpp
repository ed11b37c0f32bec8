#include "server/net/inbox.hpp"

#include <cassert>
#include <utility>

namespace rc::server::detail {

bool Inbox::push(SharedText text) {
    std::lock_guard guard(mutex);
    messages.push_back(std::move(text));
    return !std::exchange(woken, true);
}

void Inbox::take(std::vector<SharedText>& into) {
    assert(into.empty());
    std::lock_guard guard(mutex);
    // Cleared under the same lock as the swap, so no push can land between the two and go
    // unannounced.
    woken = false;
    std::swap(messages, into);
}

void Inbox::takeWith(SharedText text, std::vector<SharedText>& into) {
    assert(into.empty());
    std::lock_guard guard(mutex);
    woken = false;
    std::swap(messages, into);
    into.push_back(std::move(text));
}

}  // namespace rc::server::detail
