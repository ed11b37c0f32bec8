#pragma once
// PNG bytes to 8-bit RGBA pixels (QR code, logo, window icons).

#include <cstddef>
#include <vector>

namespace rc::app {

struct RgbaImage {
    int width = 0;   // 0 on failure
    int height = 0;  // 0 on failure
    std::vector<unsigned char> pixels;  // width * height * 4, rows from the top
};

// Decodes a PNG held in memory to RGBA whatever its own format; width and
// height 0 and no pixels when the bytes are not a decodable PNG.
RgbaImage decodePngRgba(const unsigned char* data, std::size_t size);

}  // namespace rc::app
