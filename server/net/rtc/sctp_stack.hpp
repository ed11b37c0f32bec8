#pragma once
// usrsctp, once per process, without its own threads: every call into it
// is made on the worker thread of the one channel service that holds it
// (usrsctp deadlocks when called from two threads), and its timers run
// only when that worker calls handleTimers.

#include <cstddef>
#include <cstdint>

struct socket;

namespace rc::server::rtc {

// What usrsctp's output callback reaches: the packet goes to the peer whose
// registered address (its id) it names.
class SctpPacketSink {
public:
    virtual void sendSctpPacket(std::uint64_t peerId, const void* data, std::size_t size) = 0;
    // A message or notification usrsctp read for the peer's socket.
    virtual void receiveSctpMessage(std::uint64_t peerId, const void* data, std::size_t size, std::uint16_t stream,
                                    std::uint32_t ppid, int flags) = 0;

protected:
    ~SctpPacketSink() = default;
};

// Claims the stack for `sink` (the first claim initialises it). False when
// another service holds it: that one's worker is the only thread allowed in.
bool claimSctpStack(SctpPacketSink* sink);
// Opens the peer's one-to-one SCTP socket (non-blocking, its messages
// reaching the holder's receiveSctpMessage); nullptr on failure.
struct socket* openSctpSocket(std::uint64_t peerId);

// The holder gives it back once every one of its sockets is closed.
void releaseSctpStack(SctpPacketSink* sink);

}  // namespace rc::server::rtc
