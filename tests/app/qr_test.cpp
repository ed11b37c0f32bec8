/*
 * Follows a text on its way to a QR picture: encodeQrMatrix gives the modules, renderQrImage
 * paints them inside a white quiet zone, and QrImageCache repeats that work only when the text or
 * the permitted side changes. The quiet zone is three modules wide on each side, so the expected
 * side is (modules + 6) * scale throughout. Rendered images are compared with their matrix pixel
 * by pixel.
 */
#include "app/gui/qr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rc::app;

namespace {

struct Pixel {
    int r, g, b, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

Pixel pixelAt(const RgbaImage& image, int x, int y) {
    // Rows follow one another with four bytes a pixel; the cast makes the index a size_t before it
    // is multiplied.
    const unsigned char* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kDark{16, 19, 24, 255};

// Every pixel is the colour of the module it falls in, or white in the quiet zone.
void expectImageShowsMatrix(const QrMatrix& matrix, const RgbaImage& image) {
    // The scale is worked out from the module count alone, so the image must have been rendered at
    // that scale. For 25 modules it is 6, which puts the first module at pixel 18.
    const int s = qrScale(matrix.size);
    const int quiet = 3 * s;
    // Has to hold before pixels are read, as pixelAt checks no bounds. A failure here leaves this
    // helper only, not the calling test.
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 4);
    // Counted rather than expected one by one: a wrong 186 px image could otherwise print over
    // 34,000 failures.
    int mismatches = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const int mx = (x - quiet) / s;
            const int my = (y - quiet) / s;
            // Division rounds towards zero, so at scale 6 pixel 13 also gives module 0, from (13 -
            // 18) / 6. The comparison with quiet keeps such pixels out of the symbol.
            const bool inSymbol = x >= quiet && y >= quiet && mx < matrix.size && my < matrix.size;
            const Pixel expected = inSymbol && matrix.dark(mx, my) ? kDark : kWhite;
            mismatches += pixelAt(image, x, y) == expected ? 0 : 1;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace

TEST(QrScale, ByModuleCount) {
    struct Case { int modules, scale, side; };
    // The scale is the largest whole number that keeps the side within 196. For 33 modules, 39 * 5
    // is 195 while 39 * 6 would be 234; 190 modules just fit at one pixel each.
    const std::vector<Case> cases = {
        {21, 7, 189}, {25, 6, 186}, {29, 5, 175}, {33, 5, 195}, {37, 4, 172}, {177, 1, 183}, {190, 1, 196},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qrScale(c.modules), c.scale) << c.modules;
        EXPECT_EQ(qrImageSide(c.modules), c.side) << c.modules;
        EXPECT_LE(qrImageSide(c.modules), 196);
    }
}

TEST(EncodeQrMatrix, AddressesAtTheirVersionsAndErrorCorrection) {
    struct Case { std::string text; int size; QrEcc ecc; int side; };
    // Version v has 4v + 17 modules a side, hence 25 and 29. That these equal the character counts
    // is a coincidence.
    const std::vector<Case> cases = {
        // 25 characters: version 2, medium.
        {"http://192.168.0.10:8080/", 25, QrEcc::Medium, 186},
        // 29 characters: version 3, where the encoder has room for quartile.
        {"http://192.168.100.200:54321/", 29, QrEcc::Quartile, 175},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QrMatrix matrix = encodeQrMatrix(c.text);
        ASSERT_EQ(matrix.size, c.size);
        EXPECT_EQ(matrix.modules.size(), static_cast<std::size_t>(c.size * c.size));
        EXPECT_EQ(matrix.ecc, c.ecc);

        const RgbaImage image = renderQrImage(matrix);
        EXPECT_EQ(image.width, c.side);
        EXPECT_EQ(image.height, c.side);
        expectImageShowsMatrix(matrix, image);
    }
}

TEST(EncodeQrMatrix, FinderPatternsSitInThreeCorners) {
    const QrMatrix m = encodeQrMatrix("http://192.168.0.10:8080/");
    ASSERT_EQ(m.size, 25);
    // Each pair is the top left module of a pattern, column first; with 25 modules the far ones
    // start at 18.
    for (auto [cx, cy] : std::vector<std::pair<int, int>>{{0, 0}, {m.size - 7, 0}, {0, m.size - 7}}) {
        // Dark 7x7 ring, light ring inside it, dark 3x3 core.
        for (int i = 0; i < 7; ++i) {
            EXPECT_TRUE(m.dark(cx + i, cy));
            EXPECT_TRUE(m.dark(cx + i, cy + 6));
            EXPECT_TRUE(m.dark(cx, cy + i));
            EXPECT_TRUE(m.dark(cx + 6, cy + i));
        }
        EXPECT_FALSE(m.dark(cx + 1, cy + 1));
        EXPECT_TRUE(m.dark(cx + 3, cy + 3));
    }
}

TEST(EncodeQrMatrix, NoSymbolForEmptyOrOverlongText) {
    // 1024 bytes is the longest text accepted here. A text without a symbol gives size 0, and a
    // matrix of size 0 gives an empty image.
    EXPECT_EQ(encodeQrMatrix("").size, 0);
    EXPECT_EQ(encodeQrMatrix(std::string(1025, 'a')).size, 0);
    EXPECT_TRUE(encodeQrMatrix(std::string(1025, 'a')).modules.empty());
    EXPECT_GT(encodeQrMatrix(std::string(1024, 'a')).size, 0);
    EXPECT_EQ(renderQrImage(QrMatrix{}).width, 0);
    EXPECT_TRUE(renderQrImage(QrMatrix{}).pixels.empty());
}

TEST(EncodeQrMatrix, TextWithANulByteKeepsAllItsBytes) {
    // The explicit length keeps the bytes after the NUL; if the encoder stopped there, both
    // matrices would be equal.
    const std::string text("ab\0cd", 5);
    const QrMatrix withNul = encodeQrMatrix(text);
    const QrMatrix cut = encodeQrMatrix("ab");
    ASSERT_GT(withNul.size, 0);
    EXPECT_NE(withNul.modules, cut.modules);
}

// An update with changed set replaces the caller's picture, or removes it when the image is empty.
// With changed unset the image is empty too, but the caller keeps the picture it has.
TEST(QrImageCache, RebuildsOnlyWhenTheTextChanges) {
    QrImageCache cache;
    struct Step { std::string text; bool changed; int side; };
    const std::string overlong(1025, 'x');
    const std::vector<Step> steps = {
        {"", false, 0},                              // empty at start: nothing to do
        {"http://192.168.0.10:8080/", true, 186},    // first address
        {"http://192.168.0.10:8080/", false, 0},     // same again: kept
        {"http://10.0.0.8:8080/", true, 186},        // another host
        {"http://192.168.0.10:8080/", true, 186},    // and back: rebuilt
        {overlong, true, 0},                         // cannot be encoded: no image
        {overlong, false, 0},                        // and not retried
        {"", true, 0},                               // server stopped: the image goes
        {"http://192.168.0.10:8080/", true, 186},    // started again: rebuilt
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const QrImageCache::Update update = cache.update(s.text);
        EXPECT_EQ(update.changed, s.changed) << "step " << i;
        if (s.side != 0) {
            EXPECT_EQ(update.image.width, s.side) << "step " << i;
        }
        if (!s.changed || s.text.empty() || s.text == overlong) {
            EXPECT_EQ(update.image.width, 0) << "step " << i;
        }
        // The text is remembered even when it could not be encoded, so the same text counts as
        // unchanged next time.
        EXPECT_EQ(cache.text(), s.text) << "step " << i;
    }
}

// A scaled screen gives the image a larger side: whole pixels per module,
// so the symbol stays sharp, and a scale change rebuilds it.
TEST(QrImageCache, RebuildsWhenTheSideChanges) {
    QrImageCache cache;
    struct Step { std::string text; int maxSide; bool changed; int side; };
    // The symbol is 31 modules wide with its quiet zone. Rounded down, 196 / 31 gives 6 px a
    // module and a side of 186, 392 / 31 gives 12 and 372, and 245 / 31 gives 7 and 217.
    const std::vector<Step> steps = {
        {"http://192.168.0.10:8080/", 196, true, 186},
        {"http://192.168.0.10:8080/", 392, true, 372},   // 200%: twice the pixels per module
        {"http://192.168.0.10:8080/", 392, false, 0},
        {"http://192.168.0.10:8080/", 245, true, 217},   // 125%: 7 px a module
        {"http://192.168.0.10:8080/", 196, true, 186},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        const QrImageCache::Update update = cache.update(s.text, s.maxSide);
        EXPECT_EQ(update.changed, s.changed) << "step " << i;
        EXPECT_EQ(update.image.width, s.side) << "step " << i;
        EXPECT_LE(update.image.width, s.maxSide) << "step " << i;
    }
}
