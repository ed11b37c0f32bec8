// The data channel's refusals against the real relay: its UDP socket on
// loopback, offers over a real /ws/controller, DTLS from OpenSSL's own
// client. Whatever is refused is answered with nothing and kept nowhere.

#include "server/net/relay_service.hpp"
#include "tests/rtc/stun_request.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_client.hpp"
#include "tests/support/test_relay.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace rc::test;
using namespace std::chrono_literals;
using Client = std::unique_ptr<WebSocketClient>;
using rc::testing::StunRequestOptions;
using rc::testing::stunRequest;
namespace net = boost::asio;
using udp = net::ip::udp;

namespace {

// The page's half of the ICE credentials, written into each offer. `check` repeats the ufrag after
// the colon of its username; the password is only announced, since checks sent to the relay are
// keyed with the password of the relay's answer.
const std::string kPageUfrag = "pageufrag";
const std::string kPagePassword = "pagepasswordpagepassword";

// Builds 32 times "AB" joined by colons, 95 characters: the form of a SHA-256 fingerprint, but not
// the hash of the certificate a `DtlsClient` makes. Tests that stop before the certificate matters
// can use it as it is.
std::string abFingerprint() {
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) {
        fingerprint += i == 0 ? "AB" : ":AB";
    }
    return fingerprint;
}

// With `dataChannel` false only the m= line changes, to audio. Credentials, fingerprint and the
// rest stay well formed, so a refusal can be put down to the media alone.
std::string offerSdp(bool dataChannel = true, const std::string& fingerprint = abFingerprint()) {
    const std::string media = dataChannel ? "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"
                                          : "m=audio 9 UDP/TLS/RTP/SAVPF 111";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" + media +
           "\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:" + kPageUfrag + "\r\na=ice-pwd:" + kPagePassword +
           "\r\na=fingerprint:sha-256 " + fingerprint + "\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n";
}

std::string offerMessage(bool dataChannel = true, const std::string& fingerprint = abFingerprint()) {
    // Serializing through the JSON library escapes the CRLFs of the SDP, which may not stand raw
    // inside a JSON string.
    return boost::json::serialize(
        boost::json::object{{"type", "rtc-offer"}, {"sdp", offerSdp(dataChannel, fingerprint)}});
}

// The relay's channel notices, kept as they come on its worker.
class Notices {
public:
    // The listener captures `this`, so the object has to stay at one address while the relay can
    // call it. The tests construct it before they start the relay, so that no early notice is
    // missed.
    explicit Notices(rc::server::RelayService& relay) {
        relay.setChannelNoticeListener([this](const rc::server::RtcNotice& n) {
            std::lock_guard guard(mutex);
            notices.push_back(n);
        });
    }
    // Hands out a copy made under the lock, so a test can walk the list while the relay's worker
    // is still adding to it.
    std::vector<rc::server::RtcNotice> all() const {
        std::lock_guard guard(mutex);
        return notices;
    }

private:
    // Mutable so that the const `all` can lock it.
    mutable std::mutex mutex;
    std::vector<rc::server::RtcNotice> notices;
};

// One message from the relay. An answer brings `sdp` and a refusal brings `reason`; whichever
// field the message lacks stays empty.
struct Reply {
    std::string type;
    std::string sdp;
    std::string reason;
};

// Gives nullopt only when no text comes within five seconds. Text that is not a JSON object, or
// has no "type", throws and so fails the test that called.
std::optional<Reply> nextReply(WebSocketClient& client) {
    auto text = client.nextText(5s);
    if (!text) {
        return std::nullopt;
    }
    const auto value = boost::json::parse(*text).as_object();
    Reply reply;
    reply.type = value.at("type").as_string().c_str();
    if (auto* sdp = value.if_contains("sdp")) {
        reply.sdp = sdp->as_string().c_str();
    }
    if (auto* reason = value.if_contains("reason")) {
        reply.reason = reason->as_string().c_str();
    }
    return reply;
}

