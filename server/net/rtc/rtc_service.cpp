/*
 * Serves WebRTC data channels over one UDP socket. An offer arriving on a controller's connection
 * creates a peer and its ICE credentials; STUN checks that carry them register the page's
 * addresses; DTLS from those addresses is passed to the peer, whose output returns through
 * sendDatagram. Impl holds this state and works on the worker thread, where one timer drives
 * retransmissions and deadlines while peers exist. RtcService is the outer shell: it starts and
 * stops an Impl on the worker and hands out shared pointers to it under a mutex. Peers leave
 * through removePeer, which keeps the lookup maps in step.
 */
#include "server/net/rtc/rtc_service.hpp"

#include "server/net/rtc/dtls_identity.hpp"
#include "server/net/rtc/rtc_peer.hpp"
#include "server/net/rtc/sctp_stack.hpp"
#include "server/net/socket_options.hpp"
#include "server/rtc/sdp.hpp"
#include "server/rtc/signalling.hpp"
#include "server/rtc/stun.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/rand.h>
#include <usrsctp.h>

#include <array>
#include <future>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rc::server {

namespace net = boost::asio;
using udp = net::ip::udp;
using namespace rtc;

namespace {

using Clock = std::chrono::steady_clock;

// How often usrsctp's timers, the DTLS retransmissions and the deadlines
// are looked at while any peer lives; nothing runs when there is none.
// While states flow, every datagram runs usrsctp's timers too, so they keep
// a few milliseconds' precision without a wake-up of their own: at 120
// states a second a 10 ms tick was nearly one wake-up per state.
constexpr auto kTick = std::chrono::milliseconds(40);
// Addresses one peer may check from (a phone's IPv4 and IPv6, a second
// interface); a newer one replaces the oldest.
constexpr std::size_t kMaxCheckedAddresses = 4;
// Each character carries 6 random bits, so this is 96 bits and the password below 192.
constexpr std::size_t kUfragChars = 16;
constexpr std::size_t kPasswordChars = 32;

// The ICE credential characters.
std::string randomCredential(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> random(length);
    // An empty string means failure; offer() turns it into a refusal.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return {};
    }
    std::string out;
    for (unsigned char byte : random) {
        // The alphabet has 64 characters, so the low 6 bits pick each of them equally often: byte
        // 200 gives index 8, an I.
        out += kAlphabet[byte & 63];
    }
    return out;
}

// A v4-mapped IPv6 address is the IPv4 one.
net::ip::address plainAddress(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    return address;
}

MappedAddress mappedAddress(const udp::endpoint& endpoint) {
    MappedAddress mapped;
    mapped.port = endpoint.port();
    // A dual-stack socket sees IPv4 peers as mapped IPv6: they are told
    // their IPv4 address.
    const net::ip::address address = plainAddress(endpoint.address());
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        // An IPv4 address fills the first four bytes only; v6 tells the reader how many count.
        std::copy(bytes.begin(), bytes.end(), mapped.bytes.begin());
    } else {
        mapped.v6 = true;
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), mapped.bytes.begin());
    }
    return mapped;
}

}  // namespace

// Worker thread only, but for the two counters.
struct RtcService::Impl final : SctpPacketSink, PeerHost, std::enable_shared_from_this<Impl> {
    Impl(net::io_context& w, ControlHub& h, RtcLimits l, RtcNoticeListener n)
        : worker(w), controlHub(h), limits(l), notify(std::move(n)) {}

    // One peer with what the service must know to route to it. The ufrag, the checked addresses
    // and the controller are also keys in the maps below, so they may not change without updating
    // those.
    struct Entry {
        std::unique_ptr<RtcPeer> peer;
        Connection* controller = nullptr;
        std::string localUfrag;
        std::string localPassword;
        std::string remoteUfrag;
        std::vector<udp::endpoint> checked;  // passed a check, oldest first
        // Where the peer's datagrams go. Empty until a check has passed, and until then
        // sendDatagram drops them.
        std::optional<udp::endpoint> sendTo;
        Clock::time_point created;
        // The time of the last check that passed; once the channel is open, the consent timeout
        // counts from here.
        std::optional<Clock::time_point> lastCheck;
        // Remembered because the stage moves on to closed. It selects the deadline that applies
        // and the kind of the final notice.
        bool wasOpen = false;
    };

