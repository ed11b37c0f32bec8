#pragma once
// One phone's data channel on the relay: DTLS 1.2 as the passive side over
// memory BIOs, SCTP (usrsctp, AF_CONN) over the DTLS records, DCEP, and the
// states the channel brings. Worker thread only: the channel service calls
// it from the UDP socket's handlers and from its timer, and usrsctp's
// callbacks reach it from inside those calls.

#include "server/control_hub.hpp"
#include "server/rtc/sdp.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rc::server::rtc {

// What a peer needs from its service.
class PeerHost {
public:
    // One datagram to the peer's chosen address.
    virtual void sendDatagram(std::uint64_t peerId, const std::uint8_t* data, std::size_t size) = 0;
    virtual ControlHub& hub() = 0;

protected:
    ~PeerHost() = default;
};

// The figures that bound one peer.
inline constexpr std::size_t kDtlsMtu = 1200;
// usrsctp's socket buffers: a compact state is 24 bytes, 120 a second; the
// defaults are hundreds of kilobytes.
inline constexpr std::uint32_t kSctpBufferBytes = 16 * 1024;
inline constexpr auto kAckInterval = std::chrono::milliseconds(50);
// SCTP's acknowledgement of the page's states: at most every this many
// packets, or this long after the first one not yet acknowledged (a gap is
// acknowledged at once, as ever). Longer than the ack's interval, so the
// SACK rides in the ack's packet instead of one of its own: each packet
// sent costs the relay about as much as one received. The page's messages
// are never retransmitted and its congestion window holds hundreds of
// 24-byte states, so acknowledging less often delays nothing.
inline constexpr std::uint32_t kSackEveryPackets = 16;
inline constexpr auto kSackDelay = std::chrono::milliseconds(60);
// The first DTLS retransmission (OpenSSL waits a whole second), doubled
// after each up to the ceiling.
inline constexpr auto kDtlsFirstRetransmit = std::chrono::milliseconds(150);
inline constexpr auto kDtlsMaxRetransmit = std::chrono::milliseconds(2000);

enum class PeerStage { dtls, sctp, open, closed };

class RtcPeer {
public:
    using Clock = std::chrono::steady_clock;

    // A peer that has not started DTLS yet; `open` is false when OpenSSL
    // could not make the connection.
    RtcPeer(PeerHost& host, std::uint64_t id, Connection* controller, std::vector<Sha256> remoteFingerprints,
            ssl_ctx_st* context);
    ~RtcPeer();  // close
    // The SCTP socket aborted, close_notify sent, the DTLS connection freed.
    // Idempotent; the peer is closed afterwards.
    void close();
    RtcPeer(const RtcPeer&) = delete;
    RtcPeer& operator=(const RtcPeer&) = delete;

    bool usable() const { return ssl != nullptr; }
    std::uint64_t id() const { return peerId; }
    Connection* controller() const { return owner; }
    PeerStage stage() const { return current; }

    // A DTLS datagram from the peer's checked address.
    void onDatagram(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    // A packet usrsctp wants sent: it goes out as DTLS application data.
    void sendSctpPacket(const void* data, std::size_t size);
    // The DTLS retransmission and SCTP's pending work; called by the
    // service's timer.
    void onTick(Clock::time_point now);

    // Once closed, why (for the relay's line); the service removes it.
    const std::string& closeReason() const { return reason; }
    // A channel that opened or was refused since the last call, for the
    // service's lines: the text of each.
    std::vector<std::string> takeNotes();
    bool channelOpened() const { return current == PeerStage::open; }

    // usrsctp's receive callback for this peer (inside usrsctp_conninput).
    void onSctpMessage(const void* data, std::size_t size, std::uint16_t stream, std::uint32_t ppid, int flags,
                       Clock::time_point now);

private:
    void fail(std::string why);
    void flushDtls();
    void onHandshakeDone();
    void startSctp();
    void onNotification(const void* data, std::size_t size);
    void onChannelOpen(const std::uint8_t* data, std::size_t size, std::uint16_t stream);
    void onState(const std::uint8_t* data, std::size_t size, Clock::time_point now);
    void runDeferred();
    bool sendOnStream(std::uint16_t stream, std::uint32_t ppid, const void* data, std::size_t size, bool unreliable);
    void resetStream(std::uint16_t stream);

    PeerHost& host;
    const std::uint64_t peerId;
    Connection* const owner;
    const std::vector<Sha256> fingerprints;
    PeerStage current = PeerStage::dtls;
    std::string reason;
    std::vector<std::string> notes;

    ssl_st* ssl = nullptr;
    bio_st* input = nullptr;   // owned by ssl
    bio_st* output = nullptr;  // owned by ssl
    std::vector<std::uint8_t> flight;  // what DTLS wrote, cut into datagrams

    struct socket* sctp = nullptr;
    bool registered = false;
    std::optional<std::uint16_t> channelStream;
    // Sent after usrsctp returns, never from inside its callback.
    std::optional<std::uint16_t> ackOpenOn;
    std::vector<std::uint16_t> streamsToReset;
    bool ackDue = false;

    std::optional<std::uint32_t> newestSeq;
    std::optional<Clock::time_point> lastAck;
};

}  // namespace rc::server::rtc
