#pragma once
// The program's only persistent state: bind address, preferred port, pairing
// (the code and whether it is required) and the virtual joystick switch, in a
// small text file beside the executable (a portable copy, a build tree) or in
// the user's configuration folder (an installed copy). The file holds the
// pairing secret: it is written for its owner only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rc::app {

struct Settings {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 8765;
    // `pairing_code`: empty until one is made (ensurePairingCode), e.g. in a
    // file written before pairing existed.
    std::string pairingCode;
    // `pairing=on|off`: a controller must bring the code. On when the file
    // does not say.
    bool pairing = true;
    // The virtual joystick ("Joystick virtual"): on only when the user turned it on.
    bool joystick = false;
    // `pairing_secret`: the long secret the QR code carries beside the code;
    // made and replaced with it. Never shown but in what opens the page.
    std::string pairingSecret{};

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr const char* kSettingsFileName = "flyvane-server.conf";

// What decides where the settings file lives, gathered from the system.
struct SettingsPlaceFacts {
    std::filesystem::path executableFolder;
    bool fileBesideExecutable = false;  // the settings file is already there
    bool executableFolderWritable = false;
    std::vector<std::filesystem::path> programFolders;  // the system's, see platform::systemProgramFolders
    bool foldCase = false;                               // file names ignore case (Windows)
    std::filesystem::path userFolder;                    // see platform::userSettingsFolder; empty: none
};

struct SettingsPlace {
    std::filesystem::path file;
    bool besideExecutable = false;
    friend bool operator==(const SettingsPlace&, const SettingsPlace&) = default;
};

// The rule. A copy inside a system program folder always uses the user's
// folder, even run as root or administrator. Any other copy uses the file
// beside it when one is there or when it may create one (the zip and the
// build tree stay portable), and the user's folder otherwise. Without a
// user's folder the file beside the executable is all there is.
SettingsPlace chooseSettingsPlace(const SettingsPlaceFacts& facts);

// The facts of this process, from the platform layer.
SettingsPlaceFacts currentSettingsPlaceFacts();

// The settings file of this process: the rule applied to its facts. Both
// front ends read and write this one file.
std::filesystem::path settingsFilePath();

// Overwrites the fields for which the file has a valid entry; silent on any
// failure.
void loadSettings(const std::filesystem::path& path, Settings& settings);

// Same, from the file's text.
void parseSettings(std::string_view text, Settings& settings);

// The file's whole content for `settings`, with the given line ending.
std::string formatSettings(const Settings& settings, std::string_view newline = "\n");

// Replaces the file atomically: a temporary file beside it, readable by its
// owner only (it holds the pairing secret), is written, flushed and renamed
// over the old one, so a failure at any point leaves the old file as it was.
// A missing folder is created first. Returns whether the new content is in
// place.
bool saveSettings(const std::filesystem::path& path, const Settings& settings);

std::string_view trim(std::string_view text);

// A fresh pairing code from the system's random source; empty only if that
// source fails.
std::string newPairingCode();

// A fresh pairing secret from the system's random source; empty only if that
// source fails.
std::string newPairingSecret();

// Makes a code and a secret where `settings` has none (a file from before
// the secret keeps its code); true when it made one (the caller saves the
// file, so the QR code the phone scanned holds next time too).
bool ensurePairingCode(Settings& settings);

// "Novo código", --new-code: both made anew; false, and `settings` as it
// was, when the system gives no random bytes.
bool renewPairing(Settings& settings);

}  // namespace rc::app
