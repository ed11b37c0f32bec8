#pragma once
// What the platform's shared code needs from each system's file.

#include <cstdio>
#include <filesystem>

namespace rc::app::platform::detail {

// Written bytes pushed through to the disk.
bool flushToDisk(std::FILE* file);

}  // namespace rc::app::platform::detail
