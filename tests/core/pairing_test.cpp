// Pairing with explicit times: the code's form, its comparison, the wait
// that slows guessing and its end, bounded memory, and the drop of
// controllers when the code changes.

#include "server/pairing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace rc::server;
using namespace std::chrono_literals;

namespace {

const Clock::time_point t0{std::chrono::hours(1)};

// A controller that records how it was closed.
struct ClosingConnection final : Connection {
    void sendText(SharedText) override {}
    void closeWith(std::uint16_t code, std::string_view reason) override {
        closes.emplace_back(code, std::string(reason));
    }
    std::vector<std::pair<std::uint16_t, std::string>> closes;
};

}  // namespace

TEST(PairingCode, AlphabetHasNoLookAlikes) {
    for (char c : std::string_view("0O1IL")) {
        EXPECT_EQ(kPairingAlphabet.find(c), std::string_view::npos) << c;
    }
    EXPECT_EQ(std::set<char>(kPairingAlphabet.begin(), kPairingAlphabet.end()).size(), kPairingAlphabet.size());
}

TEST(PairingCode, MadeEvenlyFromRandomBytes) {
    // Each byte below 248 (8 x 31) picks byte % 31; the rest are skipped.
    const std::vector<std::uint8_t> bytes{0, 248, 255, 30, 31, 62, 247, 9};
    EXPECT_EQ(pairingCodeFromBytes(bytes), "2Z22ZB");
    EXPECT_EQ(pairingCodeFromBytes(std::vector<std::uint8_t>{1, 2, 3, 250, 251}), "");  // ran out
    // Every byte value the draw keeps lands on each character equally often.
    std::vector<int> counts(kPairingAlphabet.size());
    for (int b = 0; b < 256; ++b) {
        const std::vector<std::uint8_t> six(6, static_cast<std::uint8_t>(b));
        const std::string code = pairingCodeFromBytes(six);
        if (!code.empty()) {
            ++counts[kPairingAlphabet.find(code[0])];
        }
    }
    for (int n : counts) {
        EXPECT_EQ(n, 8);
    }
}

TEST(PairingCode, FormAndQuery) {
    EXPECT_TRUE(isPairingCode("K7M2QP"));
    EXPECT_TRUE(isPairingCode(" k7m2qp\n"));
    EXPECT_FALSE(isPairingCode("K7M2Q0"));
    EXPECT_FALSE(isPairingCode("K7M2Q"));
    EXPECT_FALSE(isPairingCode("K7M2QPA"));
    EXPECT_FALSE(isPairingCode("K7 M2Q"));
    EXPECT_EQ(queryCode("code=K7M2QP"), "K7M2QP");
    EXPECT_EQ(queryCode("a=1&code=K7%4D2QP&b"), "K7M2QP");
    EXPECT_EQ(queryCode("code="), "");
    EXPECT_EQ(queryCode("code"), "");
    EXPECT_EQ(queryCode("codes=K7M2QP&xcode=1"), std::nullopt);
    EXPECT_EQ(queryCode(""), std::nullopt);
}

TEST(PairingCode, ComparisonLooksAtEveryPosition) {
    struct Case {
        std::string given, expected;
        bool match;
    };
    const Case cases[] = {
        {"K7M2QP", "K7M2QP", true}, {"X7M2QP", "K7M2QP", false}, {"K7M2QX", "K7M2QP", false},
        {"K7M2Q", "K7M2QP", false}, {"K7M2QPP", "K7M2QP", false}, {"", "K7M2QP", false},
        {"", "", false},  // no code is never a match
    };
    for (const Case& c : cases) {
        std::size_t examined = 0;
        EXPECT_EQ(codesMatch(c.given, c.expected, &examined), c.match) << c.given;
        // A difference at the first position costs as much as none at all.
        EXPECT_EQ(examined, c.expected.size()) << c.given;
    }
}

