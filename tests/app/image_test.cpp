#include "app/gui/image.hpp"
#include "app/gui/window_icons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace rc::app;

namespace {

// Bit depth and colour type from the PNG header (IHDR follows the signature).
struct PngHeader {
    int bitDepth = 0;
    int colourType = 0;
};

PngHeader pngHeader(const unsigned char* data, std::size_t size) {
    if (size < 26) {
        return {};
    }
    return {data[24], data[25]};
}

const unsigned char* pixel(const RgbaImage& image, int x, int y) {
    return &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
}

}  // namespace

TEST(WindowIcons, FiveSquareSizesSmallestFirst) {
    ASSERT_EQ(windowIconPngCount, 5u);
    const int sizes[] = {16, 32, 48, 64, 128};
    for (std::size_t i = 0; i < windowIconPngCount; ++i) {
        const WindowIconPng& icon = windowIconPngs[i];
        const int side = sizes[i];
        SCOPED_TRACE(icon.path);
        EXPECT_EQ(std::string(icon.path), "icon-" + std::to_string(side) + ".png");
        const RgbaImage image = decodePngRgba(icon.data, static_cast<std::size_t>(icon.size));
        ASSERT_EQ(image.width, side);
        ASSERT_EQ(image.height, side);
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(side * side * 4));

        // 8-bit palette up to 64 px, 8-bit RGBA at 128.
        const PngHeader header = pngHeader(icon.data, static_cast<std::size_t>(icon.size));
        EXPECT_EQ(header.bitDepth, 8);
        EXPECT_EQ(header.colourType, side == 128 ? 6 : 3);

        // Black corner, lime body in the middle, an olive rotor ring at the
        // upper left (its left edge crosses the row through the rotor centre).
        const unsigned char* corner = pixel(image, 0, 0);
        EXPECT_LT(corner[0] + corner[1] + corner[2], 30);
        EXPECT_EQ(corner[3], 255);
        const unsigned char* centre = pixel(image, image.width / 2, image.height / 2);
        EXPECT_GT(centre[1], 200);
        EXPECT_GT(centre[0], 150);
        EXPECT_LT(centre[2], 100);
        const int ring = side * 52 / 512;  // x of the ring's left edge at the rotor's row
        const int row = side * 132 / 512;
        bool olive = false;
        for (int x = std::max(0, ring - 2); x <= ring + 3 && x < image.width; ++x) {
            const unsigned char* p = pixel(image, x, row);
            olive = olive || (p[1] > 40 && p[1] < 140 && p[0] < p[1] && p[2] < p[0]);
        }
        EXPECT_TRUE(olive);
    }
}

TEST(DecodePngRgba, RejectsWhatIsNotAPng) {
    const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    struct Case { const unsigned char* data; std::size_t size; };
    const WindowIconPng& icon = windowIconPngs[0];
    const std::vector<Case> cases = {
        {nullptr, 0},
        {garbage, sizeof garbage},
        {icon.data, 0},
        {icon.data, 8},                // signature only
        {icon.data, static_cast<std::size_t>(icon.size / 2)},  // cut in the middle of the image data
    };
    for (const Case& c : cases) {
        const RgbaImage image = decodePngRgba(c.data, c.size);
        EXPECT_EQ(image.width, 0) << c.size;
        EXPECT_EQ(image.height, 0) << c.size;
        EXPECT_TRUE(image.pixels.empty()) << c.size;
    }
}