    net::io_context& worker;
    ControlHub& controlHub;
    const RtcLimits limits;
    const RtcNoticeListener notify;

    std::unique_ptr<DtlsIdentity> identity;
    std::optional<udp::socket> socket;
    std::optional<net::steady_timer> timer;
    // True while the timer keeps being rearmed. lastTimers is kept current only during that time.
    bool ticking = false;
    // Set between a successful claim and its release, so close() after a failed open() does not
    // release a stack it never held.
    bool holdsStack = false;
    bool stopped = false;
    Clock::time_point lastTimers;
    // Time under a millisecond that usrsctp has not been told of yet.
    Clock::duration timerRemainder{};

    // Ids are not reused, so a late lookup for a removed peer finds nothing instead of a stranger.
    // Starting at 1 keeps the pointer that usrsctp gets from being null.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Entry> peers;
    std::map<std::string, std::uint64_t, std::less<>> byUfrag;
    std::map<udp::endpoint, std::uint64_t> byEndpoint;
    std::unordered_map<Connection*, std::uint64_t> byController;
    // Controllers that offered once: a second offer is refused even when
    // the first peer is gone.
    std::unordered_set<Connection*> offered;

    // The buffer and the sender serve the single receive in flight; the next one starts only after
    // the last datagram has been handled.
    std::array<std::uint8_t, 2048> datagram{};
    udp::endpoint sender;

    // Atomic because other threads read them through RtcService, while the maps belong to the
    // worker.
    std::atomic<std::uint16_t> boundPort{0};
    std::atomic<std::size_t> peerTotal{0};
    std::atomic<std::uint64_t> answered{0};

    // ---- start and stop (on the worker) ------------------------------------------

    bool open(const std::string& bindAddress, std::uint16_t preferredPort) {
        identity = DtlsIdentity::create();
        if (!identity) {
            return false;
        }
        boost::system::error_code ec;
        const net::ip::address address = net::ip::make_address(bindAddress.empty() ? "0.0.0.0" : bindAddress, ec);
        if (ec) {
            return false;
        }
        // Tries the preferred port, then port 0, which lets the system choose. A failure at any
        // step drops the socket, so an empty socket after the loop means that both tries failed.
        for (std::uint16_t port : {preferredPort, std::uint16_t{0}}) {
            socket.emplace(worker);
            ec = {};
            socket->open(address.is_v6() ? udp::v6() : udp::v4(), ec);
            if (!ec) {
                prepareDatagramSocket(*socket, ec);
            }
            if (!ec) {
                socket->bind(udp::endpoint(address, port), ec);
            }
            if (!ec) {
                break;
            }
            socket.reset();
        }
        if (!socket) {
            return false;
        }
        // A send to a full buffer must fail at once instead of holding up the worker.
        socket->non_blocking(true, ec);
        // Read back from the socket, since with port 0 the number is known only after the bind.
        boundPort.store(socket->local_endpoint(ec).port());
        if (!claimSctpStack(this)) {
            closeSocket();
            return false;
        }
        holdsStack = true;
        timer.emplace(worker);
        doReceive();
        return true;
    }

    void close() {
        // Set first: it silences the notices and turns away handlers still queued. The peers go
        // while the socket and the SCTP stack still work, so their aborts and close_notify get
        // out; then the socket closes, and the stack is released last.
        stopped = true;
        while (!peers.empty()) {
            removePeer(peers.begin()->first, std::nullopt);
        }
        offered.clear();
        if (timer) {
            timer->cancel();
            timer.reset();
        }
        closeSocket();
        if (holdsStack) {
            releaseSctpStack(this);
            holdsStack = false;
        }
    }

    // A receive still pending completes with an error, and onReceive stops there because the
    // socket is gone.
    void closeSocket() {
        if (socket) {
            boost::system::error_code ignored;
            socket->close(ignored);
            socket.reset();
        }
        boundPort.store(0);
    }

    // ---- the socket ------------------------------------------------------------------

    void doReceive() {
        // The handler's shared pointer keeps this object, and with it the buffer and the sender,
        // alive until the receive completes.
        socket->async_receive_from(net::buffer(datagram), sender,
                                   [self = shared_from_this()](boost::system::error_code ec, std::size_t size) {
                                       self->onReceive(ec, size);
                                   });
    }

