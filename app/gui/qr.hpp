#pragma once
// The QR symbol of the controller page's address as an image: a white quiet zone of 3 modules, each module a square of whole pixels, the
// whole image at most 196 px wide. No GL here.

#include "app/gui/image.hpp"
#include "app/core/qr_matrix.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rc::app {

inline constexpr int kQrMaxImageSide = 196;
inline constexpr int kQrQuietModules = 3;

// Pixels per module for a symbol of `modules` per side: maxSide / (N + 6),
// rounded down, at least 1. A screen scaled to 200% gives twice the side.
int qrScale(int modules, int maxSide = kQrMaxImageSide);

// Side of the rendered image: (N + 6) * scale.
int qrImageSide(int modules, int maxSide = kQrMaxImageSide);

// Opaque white with dark modules in (16, 19, 24); empty for size 0.
RgbaImage renderQrImage(const QrMatrix& matrix, int maxSide = kQrMaxImageSide);

}  // namespace rc::app

namespace rc::app {

// Decides when the QR image must be rebuilt: only when the text or the side
// differs from the ones the current image was made from (or last attempted,
// so a text that cannot be encoded is not retried every frame).
class QrImageCache {
public:
    struct Update {
        bool changed = false;  // the old image must go
        RgbaImage image;       // the new one; empty for no image
    };

    Update update(std::string_view text, int maxSide = kQrMaxImageSide);
    const std::string& text() const { return current; }

private:
    std::string current;
    int currentSide = kQrMaxImageSide;
};

}  // namespace rc::app