// Returns what follows "a=name:" on the first line that has it, up to the CRLF, or an empty string
// when the attribute is absent.
std::string attribute(const std::string& sdp, const std::string& name) {
    const auto at = sdp.find("a=" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    // The 3 counts "a=" and the colon: for "ice-pwd", seven characters long, the value starts ten
    // past the match. If no CRLF follows, the count passed to substr is huge and is cut to the
    // rest of the text.
    const auto start = at + name.size() + 3;
    return sdp.substr(start, sdp.find("\r\n", start) - start);
}

// One UDP socket of the test, on a loopback address of its own.
struct Udp {
    // Declared before the socket, which is built on it and has to be destroyed first.
    net::io_context context;
    udp::socket socket{context};

    explicit Udp(const std::string& address = "127.0.0.1") {
        socket.open(udp::v4());
        // Port 0 lets the system pick a free port, so many of these sockets can exist side by
        // side.
        socket.bind(udp::endpoint(net::ip::make_address(address), 0));
        // Non-blocking, so that `received` can drain the queue and learn from an error that it is
        // empty.
        socket.non_blocking(true);
    }

    void send(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
        socket.send_to(net::buffer(bytes), udp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }

    // Everything that has arrived, waiting up to `timeout` for the first.
    std::vector<std::vector<std::uint8_t>> received(std::chrono::milliseconds timeout = 0ms) {
        std::vector<std::vector<std::uint8_t>> out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        // The body runs before the clock is looked at, so a timeout of zero still makes one full
        // pass over what has already arrived.
        do {
            for (;;) {
                std::vector<std::uint8_t> buffer(2048);
                udp::endpoint from;
                boost::system::error_code ec;
                const std::size_t n = socket.receive_from(net::buffer(buffer), from, 0, ec);
                // Normally would_block, meaning that the queue is empty. Any other error ends the
                // pass in the same way.
                if (ec) {
                    break;
                }
                buffer.resize(n);
                out.push_back(std::move(buffer));
            }
            // The wait is for the first arrivals only. Datagrams that come after this pass are
            // left for the next call, which is why `DtlsClient::handshake` calls in a loop.
            if (!out.empty()) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
        return out;
    }

    std::uint16_t port() const { return socket.local_endpoint().port(); }
};

// A peer that offered: its controller, and the credentials of the answer.
struct Offered {
    // Has to be kept open for as long as the peer is needed: the relay drops the peer when this
    // connection closes.
    Client controller;
    std::string ufrag;
    std::string password;
    std::uint16_t port = 0;
};

// Connects a controller, sends the offer and picks the relay's credentials and port out of the
// answer. The checks are EXPECT because ASSERT cannot be used in a function that returns a value;
// without a reply the credentials stay empty and the port 0.
Offered offer(std::uint16_t httpPort, const std::string& fingerprint = abFingerprint()) {
    Offered o;
    o.controller = WebSocketClient::connect(httpPort, "/ws/controller");
    EXPECT_TRUE(o.controller);
    EXPECT_TRUE(o.controller->send(offerMessage(true, fingerprint)));
    auto reply = nextReply(*o.controller);
    EXPECT_TRUE(reply);
    if (!reply) {
        return o;
    }
    EXPECT_EQ(reply->type, "rtc-answer") << reply->reason;
    o.ufrag = attribute(reply->sdp, "ice-ufrag");
    o.password = attribute(reply->sdp, "ice-pwd");
    const std::string candidate = attribute(reply->sdp, "candidate");
    // "1 1 udp 2130706431 127.0.0.1 <port> typ host"
    const auto portStart = candidate.find("127.0.0.1 ") + 10;
    o.port = static_cast<std::uint16_t>(std::stoi(candidate.substr(portStart)));
    // An ICE-lite, passive relay starts nothing itself: the page's side sends the checks and the
    // ClientHello, which is the part these tests play.
    EXPECT_NE(reply->sdp.find("a=ice-lite\r\n"), std::string::npos);
    EXPECT_NE(reply->sdp.find("a=setup:passive\r\n"), std::string::npos);
    return o;
}

// Makes a STUN check that is right for `o` except where the caller changed an option. A field
// still at its default counts as not chosen and is filled in, so each bad case differs from a good
// check in one thing.
std::vector<std::uint8_t> check(const Offered& o, StunRequestOptions options = {}) {
    if (options.username == StunRequestOptions{}.username) {
        // The receiver's ufrag comes first and the sender's second, as ICE orders them for a
        // request.
        options.username = o.ufrag + ":" + kPageUfrag;
    }
    if (options.password == StunRequestOptions{}.password) {
        options.password = o.password;
    }
    return stunRequest(options);
}

// A DTLS ClientHello, as OpenSSL's own client writes it.
std::vector<std::uint8_t> clientHello() {
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // From here the SSL object owns both BIOs, so SSL_free releases them too.
    SSL_set_bio(ssl, in, out);
    // Cannot complete, as `in` is empty and no peer exists. It is called for its side effect of
    // leaving the ClientHello in `out`, and its result is therefore not looked at.
    SSL_connect(ssl);
    std::vector<std::uint8_t> hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// A DTLS client with a self-signed certificate of its own, over a test
// socket: OpenSSL's, not the relay's code.
struct DtlsClient {
    // `ssl` owns the two BIOs once they are set, so the destructor frees just `ssl` and `ctx`.
    // These are bare pointers: a copy of the object would free them twice.
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::string fingerprint;  // "AB:CD:..." of its certificate

    DtlsClient() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        // Valid from an hour ago until an hour from now, which leaves room for small clock
        // differences.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("page"), -1, -1, 0);
        // Issuer equal to subject, and signed with its own key below: self-signed.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        // Signing comes after every field is set, because the signature covers them. The digest
        // comes after signing, because a fingerprint is taken over the whole certificate,
        // signature included.
        X509_sign(cert, key, EVP_sha256());
        unsigned char digest[32];
        unsigned int n = 0;
        X509_digest(cert, EVP_sha256(), digest, &n);
        static const char* hex = "0123456789ABCDEF";
        for (unsigned i = 0; i < n; ++i) {
            fingerprint += i == 0 ? "" : ":";
            // High half first, then low: a byte 0xAB gives 10 and 11, the digits "A" and "B".
            fingerprint += hex[digest[i] >> 4];
            fingerprint += hex[digest[i] & 15];
        }
        ctx = SSL_CTX_new(DTLS_client_method());
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        // Asks for the relay's certificate but accepts whichever comes. It is self-made as far as
        // this client knows, and the tests are about the relay's view of the page, not the
        // reverse.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        // The context holds its own references to the certificate and the key, so the local ones
        // can go.
        X509_free(cert);
        EVP_PKEY_free(key);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty `in` has to read as "try again later". Taken for the end of the stream, it
        // would fail the handshake before the relay's flight arrives.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~DtlsClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    // Runs the handshake over `u` to the relay's port; true once done. What
    // the relay sends once it is done (its SCTP as application data, or an
    // alert) goes in `after`.
    bool handshake(Udp& u, std::uint16_t port, std::vector<std::vector<std::uint8_t>>& after) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        bool done = false;
        // Being done is not enough to stop: the loop goes on until something has also landed in
        // `after`, or ten seconds have passed. A caller can therefore get true with `after` still
        // empty.
        while (std::chrono::steady_clock::now() < end && !(done && !after.empty())) {
            // The first pass writes the ClientHello and later ones consume what was fed into `in`.
            // Once done, the short circuit keeps the handshake from being called again.
            done = done || SSL_do_handshake(ssl) == 1;
            std::vector<std::uint8_t> pending(static_cast<std::size_t>(BIO_ctrl_pending(out)));
            if (!pending.empty()) {
                BIO_read(out, pending.data(), static_cast<int>(pending.size()));
                u.send(pending, port);
            }
            for (auto& datagram : u.received(300ms)) {
                // The first byte of a DTLS record is its content type: 23 is application data, 21
                // an alert. Only the first record of a datagram is looked at.
                if (datagram[0] == 23 || datagram[0] == 21) {
                    after.push_back(datagram);
                }
                BIO_write(in, datagram.data(), static_cast<int>(datagram.size()));
            }
        }
        return done;
    }
};

}  // namespace

TEST(RtcChannel, AnswersOnTheHttpPortsNumberAndChecksOnlyWithTheRightCredentials) {
    TestRelay relay;
    ASSERT_EQ(relay.service.channelPort(), relay.port);  // free here: the same number
    Offered o = offer(relay.port);
    ASSERT_EQ(o.port, relay.port);
    EXPECT_EQ(o.ufrag.size(), 16u);
    EXPECT_EQ(o.password.size(), 32u);

    // Each refused check from an address of its own: none is answered, and
    // none makes that address one the relay takes DTLS from.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Ten bytes short, so the length in the STUN header promises more than the datagram holds.
    auto truncated = check(o);
    truncated.resize(truncated.size() - 10);
    const std::vector<Case> cases = {
        {"wrong password", check(o, {.password = "wrongpasswordwrongpassword"})},
        {"wrong ufrag", check(o, {.username = "nosuchufrag00000:" + kPageUfrag})},
        {"wrong remote ufrag", check(o, {.username = o.ufrag + ":someoneelse"})},
        {"no FINGERPRINT", check(o, {.fingerprint = false})},
        {"no MESSAGE-INTEGRITY", check(o, {.integrity = false})},
        {"truncated", truncated},
        {"not STUN at all", std::vector<std::uint8_t>(64, 0x02)},
    };
    // Kept until the end, since their sockets must still be open when the test looks for answers.
    // Held by pointer because a `Udp` cannot be moved.
    std::vector<std::unique_ptr<Udp>> senders;
    for (const Case& c : cases) {
        senders.push_back(std::make_unique<Udp>());
        senders.back()->send(c.bytes, o.port);
        senders.back()->send(clientHello(), o.port);  // DTLS from an unchecked address
    }
    // A good check after them: once it is answered, the relay has read them all.
    Udp good;
    good.send(check(o), o.port);
    auto answers = good.received(5s);
    ASSERT_EQ(answers.size(), 1u);
    // 0x0101 is the STUN type of a Binding success response.
    EXPECT_EQ(answers[0][0], 0x01);
    EXPECT_EQ(answers[0][1], 0x01);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // No waiting is needed: the good check was sent last and has been answered, so an answer
        // to an earlier datagram would already be here.
        EXPECT_TRUE(senders[i]->received().empty());
    }
    EXPECT_EQ(relay.service.channelService().checksAnswered(), 1u);

    // The checked address gets its DTLS answered: the ServerHello flight.
    good.send(clientHello(), o.port);
    auto flight = good.received(5s);
    ASSERT_FALSE(flight.empty());
    // The same ClientHello that the senders above got no answer to; the accepted check is what
    // makes the difference.
    EXPECT_EQ(flight[0][0], 22);  // a handshake record
    for (const auto& datagram : flight) {
        EXPECT_LE(datagram.size(), 1200u);
    }
}

TEST(RtcChannel, OffersAreRefusedWithAReason) {
    TestRelay relay;
    {
        SCOPED_TRACE("no data channel");
        Client c = WebSocketClient::connect(relay.port, "/ws/controller");
        ASSERT_TRUE(c && c->send(offerMessage(false)));
        auto reply = nextReply(*c);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, "rtc-refused");
        EXPECT_EQ(reply->reason, "no data channel in offer");
    }
    {
        SCOPED_TRACE("a second offer");
        Offered o = offer(relay.port);
        // A valid offer, so that being the second on this connection is the only ground for
        // refusal.
        ASSERT_TRUE(o.controller->send(offerMessage()));
        auto reply = nextReply(*o.controller);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, "rtc-refused");
        EXPECT_EQ(reply->reason, "second offer on this connection");
        // The first peer stays: its checks are still answered.
        Udp u;
        u.send(check(o), o.port);
        EXPECT_EQ(u.received(5s).size(), 1u);
        // One peer also shows that neither the refused second offer nor the refused offer of the
        // block above left anything behind.
        EXPECT_EQ(relay.service.channelService().peerCount(), 1u);
        // And goes with its connection.
        o.controller->close();
        // The relay handles the close on its own thread, so the count falls a little later.
        EXPECT_TRUE(eventually([&] { return relay.service.channelService().peerCount() == 0; }));
        Udp late;
        late.send(check(o), o.port);
        // The check for this new peer goes to the same port after the late one. Its answer shows
        // that the late check was read and met with silence, not merely still queued.
        Offered other = offer(relay.port);  // a sign the relay has read the late check
        Udp u2;
        u2.send(check(other), other.port);
        EXPECT_EQ(u2.received(5s).size(), 1u);
        EXPECT_TRUE(late.received().empty());
    }
    {
        SCOPED_TRACE("an offer with no sdp, and states around it");
        Client c = WebSocketClient::connect(relay.port, "/ws/controller");
        ASSERT_TRUE(c && c->send(R"({"type":"rtc-offer"})"));
        auto reply = nextReply(*c);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, "rtc-refused");
        EXPECT_EQ(reply->reason, "not a session description");
    }
}