    void onReceive(boost::system::error_code ec, std::size_t size) {
        if (stopped || !socket) {
            return;
        }
        if (!ec) {
            const Clock::time_point now = Clock::now();
            onDatagram(datagram.data(), size, sender, now);
            // Done after the datagram, once usrsctp has returned. Without ticking there are no
            // peers to time and lastTimers is out of date.
            if (ticking) {
                runSctpTimers(now);
            }
        }
        // An ICMP error for an earlier send says nothing about this socket.
        doReceive();
    }

    void onDatagram(const std::uint8_t* data, std::size_t size, const udp::endpoint& from, Clock::time_point now) {
        // Checks and DTLS share the port and are told apart by their bytes; a datagram that is
        // neither is dropped.
        if (looksLikeStun(data, size)) {
            onCheck(data, size, from, now);
        } else if (looksLikeDtls(data, size)) {
            // Only from an address that passed a check: nothing else is
            // ever answered, so the relay cannot be made to amplify.
            auto found = byEndpoint.find(from);
            if (found == byEndpoint.end()) {
                return;
            }
            Entry& entry = peers.at(found->second);
            // Replies follow the address the page sends from. Set before the call, because the
            // peer answers from inside it.
            entry.sendTo = from;
            entry.peer->onDatagram(data, size, now);
            // May remove the peer, so neither entry nor found may be used after it.
            settle(found->second);
        }
    }

    // A binding request: read in place, and nothing kept unless it names a
    // live peer's ufrag and carries that peer's integrity.
    void onCheck(const std::uint8_t* data, std::size_t size, const udp::endpoint& from, Clock::time_point now) {
        const auto request = readBindingRequest(data, size);
        if (!request) {
            return;
        }
        // The username names the relay's ufrag and the page's. The first finds the peer; the
        // second must be the one its offer gave.
        const auto names = splitUsername(request->username);
        if (!names) {
            return;
        }
        auto found = byUfrag.find(names->local);
        if (found == byUfrag.end()) {
            return;
        }
        Entry& entry = peers.at(found->second);
        // Nothing has been stored or sent up to here, so a check that fails this test leaves no
        // trace.
        if (names->remote != entry.remoteUfrag ||
            !integrityMatches(data, size, *request, entry.localPassword)) {
            return;
        }
        std::array<std::uint8_t, kStunResponseBytes> response{};
        const std::size_t length = writeBindingSuccess(request->transactionId, mappedAddress(from),
                                                       entry.localPassword, response);
        if (length == 0) {
            return;
        }
        if (std::find(entry.checked.begin(), entry.checked.end(), from) == entry.checked.end()) {
            // With A, B, C and D known, a check from E drops A from both lists, and DTLS from A is
            // ignored until it passes a check again.
            if (entry.checked.size() == kMaxCheckedAddresses) {
                byEndpoint.erase(entry.checked.front());
                entry.checked.erase(entry.checked.begin());
            }
            entry.checked.push_back(from);
            // Overwrites an earlier owner: an address leads to the peer that last registered it.
            byEndpoint[from] = found->second;
        }
        // USE-CANDIDATE names the pair; until then, the first that checked.
        if (request->useCandidate || !entry.sendTo) {
            entry.sendTo = from;
        }
        // Each passing check renews the consent that onTick measures.
        entry.lastCheck = now;
        boost::system::error_code ignored;
        // The answer goes to the address that asked and not to sendTo, because each path is tested
        // on its own.
        socket->send_to(net::buffer(response.data(), length), from, 0, ignored);
        // Relaxed is enough: the count orders no other memory.
        answered.fetch_add(1, std::memory_order_relaxed);
    }

    // Called by a peer while it flushes DTLS, also from within its close(). A failed lookup or a
    // missing address loses the datagram quietly.
    void sendDatagram(std::uint64_t peerId, const std::uint8_t* data, std::size_t size) override {
        auto found = peers.find(peerId);
        if (found == peers.end() || !found->second.sendTo || !socket) {
            return;
        }
        boost::system::error_code ignored;  // a full buffer loses it, as the network may
        socket->send_to(net::buffer(data, size), *found->second.sendTo, 0, ignored);
    }

    ControlHub& hub() override { return controlHub; }

