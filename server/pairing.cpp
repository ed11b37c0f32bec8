/*
 * Turns random bytes into pairing codes and secrets, reads a client's claim from a query string,
 * and decides whether its address may connect. Pairing::check runs a claim past the limiter for
 * its address and the budget shared by the server, then returns a verdict and, if it admits, a
 * note of the generation it admitted under. The caller hands that note to opened, which registers
 * the connection until closed, so that a later set can close those admitted under another code.
 * Pairing's one mutex covers the code, the limiter, the budget, the figures and the map; the
 * helpers it calls take no lock themselves.
 */
#include "server/pairing.hpp"

#include "server/hex_digit.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

namespace rc::server {

namespace {

// Returns an empty string when too few bytes are usable, so the caller should pass more bytes than
// characters wanted and test the result.
std::string drawFromBytes(std::span<const std::uint8_t> bytes, std::size_t length) {
    const std::size_t size = kPairingAlphabet.size();
    // With an alphabet of 30 characters, say, the limit is 240: bytes 240 to 255 are skipped, as
    // they would give the first 16 characters a ninth chance against eight for the rest.
    const std::size_t limit = 256 / size * size;  // bytes at or above it would favour the first characters
    std::string out;
    for (std::uint8_t b : bytes) {
        if (out.size() == length) {
            break;
        }
        if (b < limit) {
            out.push_back(kPairingAlphabet[b % size]);
        }
    }
    return out.size() == length ? out : std::string();
}

bool ofAlphabet(std::string_view text, std::size_t length) {
    const std::string normal = normalizePairingCode(text);
    return normal.size() == length && std::all_of(normal.begin(), normal.end(), [](char c) {
               return kPairingAlphabet.find(c) != std::string_view::npos;
           });
}

}  // namespace

std::string pairingCodeFromBytes(std::span<const std::uint8_t> bytes) {
    return drawFromBytes(bytes, kPairingCodeLength);
}

std::string pairingSecretFromBytes(std::span<const std::uint8_t> bytes) {
    return drawFromBytes(bytes, kPairingSecretLength);
}

// Blanks inside the text stay, and only ASCII letters change case, whatever the locale: " ab1 "
// becomes "AB1". Text of blanks alone becomes empty.
std::string normalizePairingCode(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool isPairingCode(std::string_view text) { return ofAlphabet(text, kPairingCodeLength); }

bool isPairingSecret(std::string_view text) { return ofAlphabet(text, kPairingSecretLength); }

bool codesMatch(std::string_view given, std::string_view expected, std::size_t* examined) {
    // No early exit: the differences are gathered over every position of
    // the expected code, and a length difference joins them at the end.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    std::size_t looked = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Positions past the end of a short guess compare against 0. The surplus of a long one is
        // never read; it fails through the 1 that difference starts with.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        difference |= g ^ static_cast<unsigned char>(expected[i]);
        ++looked;
    }
    if (examined != nullptr) {
        *examined = looked;
    }
    // An empty expected code matches nothing, not even an empty guess.
    return difference == 0 && !expected.empty();
}

namespace {

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape cut short or without two hex digits stays as it stands. The output is not
        // decoded again: "%41+b" gives "A b", and "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

}  // namespace

// The first pair of that name wins, and names are compared undecoded. A name without "=" gives an
// empty string, an absent one nullopt.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

std::optional<std::string> queryCode(std::string_view query) { return queryParameter(query, "code"); }

PairingClaim queryClaim(std::string_view query) {
    return PairingClaim{queryParameter(query, "code"), queryParameter(query, "secret")};
}

// ---- guessing ---------------------------------------------------------------

bool GuessLimiter::waiting(const std::string& address, Clock::time_point now) const {
    const auto it = entries.find(address);
    return it != entries.end() && now < it->second.waitUntil;
}

Clock::duration GuessLimiter::waitLeft(const std::string& address, Clock::time_point now) const {
    const auto it = entries.find(address);
    return it != entries.end() && now < it->second.waitUntil ? it->second.waitUntil - now : Clock::duration{};
}

// Counts a wrong guess and returns true when it completes a streak and so starts a wait. The count
// then restarts at 0, so after the wait the address has its full number of tries again.
bool GuessLimiter::wrong(const std::string& address, Clock::time_point now) {
    auto it = entries.find(address);
    if (it == entries.end()) {
        makeRoom(now);
        it = entries.emplace(address, Entry{}).first;
    }
    Entry& entry = it->second;
    // The gap is measured from the last wrong guess, not from the first of the streak: guesses
    // that keep coming closer together than kPairingWait go on adding up.
    if (entry.wrongs > 0 && now - entry.last >= kPairingWait) {
        entry.wrongs = 0;  // an old streak is forgotten
    }
    entry.last = now;
    if (++entry.wrongs >= kPairingTries) {
        entry.wrongs = 0;
        entry.waitUntil = now + kPairingWait;
        return true;
    }
    return false;
}

// Drops a running wait along with the streak, which matters for a right secret, since check
// accepts it even during a wait.
void GuessLimiter::right(const std::string& address) { entries.erase(address); }

// Runs before a new address is inserted, which keeps the map within kPairingTrackedAddresses.
void GuessLimiter::makeRoom(Clock::time_point now) {
    if (entries.size() < kPairingTrackedAddresses) {
        return;
    }
    // Entries whose streak and wait are over say nothing any more.
    std::erase_if(entries, [now](const auto& item) {
        return now >= item.second.waitUntil && now - item.second.last >= kPairingWait;
    });
    if (entries.size() < kPairingTrackedAddresses) {
        return;
    }
    // Still full of fresh entries (a flood from many addresses): the one
    // that guessed longest ago goes.
    auto stalest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // The later of the last guess and the end of the wait counts, so an address still waiting
        // tends to outlast one that merely guessed at the same time.
        return std::max(a.second.last, a.second.waitUntil) < std::max(b.second.last, b.second.waitUntil);
    });
    entries.erase(stalest);
}

