#pragma once
// RGBA pixels to OpenGL textures. Needs a current GL context.

#include <cstdint>

namespace rc::app {

// Uploads tightly packed RGBA pixels as a new 2D texture: linear filtering
// when `smooth`, nearest otherwise (crisp QR modules); edges clamped.
std::uint32_t uploadRgbaTexture(const unsigned char* pixels, int width, int height, bool smooth);

void deleteTexture(std::uint32_t& texture);  // sets it to 0

}  // namespace rc::app
