#include "app/gui/qr.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <exception>
#include <string>

namespace rc::app {

namespace {

QrEcc fromLibrary(qrcodegen::QrCode::Ecc ecc) {
    switch (ecc) {
        case qrcodegen::QrCode::Ecc::LOW: return QrEcc::Low;
        case qrcodegen::QrCode::Ecc::MEDIUM: return QrEcc::Medium;
        case qrcodegen::QrCode::Ecc::QUARTILE: return QrEcc::Quartile;
        case qrcodegen::QrCode::Ecc::HIGH: return QrEcc::High;
    }
    return QrEcc::Medium;
}

}  // namespace

QrMatrix encodeQrMatrix(std::string_view text) {
    QrMatrix matrix;
    if (text.empty() || text.size() > kQrMaxTextBytes) {
        return matrix;
    }
    try {
        // The library takes a C string; a text with an embedded NUL would be
        // cut short, so it is encoded as bytes instead.
        const std::string owned(text);
        const qrcodegen::QrCode code =
            owned.find('\0') == std::string::npos
                ? qrcodegen::QrCode::encodeText(owned.c_str(), qrcodegen::QrCode::Ecc::MEDIUM)
                : qrcodegen::QrCode::encodeBinary(std::vector<std::uint8_t>(owned.begin(), owned.end()),
                                                  qrcodegen::QrCode::Ecc::MEDIUM);
        const int n = code.getSize();
        matrix.modules.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                matrix.modules[static_cast<std::size_t>(y) * n + x] = code.getModule(x, y) ? 1 : 0;
            }
        }
        matrix.size = n;
        matrix.version = code.getVersion();
        matrix.ecc = fromLibrary(code.getErrorCorrectionLevel());
    } catch (const std::exception&) {
        return QrMatrix{};
    }
    return matrix;
}

int qrScale(int modules) { return std::max(1, kQrMaxImageSide / (modules + 2 * kQrQuietModules)); }

int qrImageSide(int modules) { return (modules + 2 * kQrQuietModules) * qrScale(modules); }

RgbaImage renderQrImage(const QrMatrix& matrix) {
    RgbaImage image;
    const int n = matrix.size;
    if (n <= 0) {
        return image;
    }
    const int s = qrScale(n);
    const int side = qrImageSide(n);
    image.width = side;
    image.height = side;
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

QrImageCache::Update QrImageCache::update(std::string_view text) {
    Update result;
    if (text == current) {
        return result;
    }
    result.changed = true;
    current.assign(text);
    if (!text.empty()) {
        result.image = renderQrImage(encodeQrMatrix(text));
    }
    return result;
}

}  // namespace rc::app
