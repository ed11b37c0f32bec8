/*
 * Carries one peer from its first DTLS datagram to a stream of controller states. A datagram goes
 * through the input BIO into OpenSSL; the decrypted records go to usrsctp, which calls back with
 * messages and with packets to send, and those leave through the output BIO and the host. The
 * stage moves from dtls to sctp to open, and to closed from any of them. Work that answers a
 * message is only noted inside the callbacks and done by runDeferred once usrsctp has returned. A
 * failure just marks the peer closed; close() does the teardown.
 */
#include "server/net/rtc/rtc_peer.hpp"

#include "server/byte_order.hpp"
#include "server/compact_state.hpp"
#include "server/net/rtc/sctp_stack.hpp"
#include "server/rtc/dcep.hpp"

// The C library's errno codes before usrsctp.h, which would otherwise take
// Winsock's value for EINPROGRESS; usrsctp itself sets the C library's.
#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace rc::server::rtc {

namespace {

// OpenSSL passes the last timeout in microseconds, or 0 when the timer starts. The waits run 150,
// 300, 600 and 1200 ms, then stay at 2000 ms, since 2400 is over the ceiling.
unsigned int dtlsRetransmitMicros(SSL* /*ssl*/, unsigned int previous) {
    const auto first = static_cast<unsigned int>(std::chrono::microseconds(kDtlsFirstRetransmit).count());
    const auto most = static_cast<unsigned int>(std::chrono::microseconds(kDtlsMaxRetransmit).count());
    return previous == 0 ? first : std::min(previous * 2, most);
}

// usrsctp treats an AF_CONN address as an opaque pointer. The peer's id travels as that pointer
// and must never be dereferenced.
void* addressOf(std::uint64_t id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

// Writes the bytes in big-endian order and reads them back as they lie, so the host's order does
// not matter: 0x00000032 becomes 0x32000000 on a little-endian host and stays as it is on a
// big-endian one.
std::uint32_t toNetworkOrder(std::uint32_t value) {
    std::uint8_t bytes[4];
    writeBig32(bytes, value);
    std::uint32_t out = 0;
    std::memcpy(&out, bytes, sizeof out);
    return out;
}

// DTLS record header: type, version (2), epoch (2), sequence (6), length (2).
constexpr std::size_t kRecordHeader = 13;

}  // namespace

// The constructor cannot return an error: on failure ssl stays null and usable() is false, which
// the caller has to check before keeping the peer.
RtcPeer::RtcPeer(PeerHost& h, std::uint64_t id, Connection* controller, std::vector<Sha256> remoteFingerprints,
                 ssl_ctx_st* context)
    : host(h), peerId(id), owner(controller), fingerprints(std::move(remoteFingerprints)) {
    ssl = SSL_new(context);
    if (ssl == nullptr) {
        return;
    }
    input = BIO_new(BIO_s_mem());
    output = BIO_new(BIO_s_mem());
    // The BIOs do not belong to ssl yet, so they are freed by hand; BIO_free accepts the one that
    // may be null.
    if (input == nullptr || output == nullptr) {
        BIO_free(input);
        BIO_free(output);
        SSL_free(ssl);
        ssl = nullptr;
        return;
    }
    // An empty input is "try again", never the end of the stream.
    BIO_set_mem_eof_return(input, -1);
    BIO_set_mem_eof_return(output, -1);
    // Hands both BIOs to ssl: from here SSL_free frees them, and they must not be freed
    // separately.
    SSL_set_bio(ssl, input, output);
    SSL_set_accept_state(ssl);
    // A memory BIO has no path MTU to report, so the size that handshake messages are fragmented
    // to is given here.
    DTLS_set_link_mtu(ssl, static_cast<long>(kDtlsMtu));
    DTLS_set_timer_cb(ssl, &dtlsRetransmitMicros);
}

RtcPeer::~RtcPeer() { close(); }

// The order matters. The abort from usrsctp_close comes back through sendSctpPacket and needs ssl
// alive, so DTLS goes last. The stage is closed first, which makes onSctpMessage ignore anything
// delivered meanwhile; sendSctpPacket looks at ssl and not at the stage, so the abort still gets
// out.
void RtcPeer::close() {
    current = PeerStage::closed;
    if (sctp != nullptr) {
        // SO_LINGER 0: an abort, sent at once through the output callback
        // while this peer is still registered.
        usrsctp_close(sctp);
        sctp = nullptr;
    }
    if (registered) {
        usrsctp_deregister_address(addressOf(peerId));
        registered = false;
    }
    if (ssl != nullptr) {
        // Without a finished handshake there is no session to end. SSL_shutdown only writes into
        // the output BIO, so the flush has to come before SSL_free.
        if (SSL_is_init_finished(ssl) != 0) {
            SSL_shutdown(ssl);  // close_notify: the browser ends the channel at once
            flushDtls();
        }
        SSL_free(ssl);
        ssl = nullptr;
    }
    registered = false;
}

// Only marks the peer, because it can run inside a usrsctp callback, where the socket must not be
// torn down. The first reason wins; later failures are ignored. The service sees the closed stage
// afterwards and removes the peer.
void RtcPeer::fail(std::string why) {
    if (current == PeerStage::closed) {
        return;
    }
    current = PeerStage::closed;
    reason = std::move(why);
}

std::vector<std::string> RtcPeer::takeNotes() { return std::exchange(notes, {}); }

// Takes one datagram through the handshake or the record layer. usrsctp calls back into this
// object during the loop, so the stage can change between two reads.
void RtcPeer::onDatagram(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    if (ssl == nullptr || current == PeerStage::closed) {
        return;
    }
    // One datagram at a time: the input BIO is empty again before the next.
    if (BIO_write(input, data, static_cast<int>(size)) != static_cast<int>(size)) {
        return;
    }
    if (current == PeerStage::dtls) {
        const int result = SSL_do_handshake(ssl);
        // The last handshake flight leaves before SCTP starts, because the page needs it to
        // decrypt the SCTP packets that follow.
        if (result == 1) {
            flushDtls();
            onHandshakeDone();
        } else {
            // The error is read straight after the call it belongs to. The flush comes before the
            // verdict so that an alert OpenSSL wrote still reaches the page.
            const int error = SSL_get_error(ssl, result);
            flushDtls();
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                // The error queue belongs to the thread, which other peers share: an entry left
                // here could make a later SSL_get_error on another peer report a failure.
                ERR_clear_error();
                fail("DTLS handshake failed");
                return;
            }
        }
    }
    std::array<std::uint8_t, 4096> plain;
    // Also entered by the datagram that completed the handshake, which may carry application data
    // behind it. The condition is tested again for each record, since the message just delivered
    // may have closed the peer.
    while (current == PeerStage::sctp || current == PeerStage::open) {
        const int n = SSL_read(ssl, plain.data(), static_cast<int>(plain.size()));
        if (n > 0) {
            usrsctp_conninput(addressOf(peerId), plain.data(), static_cast<std::size_t>(n), 0);
            continue;
        }
        // A zero return is the page's close_notify, and WANT_READ means that the datagram is used
        // up. Anything else ends the peer.
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) {
            fail("the page closed the connection");
        } else if (error != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            fail("DTLS failed");
        }
        break;
    }
    (void)BIO_reset(input);
    flushDtls();
    // Sends the deferred replies now that usrsctp has returned, instead of leaving them until the
    // service's next tick.
    if (current != PeerStage::closed) {
        onTick(now);
    }
}

