#include "server/net/rtc/sctp_stack.hpp"

#include <usrsctp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace rc::server::rtc {

namespace {

// Guards the holder; its packets are sent on its own worker, the thread
// that called into usrsctp.
std::mutex holderMutex;
SctpPacketSink* holder = nullptr;
bool initialised = false;

int onSctpOutput(void* address, void* buffer, std::size_t length, std::uint8_t /*tos*/, std::uint8_t /*setDf*/) {
    SctpPacketSink* sink = nullptr;
    {
        std::lock_guard guard(holderMutex);
        sink = holder;
    }
    // A packet of a socket closed since (usrsctp may still send its abort)
    // finds no peer and is dropped by the sink.
    if (sink != nullptr) {
        sink->sendSctpPacket(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)), buffer, length);
    }
    return 0;
}

std::uint32_t fromNetworkOrder(std::uint32_t value) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

SctpPacketSink* currentHolder() {
    std::lock_guard guard(holderMutex);
    return holder;
}

int onSctpReceive(struct socket* /*socket*/, union sctp_sockstore /*address*/, void* data, std::size_t length,
                  struct sctp_rcvinfo info, int flags, void* ulpInfo) {
    if (data == nullptr) {
        return 1;  // the association is gone; its notification says so
    }
    if (SctpPacketSink* sink = currentHolder()) {
        sink->receiveSctpMessage(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ulpInfo)), data, length,
                                 info.rcv_sid, fromNetworkOrder(info.rcv_ppid), flags);
    }
    std::free(data);  // usrsctp hands the buffer over
    return 1;
}

}  // namespace

struct socket* openSctpSocket(std::uint64_t peerId) {
    return usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &onSctpReceive, nullptr, 0,
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(peerId)));
}

bool claimSctpStack(SctpPacketSink* sink) {
    std::lock_guard guard(holderMutex);
    if (holder != nullptr) {
        return false;
    }
    if (!initialised) {
        // Never finished: usrsctp_finish fails while a closed association
        // lingers, and the stack is reused by the next service.
        usrsctp_init_nothreads(0, &onSctpOutput, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        initialised = true;
    }
    holder = sink;
    return true;
}

void releaseSctpStack(SctpPacketSink* sink) {
    std::lock_guard guard(holderMutex);
    if (holder == sink) {
        holder = nullptr;
    }
}

}  // namespace rc::server::rtc
