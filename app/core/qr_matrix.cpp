/*
 * Encodes a text with the qrcodegen library and copies the symbol into a plain matrix, so that
 * callers need none of the library's types and see a failed encoding as size 0.
 */
#include "app/core/qr_matrix.hpp"

#include <qrcodegen.hpp>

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
                // Row y starts at y * n: in a symbol of 21 modules per side, x = 3 and y = 2 land
                // at 2 * 21 + 3 = 45.
                matrix.modules[static_cast<std::size_t>(y) * n + x] = code.getModule(x, y) ? 1 : 0;
            }
        }
        matrix.size = n;
        matrix.version = code.getVersion();
        // Read back from the symbol, since the encoder may have gone above the medium level asked
        // for.
        matrix.ecc = fromLibrary(code.getErrorCorrectionLevel());
    } catch (const std::exception&) {
        // A fresh matrix, since `matrix` may already be partly filled when something throws.
        return QrMatrix{};
    }
    return matrix;
}

}  // namespace rc::app
