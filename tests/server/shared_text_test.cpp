// The shared frame: the bytes a server puts on the wire for a text message.

#include "server/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using rc::server::SharedText;

// Builds a SharedText at sizes around each change in the length encoding and compares header and
// payload bytes separately, then checks that a copy points at the same frame storage and that a
// default-constructed object tests false.
TEST(SharedText, IsAFinalUnmaskedTextFrameWithTheShortestLength) {
    struct Case {
        std::size_t size;
        std::vector<unsigned char> header;
    };
    // Lengths up to 125 fit the second byte; there 126 announces a 16-bit and 127 a 64-bit
    // big-endian length. So 300000, which is 0x493E0, ends in 04 93 E0.
    const Case cases[] = {
        {0, {0x81, 0}},
        {1, {0x81, 1}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0x00, 0x7E}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {300000, {0x81, 127, 0, 0, 0, 0, 0, 0x04, 0x93, 0xE0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, 'x');
        // front() and back() need a non-empty string. At size 1 both writes hit the same byte,
        // leaving '}'.
        if (!payload.empty()) {
            payload.front() = '{';
            payload.back() = '}';
        }
        const SharedText text(payload);
        ASSERT_TRUE(text);
        EXPECT_EQ(text.payload(), payload);
        ASSERT_EQ(text.frame().size(), c.header.size() + c.size);
        EXPECT_EQ(std::string(text.frame().substr(0, c.header.size())),
                  std::string(c.header.begin(), c.header.end()));
        EXPECT_EQ(text.frame().substr(c.header.size()), payload);
    }
}

TEST(SharedText, CopiesShareOneFrame) {
    const SharedText text(R"({"type":"controller","connected":true})");
    const SharedText copy = text;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.frame().data(), text.frame().data());
    EXPECT_FALSE(SharedText());
}
