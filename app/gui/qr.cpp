/*
 * Turns a QR matrix into RGBA pixels, and rebuilds them only when the text or the size limit
 * changes. The cache encodes the text and hands the matrix to the renderer, which takes scale and
 * side from the same two functions, so modules and margins fill the image exactly.
 */
#include "app/gui/qr.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace rc::app {

// 29 modules and 196 px give 196 / 35 = 5, so a side of 175. The floor of 1 lets the image exceed
// a very small maxSide.
int qrScale(int modules, int maxSide) { return std::max(1, maxSide / (modules + 2 * kQrQuietModules)); }

int qrImageSide(int modules, int maxSide) { return (modules + 2 * kQrQuietModules) * qrScale(modules, maxSide); }

RgbaImage renderQrImage(const QrMatrix& matrix, int maxSide) {
    RgbaImage image;
    const int n = matrix.size;
    if (n <= 0) {
        return image;
    }
    const int s = qrScale(n, maxSide);
    const int side = qrImageSide(n, maxSide);
    image.width = side;
    image.height = side;
    // White everywhere first, so the quiet zone and light modules need no drawing.
    image.pixels.assign(static_cast<std::size_t>(side) * side * 4, 255);
    const int quiet = kQrQuietModules * s;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (!matrix.dark(x, y)) {
                continue;
            }
            for (int py = quiet + y * s; py < quiet + (y + 1) * s; ++py) {
                for (int px = quiet + x * s; px < quiet + (x + 1) * s; ++px) {
                    unsigned char* p = &image.pixels[(static_cast<std::size_t>(py) * side + px) * 4];
                    p[0] = 16;
                    p[1] = 19;
                    p[2] = 24;
                    p[3] = 255;
                }
            }
        }
    }
    return image;
}

}  // namespace rc::app

namespace rc::app {

QrImageCache::Update QrImageCache::update(std::string_view text, int maxSide) {
    Update result;
    if (text == current && maxSide == currentSide) {
        return result;
    }
    result.changed = true;
    // Stored before encoding, so a failed attempt also counts as done.
    current.assign(text);
    currentSide = maxSide;
    if (!text.empty()) {
        result.image = renderQrImage(encodeQrMatrix(text), maxSide);
    }
    return result;
}

}  // namespace rc::app
