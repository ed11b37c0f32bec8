#pragma once
// Pairing: only a phone that knows the code shown on the computer may drive.
// The code's form, its comparison, the wait that slows guessing, and the
// live code with the controllers admitted under it. Socket-free; the server
// layer asks it at the controller's upgrade, with explicit times.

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

// A code from random bytes: each byte below the largest multiple of the
// alphabet's size picks one character (the rest are skipped, so every
// character is equally likely). Empty when the bytes run out first.
std::string pairingCodeFromBytes(std::span<const std::uint8_t> bytes);

// The code as typed: blanks around it dropped, lower case raised (the
// alphabet has capitals only).
std::string normalizePairingCode(std::string_view text);

// True for kPairingCodeLength characters of the alphabet, after normalizing.
bool isPairingCode(std::string_view text);

// Whether `given` equals `expected`, in a time that depends on the length of
// `expected` only: every position is looked at whatever differs. `examined`
// (when given) receives the number of positions looked at.
bool codesMatch(std::string_view given, std::string_view expected, std::size_t* examined = nullptr);

// The value of the `code` parameter in a query string ("a=1&code=K7M2QP"),
// percent-decoded; nothing when absent.
std::optional<std::string> queryCode(std::string_view query);

// What an upgrade with a code gets.
enum class PairingVerdict {
    accepted,
    missing,  // no code sent
    wrong,    // a code that is not the current one
    wait,     // this address, or the whole server, guessed too often: refused whatever it sent
};

// The per-address count of wrong codes and the wait it leads to, bounded in
// memory. Explicit times; not thread-safe (Pairing locks around it).
class GuessLimiter {
public:
    // Whether `address` must still wait at `now`.
    bool waiting(const std::string& address, Clock::time_point now) const;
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

// A short reason for each refusal, sent with the close code.
std::string_view pairingReason(PairingVerdict verdict);
std::uint16_t pairingCloseCode(PairingVerdict verdict);

// The live pairing of one server: off, or on with a code. Any thread: the
// front end sets it, the server's worker asks it. Controllers admitted under
// a code are remembered, so that a new code drops them.
class Pairing {
public:
    // nullopt: off (anyone may drive). A code: on; controllers admitted under
    // any other code, or without one, are dropped (Connection::closeWith,
    // called with the lock held).
    void set(std::optional<std::string> code);
    std::optional<std::string> code() const;

    // The check at the upgrade: `given` is the code the request carried,
    // `address` the peer's. An address that must wait waits; a missing code
    // is refused as missing; with the server's budget spent, any code waits
    // unseen; only then is it compared. On acceptance `admittedWith`
    // receives the code it was admitted under (empty when pairing is off).
    PairingVerdict check(const std::string& address, const std::optional<std::string>& given, Clock::time_point now,
                         std::string* admittedWith = nullptr);

    // A connection admitted under `code` opened; false when the code has
    // changed since the check (the caller refuses it).
    bool opened(Connection* connection, const std::string& admittedWith);
    void closed(Connection* connection);

    std::size_t trackedAddresses() const;
    GuessingFigures guessing() const;

private:
    mutable std::mutex mutex;
    std::optional<std::string> current;
    GuessLimiter limiter;
    GuessBudget budget;
    GuessingFigures figures;
    std::unordered_map<Connection*, std::string> admitted;
};

}  // namespace rc::server
