#pragma once
// The window icons (resources/icon-*.png), compiled into the executable by a
// source file the build generates. Smallest first, as the window system
// wants them.

#include <cstddef>

namespace rc::app {

struct WindowIconPng {
    int size;                   // nominal side in pixels
    const unsigned char* data;  // the PNG file's bytes
    std::size_t length;
};

extern const WindowIconPng windowIconPngs[];
extern const std::size_t windowIconPngCount;

}  // namespace rc::app
