#pragma once
// The controller page's address as a QR symbol, and the symbol as an image:
// a white quiet zone of 3 modules, each module a square of whole pixels, the
// whole image at most 196 px wide. No GL here.

#include "app/gui/image.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rc::app {

enum class QrEcc { Low, Medium, Quartile, High };

struct QrMatrix {
    int size = 0;                        // modules per side; 0 = no symbol
    std::vector<std::uint8_t> modules;   // size * size, row by row, 1 = dark
    int version = 0;
    QrEcc ecc = QrEcc::Medium;           // as raised by the encoder

    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * size + x] != 0; }
};

inline constexpr std::size_t kQrMaxTextBytes = 1024;
inline constexpr int kQrMaxImageSide = 196;
inline constexpr int kQrQuietModules = 3;

// Encodes at medium error correction (the encoder raises it when the version
// has room); size 0 for an empty text, one over 1024 bytes, or any encoder
// failure.
QrMatrix encodeQrMatrix(std::string_view text);

// Pixels per module for a symbol of `modules` per side: 196 / (N + 6),
// rounded down, at least 1.
int qrScale(int modules);

// Side of the rendered image: (N + 6) * scale.
int qrImageSide(int modules);

// Opaque white with dark modules in (16, 19, 24); empty for size 0.
RgbaImage renderQrImage(const QrMatrix& matrix);

}  // namespace rc::app

namespace rc::app {

// Decides when the QR image must be rebuilt: only when the text differs from
// the one the current image was made from (or last attempted, so a text that
// cannot be encoded is not retried every frame).
class QrImageCache {
public:
    struct Update {
        bool changed = false;  // the old image must go
        RgbaImage image;       // the new one; empty for no image
    };

    Update update(std::string_view text);
    const std::string& text() const { return current; }

private:
    std::string current;
};

}  // namespace rc::app
