// Pairing with explicit times: the code's form, its comparison, the wait
// that slows guessing and its end, bounded memory, and the drop of
// controllers when the code changes.

#include "server/pairing.hpp"

#include <gtest/gtest.h>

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
    for (const Case& c : cases) {
        std::string with = "unset";
        // Each from an address of its own: no case waits for another.
        EXPECT_EQ(pairing.check(std::string("10.0.0.") + c.name, c.given, t0, &with), c.verdict) << c.name;
        if (c.verdict == PairingVerdict::accepted) {
            EXPECT_EQ(with, "K7M2QP") << c.name;
        }
    }
    // The old code after a new one.
    pairing.set("ABCDEF");
    EXPECT_EQ(pairing.check("10.0.0.9", std::string("K7M2QP"), t0), PairingVerdict::wrong);
    EXPECT_EQ(pairing.check("10.0.0.9", std::string("ABCDEF"), t0), PairingVerdict::accepted);
    // Off: everyone, with or without a code.
    pairing.set(std::nullopt);
    std::string with = "unset";
    EXPECT_EQ(pairing.check("10.0.0.10", std::nullopt, t0, &with), PairingVerdict::accepted);
    EXPECT_EQ(with, "");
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
    std::string with;
    ASSERT_EQ(pairing.check("10.0.0.1", std::string("K7M2QP"), t0, &with), PairingVerdict::accepted);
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
    EXPECT_FALSE(pairing.opened(&b, "K7M2QP"));
    // Admitted while off, then pairing turned on: dropped.
    pairing.set(std::nullopt);
    EXPECT_TRUE(pairing.opened(&unpaired, ""));
    pairing.set("ABCDEF");
    EXPECT_EQ(unpaired.closes.size(), 1u);
}