TEST(RtcChannel, AnUnpairedConnectionNeverReachesTheChannel) {
    TestRelay relay;
    relay.service.pairing().set("K7M2QP");
    WebSocketClient::Options options;
    Client c = WebSocketClient::connect(relay.port, "/ws/controller", options);
    ASSERT_TRUE(c);
    // The result is ignored on purpose: the relay may already have closed the connection, and both
    // outcomes are fine here.
    c->send(offerMessage());  // sent before the refusal arrives, or not at all
    EXPECT_EQ(c->waitClosed(5s), rc::server::kCloseCodeRefused);
    // Refused before open: nothing offered, nothing kept.
    EXPECT_EQ(relay.service.channelService().peerCount(), 0u);
    Client paired = WebSocketClient::connect(relay.port, "/ws/controller?code=K7M2QP");
    ASSERT_TRUE(paired && paired->send(offerMessage()));
    auto reply = nextReply(*paired);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, "rtc-answer");
    // The one peer is the paired connection's; the refused one added none.
    EXPECT_EQ(relay.service.channelService().peerCount(), 1u);
}

TEST(RtcChannel, AFloodFromManyAddressesIsNeitherAnsweredNorKept) {
    TestRelay relay;
    Offered o = offer(relay.port);
    const std::vector<std::uint8_t> hello = clientHello();
    std::vector<std::unique_ptr<Udp>> spoofed;
    // Loopback is all of 127/8: each sender an address of its own.
    for (int i = 0; i < 200; ++i) {
        const std::string address = "127." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + "." +
                                    std::to_string(2 + i % 200);
        spoofed.push_back(std::make_unique<Udp>(address));
        Udp& u = *spoofed.back();
        u.send(check(o, {.password = "wrongpasswordwrongpassword"}), o.port);
        u.send(check(o, {.username = "x" + std::to_string(i) + "nosuchufrag:" + kPageUfrag}), o.port);
        u.send(hello, o.port);
        // The first byte runs from 0 to 199 over the senders, so the junk passes through the
        // values by which STUN and DTLS are told apart as well as others.
        u.send(std::vector<std::uint8_t>(1400, static_cast<std::uint8_t>(i)), o.port);
    }
    Udp good;
    good.send(check(o), o.port);
    // A longer wait than elsewhere, as 800 datagrams are ahead of this check.
    ASSERT_EQ(good.received(10s).size(), 1u);
    for (auto& u : spoofed) {
        EXPECT_TRUE(u->received().empty());
    }
    EXPECT_EQ(relay.service.channelService().peerCount(), 1u);
    EXPECT_EQ(relay.service.channelService().checksAnswered(), 1u);
}

