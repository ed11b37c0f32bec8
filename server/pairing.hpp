#pragma once
// Pairing: only a phone that knows the code shown on the computer, or the
// secret its QR code carries, may drive. Their form, their comparison, the
// wait that slows guessing, and the live pairing with the controllers
// admitted under it. Socket-free; the server layer asks it at the
// controller's upgrade, with explicit times.

#include "server/control_hub.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace rc::server {

// Characters a code is made of: digits and capitals without the look-alikes
// 0/O and 1/I/L.
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kPairingCodeLength = 6;
// The secret the QR code carries beside the code: a camera reads it, so it
// may be far too long to guess. Characters of the same alphabet, 26 of them
// for 26 x log2(31) = 128.8 bits; no rate of guessing finds it, so a right
// one is let in whatever the guessing around it.
inline constexpr std::size_t kPairingSecretLength = 26;

// Guessing is slowed: after this many wrong codes from one address, that
// address waits kPairingWait before its next try. Wrong codes older than the
// wait are forgotten.
inline constexpr unsigned kPairingTries = 5;
inline constexpr std::chrono::seconds kPairingWait{10};
// Addresses remembered at once; past it the stalest is forgotten.
inline constexpr std::size_t kPairingTrackedAddresses = 1024;
// Guessing from many addresses at once is slowed too: the whole server
// takes at most this many wrong codes per kPairingWait, as many as two phones
// make before each waits, so two people mistyping together never meet it.
// Past it every code waits, whatever address sent it.
inline constexpr unsigned kPairingServerTries = 2 * kPairingTries;

// Close codes of the application range a refused controller receives once
// its upgrade completed, so the page tells a refusal from a network failure.
inline constexpr std::uint16_t kCloseCodeRefused = 4401;   // code missing, wrong or replaced
inline constexpr std::uint16_t kCloseCodeWait = 4429;      // too many wrong codes: wait
// The reason with kCloseCodeRefused for a controller whose code was replaced
// (the page tells the user that the code changed).
inline constexpr std::string_view kPairingReplacedReason = "pairing code replaced";
// The reason with kCloseCodeWait names the wait in whole seconds, rounded
// up: "too many wrong codes: wait 7 s" (the page reads the number).
inline constexpr std::string_view kPairingWaitReasonPrefix = "too many wrong codes: wait ";
inline constexpr std::string_view kPairingWaitReasonUnit = " s";

// A code from random bytes: each byte below the largest multiple of the
// alphabet's size picks one character (the rest are skipped, so every
// character is equally likely). Empty when the bytes run out first.
std::string pairingCodeFromBytes(std::span<const std::uint8_t> bytes);
// The same even draw for a secret of kPairingSecretLength characters.
std::string pairingSecretFromBytes(std::span<const std::uint8_t> bytes);

// The code as typed: blanks around it dropped, lower case raised (the
// alphabet has capitals only).
std::string normalizePairingCode(std::string_view text);

// True for kPairingCodeLength characters of the alphabet, after normalizing.
bool isPairingCode(std::string_view text);
// True for kPairingSecretLength characters of the alphabet, after normalizing.
bool isPairingSecret(std::string_view text);

// Whether `given` equals `expected`, in a time that depends on the length of
// `expected` only: every position is looked at whatever differs. `examined`
// (when given) receives the number of positions looked at.
bool codesMatch(std::string_view given, std::string_view expected, std::size_t* examined = nullptr);

// The value of the parameter `name` in a query string ("a=1&code=K7M2QP"),
// percent-decoded; nothing when absent.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);
// The `code` parameter.
std::optional<std::string> queryCode(std::string_view query);

// What a controller's upgrade brings: the code (typed, or from an old QR
// address) and the secret (from the QR address), each in its own query
// parameter, `code` and `secret`.
struct PairingClaim {
    std::optional<std::string> code;
    std::optional<std::string> secret;
};
PairingClaim queryClaim(std::string_view query);

// What an upgrade with a code gets.
enum class PairingVerdict {
    accepted,
    missing,  // no code sent
    wrong,    // a code or secret that is not the current one
    wait,     // this address, or the whole server, guessed too often: refused whatever it sent
};

// The per-address count of wrong codes and the wait it leads to, bounded in
// memory. Explicit times; not thread-safe (Pairing locks around it).
class GuessLimiter {
public:
    // Whether `address` must still wait at `now`.
    bool waiting(const std::string& address, Clock::time_point now) const;
    // How long from `now` until it may try again; zero when it need not wait.
    Clock::duration waitLeft(const std::string& address, Clock::time_point now) const;
    // A wrong code from `address` at `now`; true when it starts a wait.
    bool wrong(const std::string& address, Clock::time_point now);
    // A right code: the address starts afresh.
    void right(const std::string& address);

