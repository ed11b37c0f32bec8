/*
 * Decides where the settings file lives, reads and writes it as key=value lines, and draws the
 * pairing code and secret. Reading is lenient: parseSettings changes a field only when it finds an
 * acceptable value, so what the caller put in Settings beforehand serves as the defaults. Saving
 * rewrites the file from the fields alone, so unknown keys and added comments do not survive it.
 * After a load, ensurePairingCode fills in what is absent and tells whether there is something new
 * to save.
 */
#include "app/core/settings.hpp"

#include "app/platform/platform.hpp"
#include "server/pairing.hpp"

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

namespace rc::app {

namespace {

constexpr std::string_view kHeader = "# Flyvane Server configuration. Edited by the desktop app only.";

// Leading decimal digits as an unsigned 32-bit number; false when there is no
// digit or the digits overflow.
bool leadingUint32(std::string_view text, std::uint32_t& out) {
    // from_chars is content with the digits it finds before other text, so "8080 tcp" gives 8080.
    // "99999999999" does not fit, and `out` keeps its value.
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    return res.ec == std::errc{} && !text.empty() && text.front() >= '0' && text.front() <= '9';
}

}  // namespace

SettingsPlace chooseSettingsPlace(const SettingsPlaceFacts& facts) {
    const SettingsPlace beside{facts.executableFolder / kSettingsFileName, true};
    const SettingsPlace user{facts.userFolder / kSettingsFileName, false};
    bool installed = false;
    for (const std::filesystem::path& folder : facts.programFolders) {
        installed = installed || platform::isWithin(facts.executableFolder, folder, facts.foldCase);
    }
    // This comes before the installed case because an empty folder would turn the user's path into
    // a bare file name, resolved against the current directory.
    if (facts.userFolder.empty()) {
        return beside;
    }
    // An installed program uses the user's folder even when a settings file lies beside it.
    if (installed) {
        return user;
    }
    // An existing file beside the program wins even if its folder cannot be written; without one,
    // the folder has to be writable.
    return facts.fileBesideExecutable || facts.executableFolderWritable ? beside : user;
}

SettingsPlaceFacts currentSettingsPlaceFacts() {
    SettingsPlaceFacts facts;
    facts.executableFolder = platform::executableDirectory();
    std::error_code ec;
    // With the error code passed in, a failed lookup counts as no file instead of throwing.
    facts.fileBesideExecutable = std::filesystem::exists(facts.executableFolder / kSettingsFileName, ec);
    facts.executableFolderWritable = platform::folderWritable(facts.executableFolder);
    facts.programFolders = platform::systemProgramFolders();
    facts.foldCase = platform::fileNamesFoldCase();
    facts.userFolder = platform::userSettingsFolder();
    return facts;
}

std::filesystem::path settingsFilePath() { return chooseSettingsPlace(currentSettingsPlaceFacts()).file; }

// The result is a view into `text` and lives no longer than it. The carriage return is among the
// blanks so that lines ending in CR LF, split at the line feed, lose the rest of their ending
// here.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// When a key is repeated, the last acceptable value wins.
void parseSettings(std::string_view text, Settings& settings) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // The last line may have no line feed. Then `end` is npos, and adding 1 would wrap to 0
        // and hand back the whole text, so the loop would never end.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The split is at the first equals sign, so a value may contain others.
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
            // A port outside the range is ignored, not clamped: "70000" or "0" keeps the port set
            // before.
            if (leadingUint32(value, number) && number >= 1 && number <= 65535) {
                settings.port = static_cast<std::uint16_t>(number);
            }
        } else if (key == "pairing_code") {
            if (server::isPairingCode(value)) {
                settings.pairingCode = server::normalizePairingCode(value);
            }
        } else if (key == "pairing_secret") {
            if (server::isPairingSecret(value)) {
                settings.pairingSecret = server::normalizePairingCode(value);
            }
        } else if (key == "pairing") {
            // Only these two exact spellings count; "On" or "1" leaves the switch as it was.
            if (value == "on" || value == "off") {
                settings.pairing = value == "on";
            }
        } else if (key == "joystick") {
            if (value == "on" || value == "off") {
                settings.joystick = value == "on";
            }
        }
    }
}

void loadSettings(const std::filesystem::path& path, Settings& settings) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened, as before the first save, leaves the settings as they came in.
    if (!in) {
        return;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // After a read error the partial text is dropped whole, so the settings never mix half a file
    // with the earlier values.
    if (in.bad()) {
        return;
    }
    parseSettings(text, settings);
}

std::string formatSettings(const Settings& settings, std::string_view newline) {
    std::string out;
    out.append(kHeader).append(newline);
    out.append("bind_address=").append(settings.bindAddress).append(newline);
    out.append("port=").append(std::to_string(settings.port)).append(newline);
    // An empty code or secret gets no line; parseSettings would skip an empty value anyway.
    if (!settings.pairingCode.empty()) {
        out.append("pairing_code=").append(settings.pairingCode).append(newline);
    }
    if (!settings.pairingSecret.empty()) {
        out.append("pairing_secret=").append(settings.pairingSecret).append(newline);
    }
    out.append("pairing=").append(settings.pairing ? "on" : "off").append(newline);
    out.append("joystick=").append(settings.joystick ? "on" : "off").append(newline);
    return out;
}

namespace {

// Plenty of bytes for the few that the even draw skips.
template <std::size_t Bytes>
std::string drawn(std::string (*draw)(std::span<const std::uint8_t>)) {
    // An empty draw is tried again with fresh bytes, up to four times in all, while a failing
    // random source ends it at once. In both cases the caller sees failure as an empty string.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::array<std::uint8_t, Bytes> bytes{};
        if (!platform::systemRandomBytes(bytes)) {
            return {};
        }
        std::string out = draw(bytes);
        if (!out.empty()) {
            return out;
        }
    }
    return {};
}

}  // namespace

std::string newPairingCode() { return drawn<64>(server::pairingCodeFromBytes); }

std::string newPairingSecret() { return drawn<128>(server::pairingSecretFromBytes); }

// Existing values are kept. The result is true only when an empty field really gained a value; a
// failed draw leaves it empty and does not count as a change.
bool ensurePairingCode(Settings& settings) {
    const bool madeCode = settings.pairingCode.empty();
    if (madeCode) {
        settings.pairingCode = newPairingCode();
    }
    const bool madeSecret = settings.pairingSecret.empty();
    if (madeSecret) {
        settings.pairingSecret = newPairingSecret();
    }
    return (madeCode && !settings.pairingCode.empty()) || (madeSecret && !settings.pairingSecret.empty());
}

// Both values are drawn before either is stored, so a failure leaves the old pair intact rather
// than a new code beside an old secret.
bool renewPairing(Settings& settings) {
    std::string code = newPairingCode();
    std::string secret = newPairingSecret();
    if (code.empty() || secret.empty()) {
        return false;
    }
    settings.pairingCode = std::move(code);
    settings.pairingSecret = std::move(secret);
    return true;
}

bool saveSettings(const std::filesystem::path& path, const Settings& settings) {
    // The user's folder may not exist yet on a first save.
    if (path.has_parent_path() && !platform::createFolders(path.parent_path())) {
        return false;
    }
    return platform::replaceFile(path, formatSettings(settings, platform::nativeNewline()));
}

}  // namespace rc::app