TEST(Pairing, TableOfCodes) {
    Pairing pairing;
    pairing.set("K7M2QP");
    struct Case {
        const char* name;
        std::optional<std::string> given;
        PairingVerdict verdict;
    };
    const Case cases[] = {
        {"missing", std::nullopt, PairingVerdict::missing},
        {"empty", std::string(), PairingVerdict::missing},
        {"wrong", std::string("K7M2QQ"), PairingVerdict::wrong},
        {"wrong case is folded", std::string("k7m2qp"), PairingVerdict::accepted},
        {"right", std::string("K7M2QP"), PairingVerdict::accepted},
    };
    std::set<std::string> notes;
    for (const Case& c : cases) {
        PairingCheck checked;
        checked.admittedWith = "unset";
        // Each from an address of its own: no case waits for another.
        EXPECT_EQ(pairing.check(std::string("10.0.0.") + c.name, c.given, t0, &checked), c.verdict) << c.name;
        if (c.verdict == PairingVerdict::accepted) {
            notes.insert(checked.admittedWith);
            EXPECT_EQ(checked.admittedWith.find("K7M2QP"), std::string::npos) << "the note holds no code";
        }
    }
    EXPECT_EQ(notes.size(), 1u);  // one pairing, one note
    // The old code after a new one.
    pairing.set("ABCDEF");
    EXPECT_EQ(pairing.check("10.0.0.9", std::string("K7M2QP"), t0), PairingVerdict::wrong);
    EXPECT_EQ(pairing.check("10.0.0.9", std::string("ABCDEF"), t0), PairingVerdict::accepted);
    // Off: everyone, with or without a code.
    pairing.set(std::nullopt);
    PairingCheck off;
    off.admittedWith = "unset";
    EXPECT_EQ(pairing.check("10.0.0.10", std::nullopt, t0, &off), PairingVerdict::accepted);
    EXPECT_EQ(off.admittedWith, "");
    EXPECT_EQ(pairing.check("10.0.0.10", std::string("WRONG1"), t0), PairingVerdict::accepted);
    EXPECT_EQ(pairingCloseCode(PairingVerdict::wrong), 4401);
    EXPECT_EQ(pairingCloseCode(PairingVerdict::missing), 4401);
    EXPECT_EQ(pairingCloseCode(PairingVerdict::wait), 4429);
    EXPECT_EQ(pairingCloseCode(PairingVerdict::accepted), 0);
}

TEST(Pairing, FiveWrongCodesMakeTheAddressWaitTenSeconds) {
    Pairing pairing;
    pairing.set("K7M2QP");
    const std::string guesser = "192.168.0.66";
    for (unsigned i = 1; i < kPairingTries; ++i) {
        EXPECT_EQ(pairing.check(guesser, std::string("AAAAAA"), t0 + i * 100ms), PairingVerdict::wrong) << i;
    }
    EXPECT_EQ(pairing.check(guesser, std::string("AAAAAA"), t0 + 500ms), PairingVerdict::wait);
    // Even the right code waits, and missing ones too.
    EXPECT_EQ(pairing.check(guesser, std::string("K7M2QP"), t0 + 600ms), PairingVerdict::wait);
    EXPECT_EQ(pairing.check(guesser, std::nullopt, t0 + 10499ms), PairingVerdict::wait);
    // Another address is not held up.
    EXPECT_EQ(pairing.check("192.168.0.10", std::string("K7M2QP"), t0 + 600ms), PairingVerdict::accepted);
    // The wait ends 10 s after the fifth wrong code.
    EXPECT_EQ(pairing.check(guesser, std::string("K7M2QP"), t0 + 500ms + kPairingWait), PairingVerdict::accepted);
}