    std::size_t tracked() const { return entries.size(); }

private:
    struct Entry {
        unsigned wrongs = 0;
        Clock::time_point last{};        // latest wrong code
        Clock::time_point waitUntil{};   // a wait runs until then
    };
    void makeRoom(Clock::time_point now);
    std::unordered_map<std::string, Entry> entries;
};

// The wrong codes the whole server takes: kPairingServerTries at once, then
// one each kPairingWait / kPairingServerTries (a bucket that refills at that
// pace). Explicit times; not thread-safe.
class GuessBudget {
public:
    // Whether a code may be looked at `now`.
    bool open(Clock::time_point now) const;
    // How long from `now` until one may; zero when open.
    Clock::duration waitLeft(Clock::time_point now) const;
    // A wrong code at `now`, taken from the budget.
    void spend(Clock::time_point now);

    static constexpr Clock::duration kRefill = std::chrono::duration_cast<Clock::duration>(kPairingWait) /
                                               kPairingServerTries;

private:
    // When the budget would be whole again; past it, it is.
    Clock::time_point whole{};
    // Callers may take their times in any order: a time before the latest
    // spend counts as that one.
    Clock::time_point latest{};
};

// Bursts of guessing: codes refused because the whole server's budget was
// spent. A burst ends once kPairingWait passes without such a refusal.
struct GuessingFigures {
    std::uint64_t wrong = 0;          // wrong codes looked at
    std::uint64_t refused = 0;        // codes refused by the budget, not looked at
    std::uint64_t bursts = 0;         // bursts of those begun
    Clock::time_point lastRefused{};  // the latest of them; bursts == 0: none yet
};

// A short reason for each refusal, sent with the close code. A wait's
// reason names `wait` (see kPairingWaitReasonPrefix), at least 1 s.
std::string pairingReason(PairingVerdict verdict, Clock::duration wait = {});
std::uint16_t pairingCloseCode(PairingVerdict verdict);
// The seconds a wait's reason names; nothing for any other reason.
std::optional<unsigned> pairingWaitSeconds(std::string_view reason);

// What a check says besides its verdict.
struct PairingCheck {
    // Accepted: the pairing it was admitted under, for Pairing::opened
    // (empty when pairing is off). Opaque; it holds neither code nor secret.
    std::string admittedWith;
    // Wait: how long until this address may try again.
    Clock::duration wait{};
};

// The live pairing of one server: off, or on with a code and its secret.
// Any thread: the front end sets it, the server's worker asks it.
// Controllers admitted are remembered, so that a new code drops them.
class Pairing {
public:
    // nullopt: off (anyone may drive). A code (with its secret): on;
    // controllers admitted under any other code or secret, or without one,
    // are dropped (Connection::closeWith, called with the lock held). Empty
    // `secret`: only the code lets a controller in.
    void set(std::optional<std::string> code, std::string secret = {});
    std::optional<std::string> code() const;

    // The check at the upgrade: `claim` is what the request carried,
    // `address` the peer's. A secret is judged alone, before any wait: a
    // right one is let in whatever the guessing, a wrong one counts as a
    // wrong code for its address. Otherwise an address that must wait
    // waits; a missing code is refused as missing; with the server's budget
    // spent, any code waits unseen; only then is it compared.
    PairingVerdict check(const std::string& address, const PairingClaim& claim, Clock::time_point now,
                         PairingCheck* result = nullptr);
    // A code alone.
    PairingVerdict check(const std::string& address, const std::optional<std::string>& code, Clock::time_point now,
                         PairingCheck* result = nullptr) {
        return check(address, PairingClaim{code, std::nullopt}, now, result);
    }

    // A connection admitted under `admittedWith` opened; false when the
    // pairing has changed since the check (the caller refuses it).
    bool opened(Connection* connection, const std::string& admittedWith);
    void closed(Connection* connection);

    std::size_t trackedAddresses() const;
    GuessingFigures guessing() const;

private:
    // The verdict for a wrong code or secret from `address`, counted.
    PairingVerdict wrongFrom(const std::string& address, Clock::time_point now, PairingCheck* result);
    std::string admittedNote() const;

    mutable std::mutex mutex;
    bool on = false;
    std::string liveCode;
    std::string liveSecret;
    // Counts changes of code or secret: what a controller was admitted under.
    std::uint64_t generation = 0;
    GuessLimiter limiter;
    GuessBudget budget;
    GuessingFigures figures;
    std::unordered_map<Connection*, std::string> admitted;
};

}  // namespace rc::server
