#pragma once
// The window icons (resources/icon-*.png), compiled into the executable by a
// source file the build generates. Smallest first.

#include <cstdint>

namespace rc::app {

struct WindowIconPng {
    const char* path;           // file name under resources/
    const unsigned char* data;  // the PNG file's bytes
    std::uint64_t size;
};

extern const WindowIconPng windowIconPngs[];
extern const std::uint64_t windowIconPngCount;

}  // namespace rc::app