    // ---- usrsctp's callbacks, from inside the calls this worker makes ----------------

    void sendSctpPacket(std::uint64_t peerId, const void* data, std::size_t size) override {
        // usrsctp knows a peer only by its id, so each callback looks it up again.
        auto found = peers.find(peerId);
        if (found != peers.end() && found->second.peer) {
            found->second.peer->sendSctpPacket(data, size);
        }
    }

    void receiveSctpMessage(std::uint64_t peerId, const void* data, std::size_t size, std::uint16_t stream,
                            std::uint32_t ppid, int flags) override {
        auto found = peers.find(peerId);
        if (found != peers.end() && found->second.peer) {
            found->second.peer->onSctpMessage(data, size, stream, ppid, flags, Clock::now());
        }
    }

    // ---- peers -------------------------------------------------------------------------

    std::string offer(Connection* controller, std::string_view sdp) {
        // Each refusal is both reported to the listener and returned as the page's reply.
        const auto refuse = [this](std::string_view reason) {
            say(RtcNoticeKind::refused, std::string(reason));
            return refusedMessage(reason);
        };
        if (stopped || !socket) {
            return refuse("data channel unavailable");
        }
        // Recorded before the offer is read, so a malformed or refused one also uses up the
        // connection's single try. An offer made while the service is unavailable does not.
        if (!offered.insert(controller).second) {
            return refuse("second offer on this connection");
        }
        auto read = readOffer(sdp);
        if (auto* refusal = std::get_if<OfferRefusal>(&read)) {
            return refuse(refusal->reason);
        }
        Offer& parsed = std::get<Offer>(read);
        if (peers.size() >= limits.maxPeers) {
            return refuse("too many data channels");
        }
        boost::system::error_code ec;
        // The candidate is the local address the controller's own connection uses, one the phone
        // has already reached.
        const net::ip::address local = net::ip::make_address(std::string(controller->localAddress()), ec);
        const udp::endpoint bound = socket->local_endpoint(ec);
        // A socket bound to IPv4 cannot be reached at an IPv6 address. The other way round is let
        // through.
        if (ec || local.is_unspecified() ||
            (bound.address().is_v4() && !plainAddress(local).is_v4())) {
            return refuse("no address for a data channel");
        }
        const std::string candidate = plainAddress(local).to_string();

        Entry entry;
        entry.controller = controller;
        // The ufrag is the key that checks are looked up by, so a taken one is drawn again. An
        // empty one ends the loop and is refused below.
        do {
            entry.localUfrag = randomCredential(kUfragChars);
        } while (!entry.localUfrag.empty() && byUfrag.count(entry.localUfrag) != 0);
        entry.localPassword = randomCredential(kPasswordChars);
        if (entry.localUfrag.empty() || entry.localPassword.empty()) {
            return refuse("data channel unavailable");
        }
        entry.remoteUfrag = parsed.iceUfrag;
        entry.created = Clock::now();
        const std::uint64_t id = nextId++;
        entry.peer = std::make_unique<RtcPeer>(*this, id, controller, parsed.fingerprints, identity->context());
        // Nothing has been put in the maps yet, so an early return leaves only the used id behind.
        if (!entry.peer->usable()) {
            return refuse("data channel unavailable");
        }
        AnswerParts parts;
        parts.iceUfrag = entry.localUfrag;
        parts.icePwd = entry.localPassword;
        parts.fingerprint = identity->fingerprint();
        parts.candidateAddress = candidate;
        parts.candidateV6 = plainAddress(local).is_v6();
        parts.candidatePort = bound.port();
        parts.sessionId = id;
        std::string answer = answerMessage(writeAnswer(parsed, parts));
        // The answer and this key are taken from entry before the move below empties it.
        byUfrag.emplace(entry.localUfrag, id);
        byController[controller] = id;
        peers.emplace(id, std::move(entry));
        peerTotal.store(peers.size());
        // Starts the timer for the first peer and does nothing while it already runs.
        startTicking();
        return answer;
    }