TEST(RtcChannel, BoundsHoldOnPeersAndOnTheHandshake) {
    rc::server::RelayService::Options options;
    options.hubThread = false;
    options.channelLimits.maxPeers = 2;
    // Short, so the test need not wait long, but the three offers must all be made within it: a
    // peer given up earlier would free a place for the third.
    options.channelLimits.handshakeDeadline = 400ms;
    rc::server::RelayService relay(options);
    Notices notices(relay);
    ASSERT_TRUE(relay.start("127.0.0.1", 0));
    // Both controllers stay connected to the end of the test, so the peers can only go by the
    // deadline and not by a closed connection.
    Offered a = offer(relay.port());
    Offered b = offer(relay.port());
    Client third = WebSocketClient::connect(relay.port(), "/ws/controller");
    ASSERT_TRUE(third && third->send(offerMessage()));
    auto reply = nextReply(*third);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reason, "too many data channels");
    // Neither finishes its handshake: both are given up, with the reason.
    EXPECT_TRUE(eventually([&] { return relay.channelService().peerCount() == 0; }, 5s));
    int givenUp = 0;
    for (const auto& n : notices.all()) {
        if (n.kind == rc::server::RtcNoticeKind::givenUp) {
            ++givenUp;
            // No check was ever sent for either peer, so the wait ended at the first stage, before
            // any DTLS.
            EXPECT_EQ(n.reason, "no ICE check from the page in time");
        }
    }
    EXPECT_EQ(givenUp, 2);
}