bool GuessBudget::open(Clock::time_point now) const {
    // Whole at `whole`; each wrong code before it took one kRefill of it.
    return whole - std::max(now, latest) <= kRefill * (kPairingServerTries - 1);
}

Clock::duration GuessBudget::waitLeft(Clock::time_point now) const {
    // Open again once `whole` is no more than that many refills away.
    const Clock::time_point opens = whole - kRefill * (kPairingServerTries - 1);
    const Clock::time_point at = std::max(now, latest);
    return opens > at ? opens - at : Clock::duration{};
}

// Were kPairingServerTries 3, three wrong codes at one instant would put whole three refills
// ahead, past the two that open allows; one refill later it opens again. Taking the maximum with
// latest keeps a time older than one already seen from moving the budget back.
void GuessBudget::spend(Clock::time_point now) {
    latest = std::max(now, latest);
    whole = std::max(whole, latest) + kRefill;
}

std::string pairingReason(PairingVerdict verdict, Clock::duration wait) {
    switch (verdict) {
        case PairingVerdict::missing:
            return "pairing code required";
        case PairingVerdict::wrong:
            return "wrong pairing code";
        case PairingVerdict::wait: {
            // Rounded up and at least 1, so the peer is not told to return too early: 1.2 seconds
            // reads as 2, and a zero wait as 1.
            const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
            return std::string(kPairingWaitReasonPrefix) + std::to_string(seconds) +
                   std::string(kPairingWaitReasonUnit);
        }
        case PairingVerdict::accepted:
            break;
    }
    return {};
}

// The inverse of pairingReason for a wait. The whole middle must be digits that fit an unsigned; a
// sign, a blank, leftover text or an overflow gives nullopt.
std::optional<unsigned> pairingWaitSeconds(std::string_view reason) {
    if (!reason.starts_with(kPairingWaitReasonPrefix) || !reason.ends_with(kPairingWaitReasonUnit)) {
        return std::nullopt;
    }
    reason.remove_prefix(kPairingWaitReasonPrefix.size());
    reason.remove_suffix(kPairingWaitReasonUnit.size());
    unsigned seconds = 0;
    const auto [end, ec] = std::from_chars(reason.data(), reason.data() + reason.size(), seconds);
    if (ec != std::errc{} || end != reason.data() + reason.size() || reason.empty()) {
        return std::nullopt;
    }
    return seconds;
}

std::uint16_t pairingCloseCode(PairingVerdict verdict) {
    return verdict == PairingVerdict::wait ? kCloseCodeWait : verdict == PairingVerdict::accepted ? 0 : kCloseCodeRefused;
}

// ---- the live pairing -------------------------------------------------------

