/*
 * Reads and writes the server's settings as key=value text next to the executable. Loading reads
 * the whole file and overwrites only the fields for which a usable line is found, so the caller's
 * struct must already hold the defaults. Saving builds the full text, writes it to a temporary
 * sibling and renames that over the real file, so a failed write leaves the previous settings in
 * place.
 */
#include "app/settings.hpp"

#include "app/platform/platform.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace rc::app {

namespace {

// The leading '#' makes parseSettings skip this line when the file is read back.
constexpr std::string_view kHeader = "# Flyvane Server configuration. Edited by the desktop app only.";

#ifdef _WIN32
constexpr std::string_view kNativeNewline = "\r\n";
#else
constexpr std::string_view kNativeNewline = "\n";
#endif

// Leading decimal digits as an unsigned 32-bit number; false when there is no
// digit or the digits overflow.
bool leadingUint32(std::string_view text, std::uint32_t& out) {
    // Parsing stops at the first non-digit, so "8080x" yields 8080, while "4294967296" overflows
    // and is refused.
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    return res.ec == std::errc{} && !text.empty() && text.front() >= '0' && text.front() <= '9';
}

bool writeAll(std::FILE* file, std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

// Pushes the file's bytes to the disk before the rename makes them current.
bool flushToDisk(std::FILE* file) {
    if (std::fflush(file) != 0) {
        return false;
    }
#ifndef _WIN32
    // fflush only hands the bytes to the kernel; fsync waits until they reach the device.
    return ::fsync(::fileno(file)) == 0;
#else
    return true;
#endif
}

}  // namespace

std::filesystem::path settingsFilePath() {
    return platform::executableDirectory() / kSettingsFileName;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void parseSettings(std::string_view text, Settings& settings) {
    while (!text.empty()) {
        auto end = text.find('\n');
        // Trimming also drops the '\r' of a CRLF file, so both line endings parse alike.
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Only the first '=' splits the line; later ones belong to the value.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (value.empty()) {
            continue;
        }
        if (key == "bind_address") {
            settings.bindAddress = std::string(value);
        } else if (key == "port") {
            std::uint32_t number = 0;
            // The range is checked before narrowing: 70000 fits 32 bits but would wrap to 4464 as
            // a port. A refused value keeps the earlier one.
            if (leadingUint32(value, number) && number >= 1 && number <= 65535) {
                settings.port = static_cast<std::uint16_t>(number);
            }
        }
    }
}

void loadSettings(const std::filesystem::path& path, Settings& settings) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return;
    }
    parseSettings(text, settings);
}

// The text comes from the struct alone, so comments and unknown keys in an existing file do not
// survive a save.
std::string formatSettings(const Settings& settings, std::string_view newline) {
    std::string out;
    out.append(kHeader).append(newline);
    out.append("bind_address=").append(settings.bindAddress).append(newline);
    out.append("port=").append(std::to_string(settings.port)).append(newline);
    return out;
}

bool saveSettings(const std::filesystem::path& path, const Settings& settings) {
    const std::string content = formatSettings(settings, kNativeNewline);
    // Same directory as the target, which keeps the rename within one filesystem.
    std::filesystem::path temp = path;
    temp += ".tmp";

    // Binary mode: the line endings are already the platform's.
#ifdef _WIN32
    std::FILE* file = ::_wfopen(temp.c_str(), L"wb");
#else
    std::FILE* file = std::fopen(temp.c_str(), "wb");
#endif
    if (file == nullptr) {
        return false;
    }
    bool ok = writeAll(file, content) && flushToDisk(file);
    // fclose stands first so that the file is closed even after a failed write; it can also report
    // a late write error.
    ok = (std::fclose(file) == 0) && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(temp, path, ec);
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(temp, ec);
    }
    return ok;
}

}  // namespace rc::app
