#pragma once
// The Windows joystick under Wine, for the tests and the benchmark: our fake
// vJoyInterface.dll (fake_vjoy.cpp) in a folder of its own, the registry
// value vJoy's installer writes, and flyvane-relay.exe started under Wine.
// WINEPREFIX names the Windows tests' prefix; FLYVANE_WINDOWS_BUILD the
// Windows build (default: build/windows of this checkout).

#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <signal.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace rc::test::wine {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const fs::path kWindowsBuild = [] {
    const char* dir = std::getenv("FLYVANE_WINDOWS_BUILD");
    return fs::path(dir ? dir : FLYVANE_WINDOWS_BUILD_DEFAULT);
}();
inline constexpr auto kStartTimeout = 60s;  // Wine starts its server on first use
inline const std::string kKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{8E31F76F-74C3-47F1-9550-E041EEDC5FBB}_is1";

// A Unix path as Wine's Z: drive shows it.
inline std::string winPath(const fs::path& path) {
    std::string out = "Z:" + path.string();
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

inline std::vector<std::string> wineEnv(const EnvChanges& more = {}) {
    EnvChanges changes{{"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    for (const auto& [k, v] : more) {
        changes[k] = v;
    }
    return environmentWith(changes);
}

inline bool wineReg(const std::vector<std::string>& args, const EnvChanges& env = {}) {
    std::vector<std::string> argv{"wine", "reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("/reg:64");
    return run(argv, wineEnv(env), 60s).exitCode == 0;
}

// Waits until every Wine program in the prefix has ended and its server
// with them. The first program of a server session sets its desktop up with
// the display it has (none for a console program): a window program must
// start a session of its own.
inline void waitForWineServer() { run({"wineserver", "-w"}, wineEnv(), 60s); }

inline fs::path prefixProgramFilesVJoy() {
    return fs::path(std::getenv("WINEPREFIX")) / "drive_c" / "Program Files" / "vJoy";
}

// One UpdateVJD as the fake recorded it.
struct Update {
    long long micros = 0;
    std::vector<unsigned char> bytes;
    bool ok = false;

    std::int32_t at(std::size_t offset) const {
        std::int32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8 | bytes.at(offset + i));
        }
        return v;
    }
    std::array<std::int32_t, 8> axes() const {
        std::array<std::int32_t, 8> out{};
        for (std::size_t i = 0; i < 8; ++i) {
            out[i] = at(16 + 4 * i);
        }
        return out;
    }
    std::uint32_t buttons() const { return static_cast<std::uint32_t>(at(76)); }
};

// The DLL the fake imports, kept beside it.
inline constexpr const char* kFakeHelper = "fake-vjoy-helper.dll";

// The fake vJoy: its DLL, the DLL it imports and vJoyConfig.exe in a folder
// with a space in its name, as Program Files has, and the file it records to.
struct FakeVJoy {
    TempDir dir{"flyvane-vjoy"};
    fs::path folder = dir.path() / "vJoy x64";
    fs::path log = dir.path() / "calls.log";
    fs::path failFile = dir.path() / "fail.txt";
    fs::path configLog = dir.path() / "config.log";

    FakeVJoy() {
        fs::create_directories(folder);
        fs::copy_file(kWindowsBuild / "fake-vjoy" / "vJoyInterface.dll", folder / "vJoyInterface.dll");
        fs::copy_file(kWindowsBuild / "fake-vjoy" / kFakeHelper, folder / kFakeHelper);
        fs::copy_file(kWindowsBuild / "fake-vjoy" / "vJoyConfig.exe", folder / "vJoyConfig.exe");
    }

    EnvChanges env(const std::string& version, const std::string& fail) const {
        EnvChanges e{{"FLYVANE_FAKE_VJOY_LOG", winPath(log)},
                     {"FLYVANE_FAKE_VJOY_VERSION", version},
                     {"FLYVANE_FAKE_VJOY_CONFIG_LOG", winPath(configLog)}};
        if (!fail.empty()) {
            writeFile(failFile, fail);
            e["FLYVANE_FAKE_VJOY_FAIL_FILE"] = winPath(failFile);
        }
        return e;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(log));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    // Line `n` counted from the first (0) or, with fromEnd, from the last
    // (0 the last); empty when the log has no such line, so that a check of
    // it fails instead of reading past the end.
    std::string lineAt(std::size_t n, bool fromEnd = false) const {
        const std::vector<std::string> all = lines();
        if (n >= all.size()) {
            return {};
        }
        return all[fromEnd ? all.size() - 1 - n : n];
    }

    std::vector<Update> updates() const {
        std::vector<Update> out;
        for (const std::string& line : lines()) {
            if (!line.starts_with("UpdateVJD ")) {
                continue;
            }
            std::istringstream in(line);
            std::string name, id, t, hex, result;
            in >> name >> id >> t >> hex >> result;
            Update u;
            u.micros = std::stoll(t.substr(2));
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                u.bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
            u.ok = result == "ok";
            out.push_back(std::move(u));
        }
        return out;
    }

    // When RelinquishVJD came, in the reports' microseconds; 0 if it did not.
    long long relinquishedAt() const {
        long long at = 0;
        for (const std::string& line : lines()) {
            const std::size_t t = line.find(" t=");
            if (line.starts_with("RelinquishVJD ") && t != std::string::npos) {
                at = std::stoll(line.substr(t + 3));
            }
        }
        return at;
    }

    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& line : lines()) {
            n += line.starts_with(prefix);
        }
        return n;
    }
};

// flyvane-relay.exe, copied into a folder of its own, under Wine.
struct WineRelay {
    TempDir dir{"flyvane-relay-exe"};
    fs::path program = dir.path() / "flyvane-relay.exe";
    std::uint16_t port = 0;
    std::unique_ptr<Process> process;
    std::string joystickLine;

    explicit WineRelay(const fs::path& exe = kWindowsBuild / "bin" / "flyvane-relay.exe") {
        fs::copy_file(exe, program);
    }

    // Starts it with --joystick; true once its joystick line came.
    bool start(const EnvChanges& env) {
        port = freePort();
        process = std::make_unique<Process>(
            std::vector<std::string>{"wine", program.string(), "--bind", "127.0.0.1", "--port",
                                     std::to_string(port), "--pairing", "off", "--joystick"},
            wineEnv(env), Output::pipe(), Output::pipe());
        while (auto line = next(kStartTimeout)) {
            if (line->starts_with("Joystick virtual: ")) {
                joystickLine = *line;
                return true;
            }
        }
        return false;
    }

    std::optional<std::string> next(std::chrono::milliseconds timeout = 20s) {
        auto line = process->line(timeout);
        if (line && !line->empty() && line->back() == '\r') {
            line->pop_back();
        }
        return line;
    }

    // Ctrl+C: under Wine, SIGTERM ends a process the way TerminateProcess
    // does, which nothing in it can answer; SIGINT is the console's Ctrl+C.
    std::optional<int> stop() {
        process->signal(SIGINT);
        return process->waitExit(30s);
    }
};

}  // namespace rc::test::wine