void Pairing::set(std::optional<std::string> code, std::string secret) {
    std::lock_guard guard(mutex);
    if (!code) {
        on = false;  // off: whoever drives may go on; the code is kept for the next turn on
        return;
    }
    std::string normal = normalizePairingCode(*code);
    std::string normalSecret = normalizePairingCode(secret);
    // Setting the same pair again keeps the generation, so connections admitted under it stay,
    // even across a turn off and on.
    if (normal != liveCode || normalSecret != liveSecret) {
        liveCode = std::move(normal);
        liveSecret = std::move(normalSecret);
        ++generation;
    }
    on = true;
    const std::string note = admittedNote();
    for (const auto& [connection, with] : admitted) {
        // Those let in while pairing was off carry an empty note, which equals no generation, so
        // they are closed here too.
        if (with != note) {
            // The mutex is held here, and closed would take it and erase from the map being
            // walked. A WebSocketSession's closeWith merely posts the close, so it does not come
            // back into this loop.
            connection->closeWith(kCloseCodeRefused, kPairingReplacedReason);
        }
    }
}

std::optional<std::string> Pairing::code() const {
    std::lock_guard guard(mutex);
    return on ? std::optional<std::string>(liveCode) : std::nullopt;
}

std::string Pairing::admittedNote() const { return std::to_string(generation); }

PairingVerdict Pairing::wrongFrom(const std::string& address, Clock::time_point now, PairingCheck* result) {
    // The guess has to be counted first, so wrong stands on the left. The second test is for a
    // wrong secret sent during a wait: it may not complete a new streak, yet the address still has
    // to wait.
    const bool waits = limiter.wrong(address, now) || limiter.waiting(address, now);
    if (waits && result != nullptr) {
        result->wait = limiter.waitLeft(address, now);
    }
    return waits ? PairingVerdict::wait : PairingVerdict::wrong;
}

PairingVerdict Pairing::check(const std::string& address, const PairingClaim& claim, Clock::time_point now,
                              PairingCheck* result) {
    std::lock_guard guard(mutex);
    const auto admit = [&](std::string note) {
        if (result != nullptr) {
            result->admittedWith = std::move(note);
        }
        return PairingVerdict::accepted;
    };
    if (!on) {
        return admit({});
    }
    if (claim.secret && !claim.secret->empty()) {
        // Neither the address's wait nor the server's budget holds a secret
        // up: finding it takes 2^128 tries at any rate. A wrong one is a
        // guess like a wrong code, for its address only, so that no flood of
        // them locks the typed code out.
        if (!codesMatch(normalizePairingCode(*claim.secret), liveSecret)) {
            return wrongFrom(address, now, result);
        }
        limiter.right(address);
        return admit(admittedNote());
    }
    // A typed code sent during a wait is neither compared nor counted, so it does not lengthen the
    // wait or use up the budget.
    if (limiter.waiting(address, now)) {
        if (result != nullptr) {
            result->wait = limiter.waitLeft(address, now);
        }
        return PairingVerdict::wait;
    }
    if (!claim.code || claim.code->empty()) {
        return PairingVerdict::missing;  // a page that never had a code: no guess
    }
    if (!budget.open(now)) {
        // Not looked at: a right code let through here would make the
        // budget no bound at all.
        if (figures.bursts == 0 || now - figures.lastRefused >= kPairingWait) {
            ++figures.bursts;
        }
        ++figures.refused;
        figures.lastRefused = now;
        if (result != nullptr) {
            result->wait = budget.waitLeft(now);
        }
        return PairingVerdict::wait;
    }
    if (!codesMatch(normalizePairingCode(*claim.code), liveCode)) {
        // Only a wrong code costs budget; a right one leaves it as it was. The mutex held since
        // the open test keeps other guesses from slipping in between.
        budget.spend(now);
        ++figures.wrong;
        return wrongFrom(address, now, result);
    }
    limiter.right(address);
    return admit(admittedNote());
}

bool Pairing::opened(Connection* connection, const std::string& admittedWith) {
    std::lock_guard guard(mutex);
    // The code may have changed since check gave out the note. As set holds the same mutex, either
    // it finds the connection in the map or the stale note is refused here. While pairing is off,
    // any note will do.
    if (on && admittedWith != admittedNote()) {
        return false;
    }
    admitted[connection] = admittedWith;
    return true;
}

// Has to run before the connection is destroyed, because set calls through the raw pointers kept
// in the map. Erasing one that was never registered does nothing.
void Pairing::closed(Connection* connection) {
    std::lock_guard guard(mutex);
    admitted.erase(connection);
}

std::size_t Pairing::trackedAddresses() const {
    std::lock_guard guard(mutex);
    return limiter.tracked();
}

GuessingFigures Pairing::guessing() const {
    std::lock_guard guard(mutex);
    return figures;
}

}  // namespace rc::server