TEST(Pairing, TheNextStreakStartsAfreshAfterTheWait) {
    Pairing pairing;
    pairing.set("K7M2QP");
    const std::string guesser = "192.168.0.66";
    Clock::time_point now = t0;
    for (unsigned i = 0; i < kPairingTries; ++i) {
        pairing.check(guesser, std::string("AAAAAA"), now);
    }
    now += kPairingWait;
    // Four wrong after the wait are still tries; the fifth waits again.
    for (unsigned i = 1; i < kPairingTries; ++i) {
        EXPECT_EQ(pairing.check(guesser, std::string("BBBBBB"), now), PairingVerdict::wrong) << i;
    }
    EXPECT_EQ(pairing.check(guesser, std::string("BBBBBB"), now), PairingVerdict::wait);
    // Wrong codes spaced further apart than the wait never add up.
    const std::string slow = "192.168.0.67";
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pairing.check(slow, std::string("CCCCCC"), t0 + i * kPairingWait), PairingVerdict::wrong) << i;
    }
}

TEST(Pairing, GuessersAreRememberedInBoundedMemory) {
    Pairing pairing;
    pairing.set("K7M2QP");
    // A flood of addresses, each guessing once, for a long while.
    for (std::size_t i = 0; i < 3 * kPairingTrackedAddresses; ++i) {
        pairing.check("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), std::string("AAAAAA"),
                      t0 + std::chrono::milliseconds(i));
        ASSERT_LE(pairing.trackedAddresses(), kPairingTrackedAddresses);
    }
    // The same flood on the limiter alone (the server's budget above keeps
    // most of those addresses from being counted at all) fills the table.
    GuessLimiter limiter;
    for (std::size_t i = 0; i < 3 * kPairingTrackedAddresses; ++i) {
        limiter.wrong("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                      t0 + std::chrono::milliseconds(i));
        ASSERT_LE(limiter.tracked(), kPairingTrackedAddresses);
    }
    EXPECT_EQ(limiter.tracked(), kPairingTrackedAddresses);
    // A right code forgets the address.
    Pairing small;
    small.set("K7M2QP");
    small.check("10.2.0.1", std::string("AAAAAA"), t0);
    EXPECT_EQ(small.trackedAddresses(), 1u);
    small.check("10.2.0.1", std::string("K7M2QP"), t0);
    EXPECT_EQ(small.trackedAddresses(), 0u);
}

TEST(Pairing, ANewCodeDropsControllersThatUsedTheOldOne) {
    Pairing pairing;
    pairing.set("K7M2QP");
    ClosingConnection a, b, unpaired;
    PairingCheck checked;
    ASSERT_EQ(pairing.check("10.0.0.1", std::string("K7M2QP"), t0, &checked), PairingVerdict::accepted);
    const std::string with = checked.admittedWith;
    EXPECT_TRUE(pairing.opened(&a, with));
    EXPECT_TRUE(pairing.opened(&b, with));
    pairing.closed(&b);
    // The same code again drops no one.
    pairing.set("K7M2QP");
    EXPECT_TRUE(a.closes.empty());
    pairing.set("ABCDEF");
    ASSERT_EQ(a.closes.size(), 1u);
    EXPECT_EQ(a.closes[0].first, kCloseCodeRefused);
    EXPECT_TRUE(b.closes.empty());  // gone before the change
    // Admitted under the old code, opened after the change: refused.
    EXPECT_FALSE(pairing.opened(&b, with));
    // Admitted while off, then pairing turned on: dropped.
    pairing.set(std::nullopt);
    EXPECT_TRUE(pairing.opened(&unpaired, ""));
    pairing.set("ABCDEF");
    EXPECT_EQ(unpaired.closes.size(), 1u);
}

namespace {

std::string floodAddress(std::size_t i) { return "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

}  // namespace

// A full table makes room only from addresses that say nothing any more: a
// flood of one-guess addresses never wipes a guesser's streak or wait, and
// stale addresses do go.
TEST(GuessLimiterTable, AFullTableKeepsFreshStreaks) {
    struct Case {
        const char* name;
        Clock::duration floodAge;  // how long before the guesser's streak the flood came
        bool guesserWaits;         // the guesser's fifth wrong code starts a wait
        std::size_t trackedAfter;
    };
    const Case cases[] = {
        // Every address fresh: the stalest flood address goes for the new one.
        {"fresh flood", 0s, true, kPairingTrackedAddresses},
        // Flood older than the wait: all of it goes at once.
        {"stale flood", kPairingWait + 1s, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuessLimiter limiter;
        const Clock::time_point streak = t0 + c.floodAge + 1s;
        for (std::size_t i = 0; i + 1 < kPairingTrackedAddresses; ++i) {
            ASSERT_FALSE(limiter.wrong(floodAddress(i), t0 + std::chrono::microseconds(i)));
        }
        const std::string guesser = "192.168.0.66";
        for (unsigned i = 1; i < kPairingTries; ++i) {
            ASSERT_FALSE(limiter.wrong(guesser, streak + i * 10ms)) << i;
        }
        ASSERT_EQ(limiter.tracked(), kPairingTrackedAddresses);
        EXPECT_FALSE(limiter.wrong("10.4.0.1", streak + 100ms));  // one more address: the table makes room
        EXPECT_EQ(limiter.wrong(guesser, streak + 200ms), c.guesserWaits);
        EXPECT_TRUE(limiter.waiting(guesser, streak + 300ms));
        EXPECT_EQ(limiter.tracked(), c.trackedAfter);
    }
    // A waiting address outlives a full table of newer one-guess addresses.
    GuessLimiter limiter;
    for (unsigned i = 0; i < kPairingTries; ++i) {
        limiter.wrong("192.168.0.66", t0);
    }
    for (std::size_t i = 0; i < 2 * kPairingTrackedAddresses; ++i) {
        limiter.wrong(floodAddress(i), t0 + 1s + std::chrono::microseconds(i));
    }
    EXPECT_TRUE(limiter.waiting("192.168.0.66", t0 + 2s));
}

// The whole server's budget against 1,024 addresses that guess as fast as
// they are let, with explicit time: over any stretch the codes looked at
// never exceed the budget's start plus its refill, and the flood gets no
// further than that.
TEST(GuessBudget, AFloodFromManyAddressesGoesNoFasterThanTheBound) {
    Pairing pairing;
    pairing.set("K7M2QP");
    constexpr std::size_t kAddresses = 1024;
    constexpr auto kStep = 1ms;  // one try somewhere each millisecond: 1,000 a second
    constexpr auto kFlood = 120s;
    std::uint64_t tries = 0;
    for (Clock::duration at{}; at < kFlood; at += kStep) {
        ++tries;
        // A different wrong code each time, as a guesser would try them.
        std::string code = "AAAAAA";
        code[5] = kPairingAlphabet[tries % kPairingAlphabet.size()];
        code[4] = kPairingAlphabet[tries / kPairingAlphabet.size() % kPairingAlphabet.size()];
        pairing.check(floodAddress(tries % kAddresses), code, t0 + at);
        const std::uint64_t bound = kPairingServerTries + static_cast<std::uint64_t>(at / GuessBudget::kRefill);
        ASSERT_LE(pairing.guessing().wrong, bound) << "after " << at / 1ms << " ms";
    }
    const GuessingFigures figures = pairing.guessing();
    // The bound is what the flood got, not more and not much less: two
    // phones' worth, against ~512 a second from the addresses alone.
    EXPECT_GE(figures.wrong, static_cast<std::uint64_t>(kFlood / GuessBudget::kRefill));
    EXPECT_GT(figures.refused, tries * 9 / 10);
    EXPECT_EQ(figures.bursts, 1u);  // one unbroken burst
    // Refused by the budget, the right code waits as well: it is not looked
    // at. The flood took the budget's last code at 119 s; one refill later
    // there is room again.
    EXPECT_EQ(pairing.check("10.9.9.9", std::string("K7M2QP"), t0 + kFlood - 1ms), PairingVerdict::wait);
    EXPECT_EQ(pairing.check("10.9.9.9", std::string("K7M2QP"), t0 + kFlood), PairingVerdict::accepted);
}

// Two people mistyping at once, each as often as the per-address wait lets
// them, never meet the server's budget: each waits exactly as one alone.
TEST(GuessBudget, TwoPhonesMistypingNeverWaitLongerThanOneAlone) {
    Pairing both;
    both.set("K7M2QP");
    Pairing alone;
    alone.set("K7M2QP");
    for (Clock::duration at{}; at < 60s; at += 50ms) {
        const PairingVerdict lone = alone.check("192.168.0.10", std::string("AAAAAA"), t0 + at);
        EXPECT_EQ(both.check("192.168.0.10", std::string("AAAAAA"), t0 + at), lone) << at / 1ms;
        EXPECT_EQ(both.check("192.168.0.11", std::string("BBBBBB"), t0 + at), lone) << at / 1ms;
    }
    EXPECT_EQ(both.guessing().refused, 0u);
    EXPECT_EQ(both.guessing().bursts, 0u);
    EXPECT_EQ(both.guessing().wrong, 2 * alone.guessing().wrong);
}

// A burst lasts while refusals follow each other within the wait; a quiet
// wait later, the next refusal starts another.
TEST(GuessBudget, BurstsAreCountedOncePerBurst) {
    Pairing pairing;
    pairing.set("K7M2QP");
    std::size_t next = 0;
    const auto flood = [&](Clock::time_point from, Clock::duration length) {
        for (Clock::duration at{}; at < length; at += 20ms) {
            pairing.check(floodAddress(next++ % 1024), std::string("AAAAAA"), from + at);
        }
    };
    flood(t0, 5s);
    EXPECT_EQ(pairing.guessing().bursts, 1u);
    const Clock::time_point last = pairing.guessing().lastRefused;
    EXPECT_GT(last, t0 + 4s);
    flood(last + kPairingWait - 1s, 3s);  // within the wait: the same burst
    EXPECT_EQ(pairing.guessing().bursts, 1u);
    flood(pairing.guessing().lastRefused + kPairingWait, 3s);
    EXPECT_EQ(pairing.guessing().bursts, 2u);
    // A missing code is no guess: it neither spends the budget nor is refused by it.
    Pairing quiet;
    quiet.set("K7M2QP");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(quiet.check(floodAddress(static_cast<std::size_t>(i)), std::nullopt, t0), PairingVerdict::missing);
    }
    EXPECT_EQ(quiet.guessing().refused, 0u);
    EXPECT_EQ(quiet.check("10.9.9.9", std::string("K7M2QP"), t0), PairingVerdict::accepted);
}

// ---- the secret the QR code carries ----------------------------------------

namespace {

const std::string kSecret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
const std::string kOtherSecret = "ZYXWVUTSRQPNMKJHGFEDCBA987";

}  // namespace

TEST(PairingSecret, FormAndEvenDraw) {
    // At least 128 bits: 26 characters of 31.
    EXPECT_GE(static_cast<double>(kPairingSecretLength) * std::log2(static_cast<double>(kPairingAlphabet.size())), 128.0);
    EXPECT_TRUE(isPairingSecret(kSecret));
    EXPECT_TRUE(isPairingSecret(" abcdefghjkmnpqrstuvwxyz234\n"));
    EXPECT_FALSE(isPairingSecret(kSecret.substr(1)));
    EXPECT_FALSE(isPairingSecret(kSecret + "A"));
    EXPECT_FALSE(isPairingSecret("ABCDEFGHJKMNPQRSTUVWXYZ230"));  // a look-alike
    EXPECT_FALSE(isPairingSecret("K7M2QP"));
    EXPECT_FALSE(isPairingCode(kSecret));
    // The code's even draw, for more characters: 248 and above are skipped,
    // the rest pick byte % 31.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < kPairingSecretLength; ++i) {
        if (i % 2 == 0) {
            bytes.push_back(250);
        }
        bytes.push_back(static_cast<std::uint8_t>(i + 31));
    }
    EXPECT_EQ(pairingSecretFromBytes(bytes), kPairingAlphabet.substr(0, kPairingSecretLength));
    EXPECT_EQ(pairingSecretFromBytes(std::vector<std::uint8_t>(25, 7)), "");  // ran out
    EXPECT_EQ(queryClaim("secret=" + kSecret).secret, kSecret);
    EXPECT_EQ(queryClaim("secret=" + kSecret).code, std::nullopt);
    EXPECT_EQ(queryClaim("code=K7M2QP&secret=A%42").secret, "AB");
    EXPECT_EQ(queryClaim("code=K7M2QP&secret=A%42").code, "K7M2QP");
}

// The secret goes through the code's comparison, which looks at every
// position of the live secret whatever differs and wherever.
TEST(PairingSecret, ComparedInConstantTime) {
    std::vector<std::string> given{kSecret, "", "A", kSecret.substr(0, 25), kSecret + "A", kOtherSecret};
    for (std::size_t i = 0; i < kSecret.size(); ++i) {
        std::string one = kSecret;
        one[i] = one[i] == 'Z' ? 'Y' : 'Z';  // one difference, at each position in turn
        given.push_back(one);
    }
    for (const std::string& g : given) {
        std::size_t examined = 0;
        EXPECT_EQ(codesMatch(g, kSecret, &examined), g == kSecret) << g;
        EXPECT_EQ(examined, kPairingSecretLength) << g;
    }
}

TEST(PairingSecret, TableOfClaims) {
    struct Case {
        const char* name;
        PairingClaim claim;
        PairingVerdict verdict;
    };
    const Case cases[] = {
        {"right secret", {std::nullopt, kSecret}, PairingVerdict::accepted},
        {"right secret, lower case", {std::nullopt, "abcdefghjkmnpqrstuvwxyz234"}, PairingVerdict::accepted},
        {"right secret, wrong code", {std::string("AAAAAA"), kSecret}, PairingVerdict::accepted},
        {"wrong secret", {std::nullopt, kOtherSecret}, PairingVerdict::wrong},
        // A secret is judged alone: the right code beside a wrong one helps nothing.
        {"wrong secret, right code", {std::string("K7M2QP"), kOtherSecret}, PairingVerdict::wrong},
        {"the code as secret", {std::nullopt, std::string("K7M2QP")}, PairingVerdict::wrong},
        {"empty secret, right code", {std::string("K7M2QP"), std::string()}, PairingVerdict::accepted},
        {"empty secret alone", {std::nullopt, std::string()}, PairingVerdict::missing},
    };
    Pairing pairing;
    pairing.set("K7M2QP", kSecret);
    for (const Case& c : cases) {
        EXPECT_EQ(pairing.check(std::string("10.0.0.") + c.name, c.claim, t0), c.verdict) << c.name;
    }
    // A pairing without a secret lets no secret in.
    Pairing codeOnly;
    codeOnly.set("K7M2QP");
    EXPECT_EQ(codeOnly.check("10.0.1.1", PairingClaim{std::nullopt, std::string()}, t0), PairingVerdict::missing);
    EXPECT_EQ(codeOnly.check("10.0.1.2", PairingClaim{std::nullopt, kSecret}, t0), PairingVerdict::wrong);
}

// A wrong secret is a wrong guess for its address, as a wrong code is: the
// fifth starts that address's wait, for its typed codes too. It takes
// nothing from the whole server's budget, so wrong secrets lock no one else
// out.
TEST(PairingSecret, AWrongSecretIsCountedForItsAddress) {
    Pairing pairing;
    pairing.set("K7M2QP", kSecret);
    const std::string guesser = "192.168.0.66";
    for (unsigned i = 1; i < kPairingTries; ++i) {
        EXPECT_EQ(pairing.check(guesser, PairingClaim{std::nullopt, kOtherSecret}, t0 + i * 100ms),
                  PairingVerdict::wrong)
            << i;
    }
    PairingCheck checked;
    EXPECT_EQ(pairing.check(guesser, PairingClaim{std::nullopt, kOtherSecret}, t0 + 500ms, &checked),
              PairingVerdict::wait);
    EXPECT_EQ(checked.wait, kPairingWait);
    EXPECT_EQ(pairing.check(guesser, std::string("K7M2QP"), t0 + 600ms), PairingVerdict::wait);
    EXPECT_EQ(pairing.trackedAddresses(), 1u);
    // Further wrong secrets from it still wait.
    EXPECT_EQ(pairing.check(guesser, PairingClaim{std::nullopt, kOtherSecret}, t0 + 700ms), PairingVerdict::wait);
    // The server's budget is whole: a flood of wrong secrets from many
    // addresses leaves every typed code its chance.
    for (std::size_t i = 0; i < 100; ++i) {
        pairing.check(floodAddress(i), PairingClaim{std::nullopt, kOtherSecret}, t0 + 800ms);
    }
    EXPECT_EQ(pairing.guessing().wrong, 0u);
    EXPECT_EQ(pairing.guessing().refused, 0u);
    EXPECT_EQ(pairing.check("192.168.0.10", std::string("K7M2QP"), t0 + 900ms), PairingVerdict::accepted);
    // The right secret from the waiting address: let in, and the address starts afresh.
    EXPECT_EQ(pairing.check(guesser, PairingClaim{std::nullopt, kSecret}, t0 + 1s), PairingVerdict::accepted);
    EXPECT_EQ(pairing.check(guesser, std::string("K7M2QP"), t0 + 1100ms), PairingVerdict::accepted);
}

// "Novo código": the old secret is refused and the controllers admitted
// with it are dropped; the new one is let in.
TEST(PairingSecret, ASecretFromBeforeANewCodeIsRefused) {
    Pairing pairing;
    pairing.set("K7M2QP", kSecret);
    ClosingConnection scanned;
    PairingCheck checked;
    ASSERT_EQ(pairing.check("10.0.0.1", PairingClaim{std::nullopt, kSecret}, t0, &checked), PairingVerdict::accepted);
    EXPECT_EQ(checked.admittedWith.find(kSecret), std::string::npos) << "the note holds no secret";
    ASSERT_TRUE(pairing.opened(&scanned, checked.admittedWith));
    pairing.set("K7M2QP", kSecret);  // the same again drops no one
    EXPECT_TRUE(scanned.closes.empty());

    pairing.set("ABCDEF", kOtherSecret);
    ASSERT_EQ(scanned.closes.size(), 1u);
    EXPECT_EQ(scanned.closes[0].first, kCloseCodeRefused);
    EXPECT_EQ(scanned.closes[0].second, kPairingReplacedReason);
    EXPECT_EQ(pairing.check("10.0.0.2", PairingClaim{std::nullopt, kSecret}, t0), PairingVerdict::wrong);
    EXPECT_EQ(pairing.check("10.0.0.3", PairingClaim{std::nullopt, kOtherSecret}, t0), PairingVerdict::accepted);
    // Admitted under the old pair and opened after the change: refused.
    ClosingConnection late;
    EXPECT_FALSE(pairing.opened(&late, checked.admittedWith));
    // Off and on again with the same pair keeps those admitted under it.
    ClosingConnection kept;
    ASSERT_EQ(pairing.check("10.0.0.4", PairingClaim{std::nullopt, kOtherSecret}, t0, &checked),
              PairingVerdict::accepted);
    ASSERT_TRUE(pairing.opened(&kept, checked.admittedWith));
    pairing.set(std::nullopt);
    pairing.set("ABCDEF", kOtherSecret);
    EXPECT_TRUE(kept.closes.empty());
}

// The flood the server-wide budget is for: wrong codes from many addresses,
// far faster than the budget refills, for two minutes. A phone with the QR
// code's secret is let in at once every time it comes; a typed code waits,
// and is told for how long.
TEST(PairingSecret, AFloodOfWrongCodesNeverHoldsUpTheSecret) {
    Pairing pairing;
    pairing.set("K7M2QP", kSecret);
    std::size_t next = 0;
    unsigned phones = 0;
    unsigned typedWaits = 0;
    for (Clock::duration at{}; at < 120s; at += 5ms) {
        pairing.check(floodAddress(next++ % 512), std::string("AAAAAA"), t0 + at);
        if (at % 250ms == Clock::duration{} && at > 2s) {
            PairingCheck checked;
            ASSERT_EQ(pairing.check("192.168.0.10", PairingClaim{std::nullopt, kSecret}, t0 + at, &checked),
                      PairingVerdict::accepted)
                << at / 1ms;
            ++phones;
            if (pairing.check("192.168.0.11", std::string("K7M2QP"), t0 + at, &checked) == PairingVerdict::wait) {
                ++typedWaits;
                EXPECT_GT(checked.wait, Clock::duration{});
                EXPECT_LE(checked.wait, GuessBudget::kRefill);
            }
        }
    }
    EXPECT_EQ(phones, (120s - 2250ms) / 250ms);  // one each 250 ms from 2.25 s to 119.75 s
    EXPECT_EQ(typedWaits, phones);  // every typed code came while the budget was spent
    EXPECT_GT(pairing.guessing().refused, 20000u);
}

// The wait a refusal names: the address's own, from its fifth wrong code,
// or the server's budget's, until it has room for one code again.
TEST(PairingWait, TheRefusalNamesTheRealWait) {
    Pairing pairing;
    pairing.set("K7M2QP", kSecret);
    const std::string guesser = "192.168.0.66";
    for (unsigned i = 1; i < kPairingTries; ++i) {
        pairing.check(guesser, std::string("AAAAAA"), t0);
    }
    PairingCheck checked;
    ASSERT_EQ(pairing.check(guesser, std::string("AAAAAA"), t0, &checked), PairingVerdict::wait);
    EXPECT_EQ(checked.wait, kPairingWait);
    ASSERT_EQ(pairing.check(guesser, std::string("K7M2QP"), t0 + 2500ms, &checked), PairingVerdict::wait);
    EXPECT_EQ(checked.wait, kPairingWait - 2500ms);
    EXPECT_EQ(pairingReason(PairingVerdict::wait, checked.wait), "too many wrong codes: wait 8 s");

    // The budget, spent by two more addresses, has room again a refill later.
    Pairing spent;
    spent.set("K7M2QP");
    for (unsigned i = 0; i < kPairingServerTries; ++i) {
        spent.check(floodAddress(i), std::string("AAAAAA"), t0);
    }
    ASSERT_EQ(spent.check("10.9.9.9", std::string("K7M2QP"), t0 + 300ms, &checked), PairingVerdict::wait);
    EXPECT_EQ(checked.wait, GuessBudget::kRefill - 300ms);
    EXPECT_EQ(spent.check("10.9.9.9", std::string("K7M2QP"), t0 + GuessBudget::kRefill), PairingVerdict::accepted);

    // Whole seconds, rounded up, never 0; read back as they were written.
    struct Case {
        Clock::duration wait;
        unsigned seconds;
    };
    const Case cases[] = {{0ms, 1}, {1ms, 1}, {1000ms, 1}, {1001ms, 2}, {9999ms, 10}, {10s, 10}, {125s, 125}};
    for (const Case& c : cases) {
        const std::string reason = pairingReason(PairingVerdict::wait, c.wait);
        EXPECT_EQ(pairingWaitSeconds(reason), c.seconds) << reason;
        EXPECT_LE(reason.size(), 123u);  // what a close frame holds
    }
    for (const char* other : {"wrong pairing code", "too many wrong codes: wait  s", "too many wrong codes: wait 5",
                              "too many wrong codes: wait -5 s", "too many wrong codes: wait 5 s."}) {
        EXPECT_EQ(pairingWaitSeconds(other), std::nullopt) << other;
    }
}
