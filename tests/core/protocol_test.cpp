/*
 * Checks the JSON text of controller states in both directions: encodeState and encodePresence
 * against exact texts, parseControllerMessage and parseStateMessage against tables of accepted and
 * refused payloads. Two helpers feed nearly every test: one builds a payload from raw pieces, the
 * other a ControlState from a few axis values and a mask. The parser has a short path for the
 * usual form and a JSON reader for the rest, so several tests send the same message twice, the
 * second time behind a space, and demand equal results. The tests share constants but no changing
 * state, except for the process locale, which one of them sets and puts back.
 */
#include "server/protocol.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using rc::server::ControlState;
using rc::server::encodePresence;
using rc::server::encodeState;
using rc::server::parseControllerMessage;

namespace {

const std::string kNeutral =
    R"({"type":"state","axes":[0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000],"buttons":0})";

// Pastes both pieces in as they are, with no checks or escaping. That lets a case pass broken
// JSON, or slip further members in behind the mask: buttons of 3,"seq":17 gives an object that
// ends in "buttons":3,"seq":17}.
std::string message(const std::string& axes, const std::string& buttons) {
    return R"({"type":"state","axes":[)" + axes + R"(],"buttons":)" + buttons + "}";
}

// Axes not listed keep their default of zero, so withAxes({0.5f}) sets the first one alone. The
// index is not checked: pass at most kAxisCount values.
ControlState withAxes(std::initializer_list<float> values, std::uint32_t mask = 0) {
    ControlState s;
    std::size_t i = 0;
    for (float v : values) {
        s.axes[i++] = v;
    }
    rc::server::setButtonMask(s, mask);
    return s;
}

}  // namespace

// The size follows from the form: 24 bytes up to the bracket, eight axes of 6 bytes with 7 commas,
// then 14 bytes from the closing bracket on, so 24 + 55 + 14 = 93.
TEST(EncodeState, NeutralIsTheFixed93ByteText) {
    std::string text = encodeState(ControlState{});
    EXPECT_EQ(text, kNeutral);
    EXPECT_EQ(text.size(), 93u);
}

TEST(EncodeState, FormatsEveryAxisWithFourDecimalsAndTheMask) {
    struct Case {
        ControlState state;
        std::string expected;
    };
    // The values sit near the rounding edges: 0.00006 goes up to 0.0001 and 0.99999 carries into
    // 1.0000. In the last case NaN becomes 0, while infinity, -7.5 and 2 are clamped to the
    // nearest limit.
    const Case cases[] = {
        {withAxes({0.5f, -1.0f, 1.0f, 0.25f, -0.125f, 0.00006f, 0.99999f, -0.33333f}, 5),
         message("0.5000,-1.0000,1.0000,0.2500,-0.1250,0.0001,1.0000,-0.3333", "5")},
        // Negative values that round to zero keep their sign.
        {withAxes({-0.00001f, -0.0f, 0, 0, 0, 0, 0, 0}, 0x80000000u),
         message("-0.0000,-0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", "2147483648")},
        {withAxes({-1, -1, -1, -1, -1, -1, -1, -1}, 0xFFFFFFFFu),
         message("-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000,-1.0000", "4294967295")},
        // Out-of-contract values still give a valid, bounded message.
        {withAxes({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -7.5f, 2, 0, 0, 0, 0}),
         message("0.0000,1.0000,-1.0000,1.0000,0.0000,0.0000,0.0000,0.0000", "0")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeState(c.state), c.expected);
    }
    // Index 2 is the case with every axis at -1 and all bits set, so keep its place in the table.
    // Each axis takes 7 bytes with its sign and the mask takes ten digits: 24 + 63 + 23 = 110.
    EXPECT_EQ(encodeState(cases[2].state).size(), 110u);  // the longest possible message
}