    void controllerClosed(Connection* controller) {
        // Must be forgotten, because a later connection may be allocated at the same address and
        // would be refused as a second offer.
        offered.erase(controller);
        auto found = byController.find(controller);
        if (found != byController.end()) {
            // A peer whose channel never opened goes without a notice: nullopt makes removePeer
            // silent.
            const bool wasOpen = peers.at(found->second).wasOpen;
            removePeer(found->second, wasOpen ? std::optional<std::string>("the controller connection closed")
                                              : std::nullopt);
        }
    }

    // After anything a peer did: its lines, and its end.
    void settle(std::uint64_t id) {
        // Called after a peer has done work. It may end with the peer removed, so callers must
        // look the id up again before touching the entry.
        auto found = peers.find(id);
        if (found == peers.end()) {
            return;
        }
        Entry& entry = found->second;
        for (const std::string& note : entry.peer->takeNotes()) {
            // This text is the one RtcPeer::onChannelOpen records; any other note is a refusal.
            const bool up = note == "channel open";
            say(up ? RtcNoticeKind::up : RtcNoticeKind::refused, note);
        }
        if (entry.peer->channelOpened()) {
            entry.wasOpen = true;
        }
        if (entry.peer->stage() == PeerStage::closed) {
            removePeer(id, entry.peer->closeReason());
        }
    }

    // Takes the reason by value, as it may be a copy of a string inside the peer destroyed here.
    // Without a reason no notice is given.
    void removePeer(std::uint64_t id, std::optional<std::string> why) {
        auto found = peers.find(id);
        if (found == peers.end()) {
            return;
        }
        Entry& entry = found->second;
        // Closed while still listed, so its last packets (the abort,
        // close_notify) still find their address.
        entry.peer->close();
        for (const udp::endpoint& endpoint : entry.checked) {
            byEndpoint.erase(endpoint);
        }
        byUfrag.erase(entry.localUfrag);
        byController.erase(entry.controller);
        // Copied because the erase destroys entry.
        const bool wasOpen = entry.wasOpen;
        peers.erase(found);
        peerTotal.store(peers.size());
        if (why) {
            say(wasOpen ? RtcNoticeKind::closed : RtcNoticeKind::givenUp, *why);
        }
    }

    // The listener runs in the middle of the worker's handling. It must not call stop() there,
    // which would wait for the worker's own thread.
    void say(RtcNoticeKind kind, std::string reason) {
        if (notify && !stopped) {
            notify(RtcNotice{kind, std::move(reason)});
        }
    }

    // ---- the timer -------------------------------------------------------------------

    void startTicking() {
        if (ticking || !timer) {
            return;
        }
        ticking = true;
        // Starts counting now, so the idle time before this peer is not reported to usrsctp as
        // elapsed.
        lastTimers = Clock::now();
        timerRemainder = {};
        armTimer();
    }

    void armTimer() {
        timer->expires_after(kTick);
        // One wait only: onTick arms the next, and the shared pointer keeps this object alive
        // until the handler has run.
        timer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec && !self->stopped) {
                self->onTick();
            }
        });
    }

    // usrsctp's timers, told the whole milliseconds since they last ran
    // (the rest is kept for next time). Never from inside a usrsctp call.
    void runSctpTimers(Clock::time_point now) {
        // After 3.6 ms usrsctp is told 3 and 0.6 is kept; 2.5 ms later the sum is 3.1, so it is
        // told 3 again and 0.1 stays. Frequent datagrams would otherwise lose their fractions and
        // slow its clock.
        timerRemainder += now - lastTimers;
        lastTimers = now;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(timerRemainder);
        if (elapsed.count() > 0) {
            timerRemainder -= elapsed;
            usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
        }
    }

    void onTick() {
        const Clock::time_point now = Clock::now();
        // Goes first, so a peer that these timers bring to an end is settled in the same tick.
        runSctpTimers(now);
        // The ids are copied because the loop below erases from the map it would be walking.
        std::vector<std::uint64_t> ids;
        ids.reserve(peers.size());
        for (const auto& [id, entry] : peers) {
            ids.push_back(id);
        }
        for (std::uint64_t id : ids) {
            auto found = peers.find(id);
            if (found == peers.end()) {
                continue;
            }
            Entry& entry = found->second;
            entry.peer->onTick(now);
            settle(id);
            // Looked up again, since settle may have removed the peer.
            found = peers.find(id);
            if (found == peers.end()) {
                continue;
            }
            // Counted from the offer, however far the peer got. The reason names the step it is
            // stuck at: no check yet, an unfinished handshake, or a missing channel.
            if (!entry.wasOpen && now - entry.created > limits.handshakeDeadline) {
                const char* why = !entry.lastCheck                            ? "no ICE check from the page"
                                  : entry.peer->stage() == PeerStage::dtls ? "DTLS handshake did not finish"
                                                                            : "no channel opened";
                removePeer(id, std::string(why) + " in time");
            } else if (entry.wasOpen && entry.lastCheck && now - *entry.lastCheck > limits.consentTimeout) {
                removePeer(id, "the page stopped its checks");
            }
        }
        if (peers.empty()) {
            ticking = false;  // idle: no wake-ups until the next offer
            return;
        }
        armTimer();
    }
};