TEST(RtcChannel, AnotherProgramOnTheUdpPortMovesTheChannelToAnother) {
    Udp squatter;
    rc::server::RelayService relay(rc::server::RelayService::Options{{}, false, {}, {}});
    // The HTTP port the relay takes is the squatter's number when free for TCP.
    ASSERT_TRUE(relay.start("127.0.0.1", squatter.port()));
    // TCP and UDP ports are counted apart, so the squatter does not stop the relay from taking the
    // same number for HTTP. If something else held it, the clash this test needs never arises.
    if (relay.port() != squatter.port()) {
        GTEST_SKIP() << "the TCP port was taken too";
    }
    // Zero would mean no channel at all; the relay has to find another port instead of giving up.
    EXPECT_NE(relay.channelPort(), 0);
    EXPECT_NE(relay.channelPort(), relay.port());
    Offered o = offer(relay.port());
    EXPECT_EQ(o.port, relay.channelPort());  // the answer's candidate says which
}

TEST(RtcChannel, ThePagesCertificateMustBeTheOneItsOfferNamed) {
    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "the offer's certificate" : "another certificate");
        rc::server::RelayService relay(rc::server::RelayService::Options{{}, false, {}, {}});
        Notices notices(relay);
        ASSERT_TRUE(relay.start("127.0.0.1", 0));
        // Made before the offer, which has to name this certificate's fingerprint in the matching
        // run.
        DtlsClient client;
        Offered o = offer(relay.port(), matching ? client.fingerprint : abFingerprint());
        Udp u;
        // The check and the handshake share one socket, because the relay takes DTLS only from an
        // address whose check it has answered.
        u.send(check(o), o.port);
        ASSERT_EQ(u.received(5s).size(), 1u);
        std::vector<std::vector<std::uint8_t>> after;
        // Expected to complete in both runs. A wrong certificate shows only afterwards, in whether
        // application data or an alert follows.
        EXPECT_TRUE(client.handshake(u, o.port, after));
        if (matching) {
            // The relay's SCTP INIT, inside DTLS application data.
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after[0][0], 23);
            EXPECT_EQ(relay.channelService().peerCount(), 1u);
        } else {
            // Its close_notify, and nothing kept.
            ASSERT_FALSE(after.empty());
            EXPECT_EQ(after[0][0], 21);
            EXPECT_TRUE(eventually([&] { return relay.channelService().peerCount() == 0; }, 5s));
            const std::vector<rc::server::RtcNotice> seen = notices.all();
            // Exactly one notice: the peer is given up once, and nothing was reported for it
            // before.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].kind, rc::server::RtcNoticeKind::givenUp);
            EXPECT_EQ(seen[0].reason, "certificate does not match the offer's fingerprint");
        }
    }
}