TEST(EncodeState, WritesEachAxisAsToCharsDoesWithFourDecimals) {
    // Floats across -1..1 by a stride through their bit patterns, every
    // exact half of the last digit (k/32, odd k) and the floats either side.
    std::vector<float> values;
    // For floats from zero up, a larger bit pattern is a larger value, and 0x3F800000 is 1.0f.
    // Stepping through patterns rather than values gives each power of two about 8,300 samples, so
    // tiny magnitudes are tried as densely as those near 1; it makes about a million values.
    for (std::uint32_t bits = 0; bits <= 0x3F800000u; bits += 1009) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    // 1/32 is 0.03125, exactly halfway between 0.0312 and 0.0313. Only odd multiples of 1/32 can
    // be such ties in binary, and they are where two rounding rules part; the neighbouring floats
    // are no ties and must go to their own side.
    for (int k = 1; k < 32; k += 2) {
        const float half = static_cast<float>(k) / 32.0f;
        values.insert(values.end(), {half, std::nextafter(half, 0.0f), std::nextafter(half, 1.0f)});
    }
    // These sit at the ends of the range and around the carries into 1.0000 and 0.0001. The
    // smallest denormal must print as zero, and its negative as -0.0000.
    values.insert(values.end(), {0.0f, 1.0f, 0.99995f, 0.00005f, std::numeric_limits<float>::denorm_min()});
    int mismatches = 0;
    for (const float magnitude : values) {
        for (const float v : {magnitude, -magnitude}) {
            char expected[16];
            // Widening a float to double is exact, so both sides format the same value. to_chars
            // writes no terminating NUL, which is why the end pointer is kept to build the
            // expected string.
            const auto end = std::to_chars(expected, expected + sizeof expected, static_cast<double>(v),
                                           std::chars_format::fixed, 4).ptr;
            const std::string text = encodeState(withAxes({v}));
            // The tested value is the first axis, so its text lies between the opening bracket and
            // the first comma.
            const std::size_t first = text.find('[') + 1;
            const std::string got = text.substr(first, text.find(',', first) - first);
            // The count goes up only when the texts differ, thanks to the short circuit, and goes
            // on past five while the printing stops. A broken formatter thus gives a few examples
            // and a total instead of a million failures.
            if (got != std::string(expected, end) && ++mismatches <= 5) {
                ADD_FAILURE() << std::hexfloat << v << ": " << got << " instead of " << std::string(expected, end);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// With a decimal comma 0.5000 would be written 0,5000, which JSON reads as two elements. The
// locale belongs to the whole process, so it has to be in force during encodeState and undone
// afterwards.
TEST(EncodeState, IgnoresTheProcessLocale) {
    // Any installed locale with a decimal comma will do; skip when none is.
    const char* candidates[] = {"pt_BR.UTF-8", "pt_BR.utf8", "de_DE.UTF-8", "fr_FR.UTF-8",
                                 "pt-BR", "Portuguese_Brazil.1252", "de-DE"};
    const char* chosen = nullptr;
    for (const char* name : candidates) {
        // A successful call has already switched the locale; a null result means that the name is
        // unknown here and nothing has changed.
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    char probe[16];
    // snprintf follows the locale, so this shows that the comma is active. Without the probe, a
    // locale that uses a point would let the test pass while proving nothing.
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5");  // the locale really is in force
    std::string text = encodeState(withAxes({0.5f}));
    // Put back before the comparison, so that tests run later in this process do not inherit the
    // chosen locale.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, message("0.5000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", "0"));
}

TEST(EncodePresence, FixedTexts) {
    EXPECT_EQ(encodePresence(true), R"({"type":"controller","connected":true})");
    EXPECT_EQ(encodePresence(true).size(), 38u);
    EXPECT_EQ(encodePresence(false), R"({"type":"controller","connected":false})");
    EXPECT_EQ(encodePresence(false).size(), 39u);
}

TEST(ParseControllerMessage, AcceptsValidMessages) {
    struct Case {
        const char* name;
        std::string payload;
        ControlState expected;
    };
    // The mask is cut to a whole number, 3.7 to 3 and 5.9 to 5, and may be written with an
    // exponent. An axis of 1e300 still fits a double and is clamped to 1; compare 1e400, which is
    // refused further down.
    const Case cases[] = {
        {"integers", message("0,0,0,0,0,0,0,0", "0"), ControlState{}},
        {"clamped", message("1.5,-3,0.5,-0.25,1e-3,1e300,-1e300,0", "3.7"),
         withAxes({1, -1, 0.5f, -0.25f, 0.001f, 1, -1, 0}, 3)},
        {"all buttons", message("0,0,0,0,0,0,0,0", "4294967295"), withAxes({}, 0xFFFFFFFFu)},
        {"bit 31", message("0,0,0,0,0,0,0,0", "2147483648"), withAxes({}, 0x80000000u)},
        {"truncated mask", message("0,0,0,0,0,0,0,0", "5.9"), withAxes({}, 5)},
        {"exponent mask", message("0,0,0,0,0,0,0,0", "1e1"), withAxes({}, 10)},
        {"negative zero mask", message("0,0,0,0,0,0,0,0", "-0"), ControlState{}},
        {"whitespace around", " \t\r\n" + message("0,0,0,0,0,0,0,0", "1") + "\n\r\t ", withAxes({}, 1)},
        {"any member order and extra members",
         R"({"extra":{"a":[1,2]},"buttons":2,"axes":[0.1,0,0,0,0,0,0,0],"z":null,"type":"state"})",
         withAxes({0.1f}, 2)},
        {"escaped type", R"({"type":"st\u0061te","axes":[0,0,0,0,0,0,0,0],"buttons":0})", ControlState{}},
    };
    for (const Case& c : cases) {
        auto parsed = parseControllerMessage(c.payload);
        // Must be an ASSERT: the next line dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

// The usual form is read without the JSON parser: it must give exactly
// what the JSON reader gives for the same message (which a leading space
// sends there), bit for bit.
TEST(ParseControllerMessage, TheUsualFormReadsAsTheJsonReaderReadsIt) {
    // Compares the bytes of the axes, because == holds 0.0 and -0.0 equal and would hide a lost
    // sign on "-0.0000".
    const auto bits = [](const ControlState& s) {
        std::string out(sizeof s.axes, '\0');
        std::memcpy(out.data(), s.axes.data(), sizeof s.axes);
        return out;
    };
    std::vector<std::string> axes;  // every four-decimal value of -1..1, then some beyond
    for (int k = -10000; k <= 10000; ++k) {
        char text[16];
        // The sign is printed apart because integer division drops it: k = -2500 gives 0 before
        // the point, so the text is built from "-", 0 and 2500 as -0.2500.
        std::snprintf(text, sizeof text, "%s%d.%04d", k < 0 ? "-" : "", std::abs(k) / 10000, std::abs(k) % 10000);
        axes.emplace_back(text);
    }
    // The loop prints k = 0 without a sign, so negative zero has to be added by hand. The others
    // lie beyond the limits and are clamped.
    axes.insert(axes.end(), {"-0.0000", "1.0001", "-1.0001", "9.9999", "-9.9999", "2.5000"});
    const std::string masks[] = {"0", "1", "10", "2147483648", "4294967295", "1234567890"};
    for (std::size_t i = 0; i < axes.size(); i += 3) {
        std::string list;
        for (std::size_t a = 0; a < rc::server::kAxisCount; ++a) {
            // The list has 20,007 entries, a multiple of 3, and 2503 is one more than a multiple
            // of 3. The first three axes therefore start from different remainders and between
            // them reach every entry, although i moves by 3. Keep this in mind when adding values
            // or changing the step.
            list += (a ? "," : "") + axes[(i + a * 2503) % axes.size()];
        }
        const std::string usual = message(list, masks[i % std::size(masks)]);
        SCOPED_TRACE(usual);
        const auto fast = parseControllerMessage(usual);
        const auto json = parseControllerMessage(" " + usual);
        ASSERT_TRUE(fast && json);
        ASSERT_EQ(bits(*fast), bits(*json));
        ASSERT_EQ(rc::server::buttonMask(*fast), rc::server::buttonMask(*json));
    }
}

// Texts that look like the usual form but break it: the JSON reader decides,
// and accepts only what JSON allows.
TEST(ParseControllerMessage, NearlyTheUsualFormIsLeftToTheJsonReader) {
    const std::string axes = "0.5000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,-0.2500";
    struct Case {
        const char* what;
        std::string payload;
        std::optional<std::uint32_t> mask;  // nothing: rejected
        float firstAxis = 0.5f;
    };
    // substr(6) drops the first axis but keeps the comma after it, so a replacement can be put in
    // front; substr(7) drops the comma too and leaves seven axes. The masks above 32 bits guard
    // against wrapping: 4294967296 would turn into 0 and 42949672950 into 4294967286, both
    // plausible masks.
    const Case cases[] = {
        {"a trailing space", message(axes, "7") + " ", 7},
        {"a mask with a fraction", message(axes, "7.0"), 7},
        {"a mask with a leading zero", message(axes, "07"), std::nullopt},
        {"a mask of 33 bits", message(axes, "4294967296"), std::nullopt},
        {"a mask of eleven digits", message(axes, "42949672950"), std::nullopt},
        {"a negative mask", message(axes, "-1"), std::nullopt},
        {"no mask", message(axes, ""), std::nullopt},
        {"an axis with two digits before the point", message("10.0000" + axes.substr(6), "1"), 1, 1.0f},
        {"an axis with a leading zero", message("00.5000" + axes.substr(6), "1"), std::nullopt},
        {"an axis with three decimals", message("0.500" + axes.substr(6), "1"), 1},
        {"an axis with five decimals", message("0.50000" + axes.substr(6), "1"), 1},
        {"seven axes", message(axes.substr(7), "1"), std::nullopt},
        {"nine axes", message("0.0000," + axes, "1"), std::nullopt},
        {"a lone minus", message("-" + axes.substr(6), "1"), std::nullopt},
        {"text after the end", message(axes, "1") + "x", std::nullopt},
        {"cut short", message(axes, "1").substr(0, 60), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = parseControllerMessage(c.payload);
        ASSERT_EQ(parsed.has_value(), c.mask.has_value()) << c.what;
        if (parsed) {
            EXPECT_EQ(rc::server::buttonMask(*parsed), *c.mask) << c.what;
            EXPECT_EQ(parsed->axes[0], c.firstAxis) << c.what;
        }
    }
}

TEST(ParseControllerMessage, ClampedAxesReEncodeAsTheLimits) {
    auto parsed = parseControllerMessage(message("1.5,-3,0,0,0,0,0,0", "0"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(encodeState(*parsed), message("1.0000,-1.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", "0"));
}

// The axis and button cases leave the rest of the message valid, so a refusal can only come from
// the value under test. 1e400 is too large for a double and is refused rather than clamped, and
// 4294967296 is the first mask that needs a 33rd bit.
TEST(ParseControllerMessage, RejectsEveryRuleViolation) {
    const std::string zeros = "0,0,0,0,0,0,0,0";
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {
        {"empty", ""},
        {"blank", "   "},
        {"not json", "state"},
        {"trailing second object", message(zeros, "0") + "{}"},
        {"trailing garbage", message(zeros, "0") + "x"},
        {"truncated", message(zeros, "0").substr(0, 40)},
        {"array root", "[" + message(zeros, "0") + "]"},
        {"string root", R"("state")"},
        {"no type", R"({"axes":[0,0,0,0,0,0,0,0],"buttons":0})"},
        {"type case", R"({"type":"State","axes":[0,0,0,0,0,0,0,0],"buttons":0})"},
        {"type not string", R"({"type":1,"axes":[0,0,0,0,0,0,0,0],"buttons":0})"},
        {"type with suffix", R"({"type":"states","axes":[0,0,0,0,0,0,0,0],"buttons":0})"},
        {"seven axes", message("0,0,0,0,0,0,0", "0")},
        {"nine axes", message("0,0,0,0,0,0,0,0,0", "0")},
        {"axes object", R"({"type":"state","axes":{"0":0},"buttons":0})"},
        {"string axis", message(R"(0,0,"0.5",0,0,0,0,0)", "0")},
        {"null axis", message("0,0,0,null,0,0,0,0", "0")},
        {"bool axis", message("0,0,0,0,true,0,0,0", "0")},
        {"nested axis", message("0,0,0,0,0,[0],0,0", "0")},
        {"overflowing axis", message("0,0,0,0,0,0,0,1e400", "0")},
        {"negative overflowing axis", message("-1e400,0,0,0,0,0,0,0", "0")},
        {"NaN literal", message("NaN,0,0,0,0,0,0,0", "0")},
        {"Infinity literal", message("Infinity,0,0,0,0,0,0,0", "0")},
        {"no buttons", R"({"type":"state","axes":[0,0,0,0,0,0,0,0]})"},
        {"string buttons", message(zeros, R"("5")")},
        {"negative buttons", message(zeros, "-1")},
        {"buttons too large", message(zeros, "4294967296")},
        {"buttons overflow", message(zeros, "1e400")},
        {"comment", R"({"type":"state",/*x*/"axes":[0,0,0,0,0,0,0,0],"buttons":0})"},
        {"trailing comma", R"({"type":"state","axes":[0,0,0,0,0,0,0,0,],"buttons":0})"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parseControllerMessage(c.payload).has_value()) << c.name;
    }
}

TEST(ParseControllerMessage, LengthLimitIs512Bytes) {
    std::string base = message("0,0,0,0,0,0,0,0", "0");
    // Spaces after the object are legal JSON, so the length is all that changes: 53 bytes of
    // message and 459 spaces are accepted, and one more space is not.
    std::string exact = base + std::string(512 - base.size(), ' ');
    ASSERT_EQ(exact.size(), 512u);
    EXPECT_TRUE(parseControllerMessage(exact).has_value());
    EXPECT_FALSE(parseControllerMessage(exact + " ").has_value());
    // Not NUL-terminated: only the given bytes count.
    std::string padded = base + "garbage";
    // The bytes right behind the given length would make the message invalid, so reading even one
    // too many shows up as a refusal.
    EXPECT_TRUE(parseControllerMessage(padded.data(), base.size()).has_value());
}

TEST(ParseControllerMessage, RoundTripsEveryEncodedState) {
    ControlState s = withAxes({0.1234f, -0.9876f, 1, -1, 0.5f, 0, 0.0001f, -0.0001f}, 0xA5A5A5A5u);
    auto parsed = parseControllerMessage(encodeState(s));
    ASSERT_TRUE(parsed);
    // Compares texts rather than floats: once rounded to four decimals, a state must come through
    // another parse and encode unchanged.
    EXPECT_EQ(encodeState(*parsed), encodeState(s));
    EXPECT_EQ(rc::server::buttonMask(*parsed), 0xA5A5A5A5u);
}

// The page's "seq" after the mask: read the same on the usual form's own
// path and by the JSON reader; a state without it is read as before.
TEST(ParseStateMessage, TheSequenceNumberIsReadOnBothPaths) {
    const std::string axes = "0.5000,-1.0000,0.0000,0.0000,0.1234,0.0000,0.0000,-0.2500";
    struct Case {
        const char* what;
        std::string payload;
        std::optional<std::uint32_t> seq;
    };
    const Case cases[] = {
        {"none", message(axes, "3"), std::nullopt},
        {"zero", message(axes, "3,\"seq\":0"), 0},
        {"one", message(axes, "3,\"seq\":1"), 1},
        {"the page's example", message(axes, "3,\"seq\":17"), 17},
        {"the largest", message(axes, "3,\"seq\":4294967295"), 4294967295u},
    };
    for (const Case& c : cases) {
        // Each payload is read as it stands and again behind a space, which sends it to the JSON
        // reader.
        for (const std::string& text : {c.payload, " " + c.payload}) {
            const auto parsed = rc::server::parseStateMessage(text);
            ASSERT_TRUE(parsed) << c.what << ": " << text;
            // The comparison is between optionals, so a number of 0 stays distinct from no number
            // at all.
            EXPECT_EQ(parsed->seq, c.seq) << c.what << ": " << text;
            EXPECT_EQ(rc::server::buttonMask(parsed->state), 3u) << c.what;
            EXPECT_EQ(parsed->state.axes[4], 0.1234f) << c.what;
            EXPECT_EQ(parseControllerMessage(text), parsed->state) << c.what;
        }
    }
    EXPECT_EQ(encodeState(withAxes({0.5f}, 3), 17),
              message("0.5000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000", "3,\"seq\":17"));
    EXPECT_EQ(rc::server::parseStateMessage(encodeState(withAxes({0.5f}, 3), 4294967295u))->seq, 4294967295u);
}

// A "seq" in any other place or form: the JSON reader decides; it takes a
// whole number of 32 bits anywhere in the object and refuses the message
// for anything else (a number cut down would reorder states).
TEST(ParseStateMessage, ASequenceNumberOfAnyOtherFormIsTheJsonReadersOrRefused) {
    const std::string axes = "0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000,0.0000";
    // Closes the axes but leaves the object open, so a case can put its own members before the
    // mask.
    const std::string prefix = R"({"type":"state","axes":[)" + axes + "]";
    struct Case {
        const char* what;
        std::string payload;
        std::optional<std::uint32_t> seq;  // nothing: refused
    };
    // 7.0 and 1e3 are whole numbers and pass, but 7.5 is refused, unlike a mask of 5.9, which is
    // cut to 5. Wrapped to 32 bits, 4294967296 would read as 0 and make a new state look old.
    const Case cases[] = {
        {"before the mask", prefix + R"(,"seq":5,"buttons":1})", 5},
        {"first of all", R"({"seq":6,"type":"state","axes":[)" + axes + R"(],"buttons":1})", 6},
        {"with a point", message(axes, "1,\"seq\":7.0"), 7},
        {"as an exponent", message(axes, "1,\"seq\":1e3"), 1000},
        {"with a space", message(axes, "1,\"seq\": 8"), 8},
        {"a fraction", message(axes, "1,\"seq\":7.5"), std::nullopt},
        {"negative", message(axes, "1,\"seq\":-1"), std::nullopt},
        {"33 bits", message(axes, "1,\"seq\":4294967296"), std::nullopt},
        {"eleven digits", message(axes, "1,\"seq\":42949672950"), std::nullopt},
        {"a leading zero", message(axes, "1,\"seq\":017"), std::nullopt},
        {"a string", message(axes, "1,\"seq\":\"17\""), std::nullopt},
        {"null", message(axes, "1,\"seq\":null"), std::nullopt},
        {"empty", message(axes, "1,\"seq\":"), std::nullopt},
        {"overflowing", message(axes, "1,\"seq\":1e400"), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = rc::server::parseStateMessage(c.payload);
        ASSERT_EQ(parsed.has_value(), c.seq.has_value()) << c.what;
        if (parsed) {
            EXPECT_EQ(parsed->seq, c.seq) << c.what;
            EXPECT_EQ(rc::server::buttonMask(parsed->state), 1u) << c.what;
        }
        // A bad number refuses the whole message here too, although this function returns no
        // number.
        EXPECT_EQ(parseControllerMessage(c.payload).has_value(), c.seq.has_value()) << c.what;
    }
}

// The fast path with "seq" gives what the JSON reader gives, state and
// number, over the whole range of axes and a spread of numbers.
TEST(ParseStateMessage, TheUsualFormWithSeqReadsAsTheJsonReaderReadsIt) {
    const std::string seqs[] = {"0", "9", "10", "65535", "2147483648", "4294967295", "123456789"};
    for (int k = -10000; k <= 10000; k += 7) {
        std::string list;
        for (int a = 0; a < 8; ++a) {
            // Spreads the eight axes 0.125 apart around k: for k = 0 they run from -0.5000 to
            // 0.3750. Near the ends the sum leaves the range, as with -15000 for the first axis at
            // k = -10000, and is held at the limit.
            const int v = std::max(-10000, std::min(10000, k + a * 1250 - 5000));
            char text[16];
            std::snprintf(text, sizeof text, "%s%d.%04d", v < 0 ? "-" : "", std::abs(v) / 10000, std::abs(v) % 10000);
            list += (a ? "," : "") + std::string(text);
        }
        const std::string seq = seqs[static_cast<std::size_t>(k + 10000) % std::size(seqs)];
        // The mask is k shifted to start at 0, since a negative one would be refused; it runs from
        // 0 to 19999.
        const std::string usual = message(list, std::to_string(k + 10000) + ",\"seq\":" + seq);
        SCOPED_TRACE(usual);
        const auto fast = rc::server::parseStateMessage(usual);
        const auto json = rc::server::parseStateMessage(" " + usual);
        ASSERT_TRUE(fast && json);
        ASSERT_EQ(std::memcmp(fast->state.axes.data(), json->state.axes.data(), sizeof fast->state.axes), 0);
        ASSERT_EQ(fast->state.buttons, json->state.buttons);
        ASSERT_EQ(fast->seq, json->seq);
        // Checks against the text that was sent, as two readers could agree on the same wrong
        // number.
        ASSERT_EQ(std::to_string(*fast->seq), seq);
    }
}
