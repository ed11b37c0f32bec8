#pragma once
// What a program put on the X clipboard, read like any other program would.
// Xlib stays in its own file: its macros (None, Success, Bool) clash with
// names elsewhere.

#include <chrono>
#include <optional>
#include <string>

namespace desktop_test {

// The CLIPBOARD selection as UTF-8 text, asked of its owner on `display`;
// nothing when no owner answers within the timeout.
std::optional<std::string> readClipboard(const std::string& display, std::chrono::milliseconds timeout);

}  // namespace desktop_test