RtcService::RtcService(ControlHub& h, RtcLimits l) : hub(h), limits(l) {}

RtcService::~RtcService() { stop(); }

// The listener is copied into the Impl by start(), so a change while running takes effect at the
// next start.
void RtcService::setNoticeListener(RtcNoticeListener l) { listener = std::move(l); }

namespace {

// Runs `work` on the worker and waits; inline when the worker does not run.
template <typename Work>
auto onWorker(net::io_context& worker, Work work) -> decltype(work()) {
    // Only a context that has stopped counts as not running. One that no thread has run yet is
    // waited for, and a call from the worker's own thread would wait for itself.
    if (worker.stopped()) {
        return work();
    }
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    // The task is captured by reference: result.get() below keeps this frame in place until the
    // work is done, and passes on what it threw.
    net::post(worker, [&task] { task(); });
    return result.get();
}

}  // namespace

// Ends an earlier run first. The new Impl is published only once it is open, so other callers
// never see one half started.
bool RtcService::start(net::io_context& worker, const std::string& bindAddress, std::uint16_t preferredPort) {
    stop();
    auto created = std::make_shared<Impl>(worker, hub, limits, listener);
    if (!onWorker(worker, [&] { return created->open(bindAddress, preferredPort); })) {
        // A failed open may have left a part behind, so the cleanup runs on the worker too.
        onWorker(worker, [&] { created->close(); });
        return false;
    }
    std::lock_guard guard(implMutex);
    impl = std::move(created);
    return true;
}

// The pointer is taken out under the lock, but the closing happens outside it: the worker takes
// the same mutex in current(), and waiting for it with the lock held would deadlock. A second call
// finds nothing and returns.
void RtcService::stop() {
    std::shared_ptr<Impl> gone;
    {
        // The worker sees no service from here on.
        std::lock_guard guard(implMutex);
        gone = std::move(impl);
    }
    if (gone) {
        onWorker(gone->worker, [&gone] { gone->close(); });
    }
}

// Returns a copy, so the Impl stays alive for the caller even when stop() runs meanwhile.
std::shared_ptr<RtcService::Impl> RtcService::current() const {
    std::lock_guard guard(implMutex);
    return impl;
}

bool RtcService::running() const { return current() != nullptr; }

std::uint16_t RtcService::port() const {
    const auto live = current();
    return live ? live->boundPort.load() : 0;
}

// Gives nothing when the payload is not an offer, so the caller can treat it as another message;
// an offer gets an answer or a refusal. It goes straight into Impl without a post, so it must be
// called on the worker thread.
std::optional<std::string> RtcService::onControllerMessage(Connection* controller, std::string_view payload) {
    std::optional<std::string> sdp = readOfferMessage(payload);
    if (!sdp) {
        return std::nullopt;
    }
    const auto live = current();
    if (!live) {
        return refusedMessage("data channel unavailable");
    }
    return live->offer(controller, *sdp);
}

// Also worker thread only, and needed for each closing controller: the peer and the offered set
// hold its bare pointer.
void RtcService::onControllerClose(Connection* controller) {
    if (const auto live = current()) {
        live->controllerClosed(controller);
    }
}

// This and checksAnswered read atomics, so they may be called from any thread; both give 0 when
// the service is stopped.
std::size_t RtcService::peerCount() const {
    const auto live = current();
    return live ? live->peerTotal.load() : 0;
}

std::uint64_t RtcService::checksAnswered() const {
    const auto live = current();
    return live ? live->answered.load() : 0;
}

}  // namespace rc::server
