#include "app/gui/image.hpp"

// The decoder's implementation lives in this file only, with internal
// linkage, so it cannot clash with another copy of stb in the process.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <climits>
#include <cstring>

namespace rc::app {

RgbaImage decodePngRgba(const unsigned char* data, std::size_t size) {
    RgbaImage image;
    if (data == nullptr || size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
        return image;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* pixels = stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
    if (pixels == nullptr) {
        return image;
    }
    if (width > 0 && height > 0) {
        const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        image.pixels.assign(pixels, pixels + bytes);
        image.width = width;
        image.height = height;
    }
    stbi_image_free(pixels);
    return image;
}

}  // namespace rc::app