// The handshake accepted any certificate, so this comparison is what ties the connection to the
// offer. One match among the offered fingerprints is enough; a missing certificate fails like a
// wrong one.
void RtcPeer::onHandshakeDone() {
    // The page's certificate must be the one its offer named.
    X509* cert = SSL_get1_peer_certificate(ssl);
    Sha256 digest{};
    unsigned int digestBytes = 0;
    const bool digested =
        cert != nullptr && X509_digest(cert, EVP_sha256(), digest.data(), &digestBytes) == 1 && digestBytes == 32;
    X509_free(cert);
    if (!digested || std::find(fingerprints.begin(), fingerprints.end(), digest) == fingerprints.end()) {
        fail("certificate does not match the offer's fingerprint");
        return;
    }
    // Set before startSctp, which may fail and close the peer; set afterwards, it would undo that.
    current = PeerStage::sctp;
    startSctp();
}

// Opens the peer's SCTP socket and starts the association. The options come before the connect
// because SCTP_FUTURE_ASSOC applies them to associations made later.
void RtcPeer::startSctp() {
    usrsctp_register_address(addressOf(peerId));
    registered = true;
    sctp = openSctpSocket(peerId);
    if (sctp == nullptr) {
        fail("SCTP socket failed");
        return;
    }
    usrsctp_set_non_blocking(sctp, 1);
    // Linger on with zero seconds turns usrsctp_close into an abort.
    const linger abortOnClose{1, 0};
    const int on = 1;
    const int buffer = static_cast<int>(kSctpBufferBytes);
    // Data channels are closed by resetting their streams, so both the page's closing and the
    // relay's refusal in resetStream need this.
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_FUTURE_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    sctp_sack_info sack{};
    sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
    sack.sack_delay = static_cast<std::uint32_t>(kSackDelay.count());
    sack.sack_freq = kSackEveryPackets;
    sctp_initmsg init{};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    // After the first option that fails the rest are skipped, and ok carries the result down to
    // the single check at the connect.
    bool ok = usrsctp_setsockopt(sctp, SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose) == 0 &&
              usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) == 0 &&
              usrsctp_setsockopt(sctp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) == 0 &&
              usrsctp_setsockopt(sctp, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) == 0 &&
              usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset) == 0 &&
              usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) == 0 &&
              usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack) == 0 &&
              usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) == 0;
    // These are the two events that onNotification acts on: the association's end and a closed
    // channel.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_FUTURE_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        ok = ok && usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event) == 0;
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_addr = addressOf(peerId);
    {
        // Network order for a 16-bit port, whatever the host's.
        std::uint8_t bytes[2];
        writeBig16(bytes, kSctpPort);
        std::memcpy(&local.sconn_port, bytes, sizeof bytes);
    }
    ok = ok && usrsctp_bind(sctp, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    // Both ends connect, as WebRTC's SCTP does; usrsctp resolves the crossing.
    sockaddr_conn remote = local;
    // On a non-blocking socket EINPROGRESS is the normal result: the association comes up later,
    // as the page's packets arrive through onDatagram.
    if (!ok || (usrsctp_connect(sctp, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
                errno != EINPROGRESS)) {
        fail("SCTP setup failed");
    }
}

// Called by usrsctp, also from inside usrsctp_conninput and usrsctp_close. Each packet becomes one
// DTLS record and is flushed at once.
void RtcPeer::sendSctpPacket(const void* data, std::size_t size) {
    if (ssl == nullptr || SSL_is_init_finished(ssl) == 0) {
        return;
    }
    if (SSL_write(ssl, data, static_cast<int>(size)) <= 0) {
        ERR_clear_error();
        return;  // SCTP retransmits what matters
    }
    flushDtls();
}

// A plain memory BIO runs every record DTLS wrote together: cut them back
// apart, a datagram holding as many whole records as fit in the MTU.
void RtcPeer::flushDtls() {
    const std::size_t pending = BIO_ctrl_pending(output);
    if (pending == 0) {
        return;
    }
    // A member, so its capacity is reused from one flush to the next.
    flight.resize(pending);
    const int n = BIO_read(output, flight.data(), static_cast<int>(pending));
    if (n <= 0) {
        return;
    }
    const std::size_t total = static_cast<std::size_t>(n);
    std::size_t start = 0;
    std::size_t at = 0;
    while (at + kRecordHeader <= total) {
        // The length is the header's last two bytes, high byte first: 0x01 0x2C is 300, so the
        // whole record takes 313 bytes.
        const std::size_t record = kRecordHeader + (static_cast<std::size_t>(flight[at + 11]) << 8 | flight[at + 12]);
        if (at + record > total) {
            break;
        }
        // With records of 500, 600 and 300 bytes, the third would make 1400, over 1200, so the
        // first 1100 go out and it starts a new datagram. The second condition avoids an empty
        // datagram when a single record is over the limit; that one goes alone.
        if (at + record - start > kDtlsMtu && at > start) {
            host.sendDatagram(peerId, flight.data() + start, at - start);
            start = at;
        }
        at += record;
    }
    if (at > start) {
        host.sendDatagram(peerId, flight.data() + start, at - start);
    }
}

void RtcPeer::onTick(Clock::time_point now) {
    (void)now;
    if (ssl != nullptr && current == PeerStage::dtls) {
        timeval left{};
        // Returns 1 only while a retransmission timer runs, and zero time left means it has
        // expired. Handling it writes the last flight into the output BIO again, hence the flush.
        if (DTLSv1_get_timeout(ssl, &left) == 1 && left.tv_sec == 0 && left.tv_usec == 0) {
            if (DTLSv1_handle_timeout(ssl) < 0) {
                fail("DTLS handshake failed");
                return;
            }
            flushDtls();
        }
    }
    runDeferred();
}

// Runs inside a usrsctp call, so nothing is sent from here or from the handlers below: they record
// what is due for runDeferred. A binary message counts only on the stream of the accepted channel,
// so states that arrive before it opens are dropped.
void RtcPeer::onSctpMessage(const void* data, std::size_t size, std::uint16_t stream, std::uint32_t ppid, int flags,
                            Clock::time_point now) {
    if (current == PeerStage::closed) {
        return;
    }
    if ((flags & MSG_NOTIFICATION) != 0) {
        onNotification(data, size);
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (ppid == kPpidDcep) {
        onChannelOpen(bytes, size, stream);
    } else if (ppid == kPpidBinary && channelStream && *channelStream == stream) {
        onState(bytes, size, now);
    }
    // Text, empty messages and other streams carry nothing for the relay.
}

// The event is a union, so the delivered size is checked against each structure before its fields
// are read.
void RtcPeer::onNotification(const void* data, std::size_t size) {
    const auto* notification = static_cast<const sctp_notification*>(data);
    if (size < sizeof(notification->sn_header)) {
        return;
    }
    switch (notification->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        if (size >= sizeof(sctp_assoc_change)) {
            const auto state = notification->sn_assoc_change.sac_state;
            if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
                fail("SCTP association ended");
            }
        }
        break;
    case SCTP_STREAM_RESET_EVENT:
        if (size >= sizeof(sctp_stream_reset_event) && channelStream) {
            const auto& event = notification->sn_strreset_event;
            // The stream ids follow the fixed part, two bytes each: 4 bytes beyond it are 2 ids.
            // The loop also stops at the delivered size, whatever length the event states.
            const std::size_t count = (event.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
            for (std::size_t i = 0; i < count && sizeof(sctp_stream_reset_event) + i * 2 < size; ++i) {
                // An incoming reset is the page closing its side of the stream, which is how a
                // data channel ends.
                if ((event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0 &&
                    event.strreset_stream_list[i] == *channelStream) {
                    fail("the page closed the channel");
                }
            }
        }
        break;
    default:
        break;
    }
}

// The first channel of the right kind becomes the state channel for the peer's whole life. Any
// other is refused by resetting its stream, later and outside the callback.
void RtcPeer::onChannelOpen(const std::uint8_t* data, std::size_t size, std::uint16_t stream) {
    const auto open = readChannelOpen(data, size);
    if (!open) {
        return;  // an ACK or anything else: the page opens, the relay never does
    }
    if (!channelStream && isStateChannel(*open)) {
        channelStream = stream;
        ackOpenOn = stream;
        current = PeerStage::open;
        // The service compares this text to tell an opened channel from a refused one, so both
        // places must change together.
        notes.push_back("channel open");
        return;
    }
    streamsToReset.push_back(stream);
    notes.push_back(channelStream ? "second channel refused" : "channel refused: wrong label, protocol or type");
}

void RtcPeer::onState(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    const auto decoded = decodeCompactState(data, size);
    if (!decoded) {
        return;
    }
    // The signed difference survives wrap-around: after 0xFFFFFFFF, 1 gives +2 and is newer, while
    // 5 after 7 gives -2 and is not. The hub is still handed the older state, with its own number.
    if (!newestSeq || static_cast<std::int32_t>(decoded->seq - *newestSeq) > 0) {
        newestSeq = decoded->seq;
    }
    host.hub().onControllerStateAt(owner, decoded->state, decoded->seq, LinkPath::dataChannel, now);
    // The first state is acknowledged at once, then at most one ack is due per interval. It names
    // the newest number known when it is sent, so it covers the states between.
    if (!lastAck || now - *lastAck >= kAckInterval) {
        lastAck = now;
        ackDue = true;
    }
}

// The place where replies are sent, reached from onTick and so never inside a usrsctp callback.
// The channel's ACK goes first, ahead of any state ack on the same stream.
void RtcPeer::runDeferred() {
    if (sctp == nullptr || current == PeerStage::closed) {
        return;
    }
    if (ackOpenOn) {
        const std::uint8_t ack = kDcepAck;
        sendOnStream(*ackOpenOn, kPpidDcep, &ack, 1, false);
        ackOpenOn.reset();
    }
    // The list is emptied before the loop, so a stream queued while it runs waits for the next
    // call.
    for (std::uint16_t stream : std::exchange(streamsToReset, {})) {
        resetStream(stream);
    }
    if (ackDue && channelStream && newestSeq) {
        ackDue = false;
        std::array<std::uint8_t, 4> ack{};
        // Little-endian, unlike the SCTP fields: 258 goes out as 02 01 00 00.
        writeLittle32(ack.data(), *newestSeq);
        sendOnStream(*channelStream, kPpidBinary, ack.data(), ack.size(), true);
    }
}

bool RtcPeer::sendOnStream(std::uint16_t stream, std::uint32_t ppid, const void* data, std::size_t size,
                           bool unreliable) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    // usrsctp passes the PPID on untouched, so it must already be in network order.
    spa.sendv_sndinfo.snd_ppid = toNetworkOrder(ppid);
    if (unreliable) {
        // As the page's own channel: unordered, never retransmitted.
        spa.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = 0;
    }
    return usrsctp_sendv(sctp, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0) >= 0;
}

void RtcPeer::resetStream(std::uint16_t stream) {
    // The structure ends in an open array of stream ids, so the buffer adds room for the one id
    // used.
    std::array<std::uint8_t, sizeof(sctp_reset_streams) + sizeof(std::uint16_t)> buffer{};
    auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    request->srs_assoc_id = 0;  // a one-to-one socket: its one association
    // A side can reset only its own outgoing direction; this tells the page that the refused
    // channel is closed.
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    request->srs_number_streams = 1;
    request->srs_stream_list[0] = stream;
    usrsctp_setsockopt(sctp, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, static_cast<socklen_t>(buffer.size()));
}

}  // namespace rc::server::rtc
