#pragma once
// The window's title: what the single-instance guard looks for, and what the
// window tests and benchmarks find the window by.

namespace rc::app {

inline constexpr const char* kWindowTitle = "Hoverix Flyvane";

}  // namespace rc::app
