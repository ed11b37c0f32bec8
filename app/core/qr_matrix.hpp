#pragma once
// The controller page's address as a QR symbol: the one encoding that the
// window's image and the relay's terminal drawing share.

#include <cstddef>
#include <cstdint>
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

// Encodes at medium error correction (the encoder raises it when the version
// has room); size 0 for an empty text, one over 1024 bytes, or any encoder
// failure.
QrMatrix encodeQrMatrix(std::string_view text);

}  // namespace rc::app
