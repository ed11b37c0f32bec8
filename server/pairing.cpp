#include "server/pairing.hpp"

#include <algorithm>
#include <vector>

namespace rc::server {

std::string pairingCodeFromBytes(std::span<const std::uint8_t> bytes) {
    const std::size_t size = kPairingAlphabet.size();
    const std::size_t limit = 256 / size * size;  // bytes at or above it would favour the first characters
    std::string code;
    for (std::uint8_t b : bytes) {
        if (code.size() == kPairingCodeLength) {
            break;
        }
        if (b < limit) {
            code.push_back(kPairingAlphabet[b % size]);
        }
    }
    return code.size() == kPairingCodeLength ? code : std::string();
}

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

bool isPairingCode(std::string_view text) {
    const std::string code = normalizePairingCode(text);
    return code.size() == kPairingCodeLength &&
           std::all_of(code.begin(), code.end(), [](char c) { return kPairingAlphabet.find(c) != std::string_view::npos; });
}

bool codesMatch(std::string_view given, std::string_view expected, std::size_t* examined) {
    // No early exit: the differences are gathered over every position of
    // the expected code, and a length difference joins them at the end.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    std::size_t looked = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        difference |= g ^ static_cast<unsigned char>(expected[i]);
        ++looked;
    }
    if (examined != nullptr) {
        *examined = looked;
    }
    return difference == 0 && !expected.empty();
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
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

std::optional<std::string> queryCode(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == "code") {
            return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// ---- guessing ---------------------------------------------------------------

bool GuessLimiter::waiting(const std::string& address, Clock::time_point now) const {
    const auto it = entries.find(address);
    return it != entries.end() && now < it->second.waitUntil;
}

bool GuessLimiter::wrong(const std::string& address, Clock::time_point now) {
    auto it = entries.find(address);
    if (it == entries.end()) {
        makeRoom(now);
        it = entries.emplace(address, Entry{}).first;
    }
    Entry& entry = it->second;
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

void GuessLimiter::right(const std::string& address) { entries.erase(address); }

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
        return std::max(a.second.last, a.second.waitUntil) < std::max(b.second.last, b.second.waitUntil);
    });
    entries.erase(stalest);
}

bool GuessBudget::open(Clock::time_point now) const {
    // Whole at `whole`; each wrong code before it took one kRefill of it.
    return whole - std::max(now, latest) <= kRefill * (kPairingServerTries - 1);
}

void GuessBudget::spend(Clock::time_point now) {
    latest = std::max(now, latest);
    whole = std::max(whole, latest) + kRefill;
}

std::string_view pairingReason(PairingVerdict verdict) {
    switch (verdict) {
        case PairingVerdict::missing:
            return "pairing code required";
        case PairingVerdict::wrong:
            return "wrong pairing code";
        case PairingVerdict::wait:
            return "too many wrong codes: wait 10 s";
        case PairingVerdict::accepted:
            break;
    }
    return {};
}

std::uint16_t pairingCloseCode(PairingVerdict verdict) {
    return verdict == PairingVerdict::wait ? kCloseCodeWait : verdict == PairingVerdict::accepted ? 0 : kCloseCodeRefused;
}

// ---- the live pairing -------------------------------------------------------

void Pairing::set(std::optional<std::string> code) {
    std::lock_guard guard(mutex);
    if (code) {
        *code = normalizePairingCode(*code);
    }
    current = std::move(code);
    if (!current) {
        return;  // off: whoever drives may go on
    }
    for (const auto& [connection, with] : admitted) {
        if (with != *current) {
            connection->closeWith(kCloseCodeRefused, kPairingReplacedReason);
        }
    }
}

std::optional<std::string> Pairing::code() const {
    std::lock_guard guard(mutex);
    return current;
}

PairingVerdict Pairing::check(const std::string& address, const std::optional<std::string>& given, Clock::time_point now,
                              std::string* admittedWith) {
    std::lock_guard guard(mutex);
    if (!current) {
        if (admittedWith != nullptr) {
            admittedWith->clear();
        }
        return PairingVerdict::accepted;
    }
    if (limiter.waiting(address, now)) {
        return PairingVerdict::wait;
    }
    if (!given || given->empty()) {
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
        return PairingVerdict::wait;
    }
    if (!codesMatch(normalizePairingCode(*given), *current)) {
        budget.spend(now);
        ++figures.wrong;
        return limiter.wrong(address, now) ? PairingVerdict::wait : PairingVerdict::wrong;
    }
    limiter.right(address);
    if (admittedWith != nullptr) {
        *admittedWith = *current;
    }
    return PairingVerdict::accepted;
}

bool Pairing::opened(Connection* connection, const std::string& admittedWith) {
    std::lock_guard guard(mutex);
    if (current && admittedWith != *current) {
        return false;
    }
    admitted[connection] = admittedWith;
    return true;
}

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
