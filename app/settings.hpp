#pragma once
// The program's only persistent state: bind address and preferred port, in a
// small text file beside the executable.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace rc::app {

struct Settings {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 8765;

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr const char* kSettingsFileName = "flyvane-server.conf";

std::filesystem::path settingsFilePath();

// Overwrites the fields for which the file has a valid entry; silent on any
// failure.
void loadSettings(const std::filesystem::path& path, Settings& settings);

// Same, from the file's text.
void parseSettings(std::string_view text, Settings& settings);

// The file's whole content for `settings`, with the given line ending.
std::string formatSettings(const Settings& settings, std::string_view newline = "\n");

// Replaces the file atomically: a temporary file beside it is written, flushed
// and renamed over the old one, so a failure at any point leaves the old file
// as it was. Returns whether the new content is in place.
bool saveSettings(const std::filesystem::path& path, const Settings& settings);

std::string_view trim(std::string_view text);

}  // namespace rc::app
