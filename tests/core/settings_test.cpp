/*
 * Checks how settings are turned from text into a Settings value and back, saved to disk without
 * damaging the old file, and placed either beside the executable or in the user's folder. Parser
 * and formatter are tested on strings alone, then through loadSettings and saveSettings on files
 * in temporary folders. The pairing tests depend on the order of calls: parse first, then
 * ensurePairingCode fills what is missing, and renewPairing replaces what is there. The placement
 * tests feed hand-made facts to chooseSettingsPlace, then check the facts gathered for the running
 * process. Tests that change the umask, folder permissions or a blocking temporary name do so in a
 * fixed order, because later checks depend on the state they leave.
 */
#include "app/core/settings.hpp"
#include "app/platform/platform.hpp"
#include "server/pairing.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace fs = std::filesystem;
using rc::app::Settings;

namespace {

using rc::test::readFile;
using rc::test::writeFile;

using rc::test::TempDir;

// The exact text formatSettings gives for a default Settings. An empty pairing code or secret gets
// no line at all, which is why neither key appears here. Line ends are bare \n; comparisons with a
// file on disk pass it through native() first.
const std::string kDefaultFile =
    "# Flyvane Server configuration. Edited by the desktop app only.\n"
    "bind_address=0.0.0.0\n"
    "port=8765\n"
    "pairing=on\n"
    "joystick=off\n";

// The file is written with the platform's line endings.
std::string native(std::string text) {
#ifdef _WIN32
    // Each \n gains a \r in front, so "port=1\n" becomes "port=1\r\n" on Windows. The input must
    // use bare \n: text that already held \r\n would come out as \r\r\n.
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
#else
    return text;
#endif
}

#ifndef _WIN32
// The effective user id is what permission checks go by, so a program run with raised rights
// counts as root here too.
bool runningAsRoot() { return ::geteuid() == 0; }
#endif

}  // namespace

TEST(Settings, DefaultsAndFormat) {
    Settings s;
    EXPECT_EQ(s.bindAddress, "0.0.0.0");
    EXPECT_EQ(s.port, 8765);
    // Pins the default file byte for byte, so a reordered key or a changed header line fails here
    // before any file is involved.
    EXPECT_EQ(rc::app::formatSettings(s), kDefaultFile);
}

TEST(Settings, ParsesFileContents) {
    struct Case {
        const char* name;
        std::string text;
        // Filled by position: address, port, pairing code, pairing, joystick, pairing secret. Rows
        // that stop early leave joystick off and the secret empty, so a new member must go at the
        // end or every row has to be revised.
        Settings expected;
    };
    // A value that is refused leaves the setting as it was, not reset: after 9008 and 9009, port=0
    // is ignored and 9009 stays. A port is read from its leading digits, so 9002abc gives 9002
    // while abc9003 gives nothing. The range check has to come before any narrowing: 4294975061 is
    // 4294967296 + 7765, so cut to 32 bits it would pass as port 7765.
    const Case cases[] = {
        {"empty file", "", {"0.0.0.0", 8765, "", true}},
        {"written by us", "# Flyvane Server configuration. Edited by the desktop app only.\n"
                          "bind_address=127.0.0.1\nport=9000\n", {"127.0.0.1", 9000, "", true}},
        {"blanks everywhere", " \t port \t = \t 9001 \t\n", {"0.0.0.0", 9001, "", true}},
        {"digits then letters", "port=9002abc\n", {"0.0.0.0", 9002, "", true}},
        {"leading letter", "port=abc9003\n", {"0.0.0.0", 8765, "", true}},
        {"plus sign", "port=+9004\n", {"0.0.0.0", 8765, "", true}},
        {"minus sign", "port=-9005\n", {"0.0.0.0", 8765, "", true}},
        {"zero", "port=0\n", {"0.0.0.0", 8765, "", true}},
        {"lowest", "port=1\n", {"0.0.0.0", 1, "", true}},
        {"highest", "port=65535\n", {"0.0.0.0", 65535, "", true}},
        {"above 16 bits", "port=65536\n", {"0.0.0.0", 8765, "", true}},
        {"above 32 bits", "port=4294967296\n", {"0.0.0.0", 8765, "", true}},
        {"wraps to valid if truncated", "port=4294975061\n", {"0.0.0.0", 8765, "", true}},
        {"empty value", "port=\nbind_address=  \t\n", {"0.0.0.0", 8765, "", true}},
        {"capital keys", "PORT=9006\nPort=9007\nBIND_ADDRESS=1.2.3.4\nBind_address=1.2.3.5\n", {"0.0.0.0", 8765, "", true}},
        {"other interface", "bind_address=192.168.1.50\n", {"192.168.1.50", 8765, "", true}},
        {"not an address", "bind_address=not an address\n", {"not an address", 8765, "", true}},
        {"second equals in value", "bind_address=a=b\n", {"a=b", 8765, "", true}},
        {"later valid wins", "port=9008\nport=9009\nport=0\n", {"0.0.0.0", 9009, "", true}},
        {"crlf", "bind_address=10.0.0.1\r\nport=9010\r\n", {"10.0.0.1", 9010, "", true}},
        {"no final newline", "port=9011", {"0.0.0.0", 9011, "", true}},
        {"comment", "#port=9012\n  \t# port=9013\n", {"0.0.0.0", 8765, "", true}},
        {"no equals", "port 9014\n", {"0.0.0.0", 8765, "", true}},
        {"unknown key", "colour=9015\n", {"0.0.0.0", 8765, "", true}},
        // Pairing: on unless the file says off; a code only in its own form.
        {"pairing off", "pairing=off\n", {"0.0.0.0", 8765, "", false}},
        {"pairing on", "pairing=off\npairing=on\n", {"0.0.0.0", 8765, "", true}},
        {"pairing neither", "pairing=no\npairing=OFF\n", {"0.0.0.0", 8765, "", true}},
        {"code", "pairing_code=K7M2QP\n", {"0.0.0.0", 8765, "K7M2QP", true}},
        {"code typed in lower case", "pairing_code= k7m2qp \n", {"0.0.0.0", 8765, "K7M2QP", true}},
        {"code with a look-alike", "pairing_code=K7M2Q0\n", {"0.0.0.0", 8765, "", true}},
        {"code too short", "pairing_code=K7M2Q\n", {"0.0.0.0", 8765, "", true}},
        {"code too long", "pairing_code=K7M2QPP\n", {"0.0.0.0", 8765, "", true}},
        // The secret: 26 characters of the code's alphabet, case folded.
        {"secret", "pairing_secret=ABCDEFGHJKMNPQRSTUVWXYZ234\n",
         {"0.0.0.0", 8765, "", true, false, "ABCDEFGHJKMNPQRSTUVWXYZ234"}},
        {"secret in lower case", "pairing_secret= abcdefghjkmnpqrstuvwxyz234 \n",
         {"0.0.0.0", 8765, "", true, false, "ABCDEFGHJKMNPQRSTUVWXYZ234"}},
        {"secret with a look-alike", "pairing_secret=ABCDEFGHJKMNPQRSTUVWXYZ230\n", {"0.0.0.0", 8765, "", true}},
        {"secret too short", "pairing_secret=ABCDEFGHJKMNPQRSTUVWXYZ23\n", {"0.0.0.0", 8765, "", true}},
        {"secret too long", "pairing_secret=ABCDEFGHJKMNPQRSTUVWXYZ2345\n", {"0.0.0.0", 8765, "", true}},
        {"a code is no secret", "pairing_secret=K7M2QP\n", {"0.0.0.0", 8765, "", true}},
        // The virtual joystick: off unless the file says on.
        {"joystick on", "joystick=on\n", {"0.0.0.0", 8765, "", true, true}},
        {"joystick off after on", "joystick=on\njoystick = off \r\n", {"0.0.0.0", 8765, "", true, false}},
        {"joystick neither on nor off", "joystick=on\njoystick=yes\njoystick=ON\njoystick=1\n", {"0.0.0.0", 8765, "", true, true}},
        {"joystick empty", "joystick=\n", {"0.0.0.0", 8765, "", true, false}},
    };
    for (const Case& c : cases) {
        // A fresh value for each row, because parseSettings changes only the settings it finds
        // valid values for; a shared one would carry results from row to row.
        Settings s;
        rc::app::parseSettings(c.text, s);
        EXPECT_EQ(s, c.expected) << c.name;
    }
}

TEST(Settings, PairingKeysAreWrittenAndReadBack) {
    Settings s{"127.0.0.1", 9000, "K7M2QP", false};
    const std::string text = rc::app::formatSettings(s);
    // The code is written because it is set; the secret is still empty and so has no line. Pairing
    // being off does not drop the code, so it is still there if pairing is turned on again.
    EXPECT_EQ(text, "# Flyvane Server configuration. Edited by the desktop app only.\n"
                    "bind_address=127.0.0.1\nport=9000\npairing_code=K7M2QP\npairing=off\njoystick=off\n");
    Settings back;
    rc::app::parseSettings(text, back);
    EXPECT_EQ(back, s);
    // With the secret set, its line appears between the code and the pairing switch, and nothing
    // else in the text moves.
    s.pairingSecret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
    const std::string withSecret = rc::app::formatSettings(s);
    EXPECT_EQ(withSecret, "# Flyvane Server configuration. Edited by the desktop app only.\n"
                          "bind_address=127.0.0.1\nport=9000\npairing_code=K7M2QP\n"
                          "pairing_secret=ABCDEFGHJKMNPQRSTUVWXYZ234\npairing=off\njoystick=off\n");
    Settings again;
    rc::app::parseSettings(withSecret, again);
    EXPECT_EQ(again, s);
}

// A file with a code from before the secret keeps its code (the phones that
// typed it stay paired) and gets a secret; "Novo código" makes both anew.
TEST(Settings, TheSecretIsMadeBesideAnOldCodeAndRenewedWithIt) {
    Settings s;
    rc::app::parseSettings("pairing_code=K7M2QP\n", s);
    // True means something was made. The code is already present, so here it reports the secret
    // alone.
    ASSERT_TRUE(rc::app::ensurePairingCode(s));
    EXPECT_EQ(s.pairingCode, "K7M2QP");
    EXPECT_TRUE(rc::server::isPairingSecret(s.pairingSecret)) << s.pairingSecret;
    // A full copy, so the next check covers every setting and not only the pairing ones.
    const Settings made = s;
    // With both code and secret in place the call makes nothing, returns false and must leave the
    // value untouched.
    EXPECT_FALSE(rc::app::ensurePairingCode(s));
    EXPECT_EQ(s, made);
    ASSERT_TRUE(rc::app::renewPairing(s));
    EXPECT_TRUE(rc::server::isPairingCode(s.pairingCode));
    EXPECT_TRUE(rc::server::isPairingSecret(s.pairingSecret));
    // Being well formed is not enough, since the old secret was well formed too; the new one must
    // also differ from it.
    EXPECT_NE(s.pairingSecret, made.pairingSecret);
    EXPECT_NE(rc::app::newPairingSecret(), rc::app::newPairingSecret());
}

#ifndef _WIN32
// The file holds the secret: it is its owner's only, however it was before
// and whatever the umask, and replaced whole.
TEST(Settings, TheFileIsReadableByItsOwnerOnly) {
    TempDir dir;
    const fs::path file = dir.path() / rc::app::kSettingsFileName;
    writeFile(file, "port=9000\n");
    // Mode 0646: readable by all and writable by others, so a save that kept the old file's mode
    // would be caught below.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read | fs::perms::others_write);
    // Must match the name saveSettings uses for its temporary file, the full file name with .tmp
    // added; otherwise the leftover would not be in its way.
    const fs::path temp = file.string() + ".tmp";
    writeFile(temp, "left from a crash\n");  // the temporary file too may be there already
    fs::permissions(temp, fs::perms::all);
    // With a umask of 0 nothing is stripped from the mode of a new file, so the result can only be
    // private if saveSettings sets the mode itself. The umask belongs to the whole process, so the
    // old one is kept to be put back.
    const mode_t before = ::umask(0);
    Settings s;
    s.pairingCode = "K7M2QP";
    s.pairingSecret = "ABCDEFGHJKMNPQRSTUVWXYZ234";
    // The result is held back and asserted after the umask is restored: ASSERT_TRUE returns from
    // the test on failure and would leave every later test running with a umask of 0.
    const bool saved = rc::app::saveSettings(file, s);
    ::umask(before);
    ASSERT_TRUE(saved);
    // Mode 0600. Masking with perms::all keeps just the nine read, write and execute bits for the
    // comparison.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(temp));
    Settings back;
    rc::app::loadSettings(file, back);
    EXPECT_EQ(back, s);
    // A fresh file too.
    const fs::path fresh = dir.path() / "sub" / rc::app::kSettingsFileName;
    // The folder "sub" does not exist yet, so this save also has to create it. It runs under the
    // restored umask, with no older file to take a mode from.
    ASSERT_TRUE(rc::app::saveSettings(fresh, s));
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

// A file from before pairing: pairing is on, and a code is made once (from
// the system's random source) and then kept.
TEST(Settings, AnOldFileGetsPairingOnAndACodeMadeOnce) {
    Settings s;
    rc::app::parseSettings("bind_address=0.0.0.0\nport=8765\n", s);
    EXPECT_TRUE(s.pairing);
    EXPECT_TRUE(s.pairingCode.empty());
    // Both code and secret are missing here, unlike in the old-code test above, where the code was
    // kept.
    ASSERT_TRUE(rc::app::ensurePairingCode(s));
    EXPECT_TRUE(rc::server::isPairingCode(s.pairingCode)) << s.pairingCode;
    const std::string made = s.pairingCode;
    // The second call must not replace the code, or phones paired with the first one would stop
    // matching.
    EXPECT_FALSE(rc::app::ensurePairingCode(s));
    EXPECT_EQ(s.pairingCode, made);
    // Fresh codes differ (two equal ones in a row: 1 in 887 million).
    EXPECT_NE(rc::app::newPairingCode(), rc::app::newPairingCode());
}

TEST(Settings, TrimRemovesOnlyBlanks) {
    // Line ends count as blanks along with spaces and tabs, but a blank between other characters
    // stays. Text of blanks alone trims to the empty string.
    EXPECT_EQ(rc::app::trim(" \t\r\nab c\n\r\t "), "ab c");
    EXPECT_EQ(rc::app::trim(" \t "), "");
    EXPECT_EQ(rc::app::trim("x"), "x");
}

TEST(Settings, MissingFileKeepsDefaultsAndSaveCreatesTheDefaultFile) {
    TempDir dir;
    fs::path file = dir.path() / "flyvane-server.conf";
    Settings s;
    // A missing file is not an error to the caller: the value passed in simply stays as it was.
    rc::app::loadSettings(file, s);
    EXPECT_EQ(s, Settings{});
    ASSERT_TRUE(rc::app::saveSettings(file, s));
    EXPECT_EQ(readFile(file), native(kDefaultFile));
    // The temporary file is only a step on the way and must be gone once the save has succeeded.
    EXPECT_FALSE(fs::exists(dir.path() / "flyvane-server.conf.tmp"));
}

TEST(Settings, RoundTripReplacesHandEdits) {
    TempDir dir;
    fs::path file = dir.path() / "flyvane-server.conf";
    // Mixes line ends, blanks round the equals sign, an unknown key and a port above 65535. Of all
    // this only the address is taken; the port stays at 8765.
    writeFile(file, "# mine\nextra=1\r\nbind_address = 192.168.0.7 \r\nport=70000\r\n");
    Settings s;
    rc::app::loadSettings(file, s);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas inside them would split the macro's arguments.
    EXPECT_EQ(s, (Settings{"192.168.0.7", 8765, "", true}));
    s.port = 9100;
    s.joystick = true;
    ASSERT_TRUE(rc::app::saveSettings(file, s));
    // The file is rewritten from the settings alone, so the user's own comment and the unknown key
    // are gone.
    EXPECT_EQ(readFile(file),
              native("# Flyvane Server configuration. Edited by the desktop app only.\n"
                     "bind_address=192.168.0.7\nport=9100\npairing=on\njoystick=on\n"));
    Settings again;
    rc::app::loadSettings(file, again);
    EXPECT_EQ(again, s);
}

TEST(Settings, FailedSaveLeavesTheOldFileIntact) {
    {
        // A path whose parent is a file cannot be written by anyone, root included.
        TempDir dir;
        fs::path blocker = dir.path() / "not-a-dir";
        writeFile(blocker, "x");
        // The parent is a regular file, so saveSettings can neither create the folder nor open
        // anything below it, and must report that by returning false.
        EXPECT_FALSE(rc::app::saveSettings(blocker / "flyvane-server.conf", Settings{}));
    }
    TempDir dir;
    fs::path file = dir.path() / "flyvane-server.conf";
    const std::string old = "bind_address=10.1.1.1\nport=9200\n";
    writeFile(file, old);

    // A directory squatting on the temporary name makes the write fail.
    fs::create_directory(dir.path() / "flyvane-server.conf.tmp");
    // The values to save differ from those in the old file, so a partial or direct write to it
    // would show in the comparison that follows.
    EXPECT_FALSE(rc::app::saveSettings(file, Settings{}));
    EXPECT_EQ(readFile(file), old);
    // Cleared away so that the next failure comes from the folder's permissions and not from this
    // directory.
    fs::remove(dir.path() / "flyvane-server.conf.tmp");

#ifndef _WIN32
    // An unwritable directory (root ignores directory permissions).
    if (!runningAsRoot()) {
        // Mode 0500: the folder can still be entered and its files read, which the check below
        // needs, but no temporary file can be created in it.
        fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(rc::app::saveSettings(file, Settings{}));
        EXPECT_EQ(readFile(file), old);
    }
#endif
}

TEST(Settings, FullDiskLeavesTheOldFileIntact) {
    // The device exists on Linux but not on every system, so the test is skipped where it is
    // missing.
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // Writing through a symlink named like the temporary file reaches
    // /dev/full, which fails every write like a full disk.
    TempDir dir;
    fs::path file = dir.path() / "flyvane-server.conf";
    const std::string old = "port=9300\n";
    writeFile(file, old);
    fs::create_symlink("/dev/full", dir.path() / "flyvane-server.conf.tmp");
    // Opening succeeds and only the writing fails, so saveSettings must notice write errors before
    // it replaces the old file.
    EXPECT_FALSE(rc::app::saveSettings(file, Settings{"1.2.3.4", 1, "", true}));
    EXPECT_EQ(readFile(file), old);
}

TEST(Settings, FileLivesBesideTheExecutable) {
    fs::path dir = rc::app::platform::executableDirectory();
#ifdef _WIN32
    // Ties the reported folder to the real one by looking for the test program itself, so renaming
    // the test target means changing the name here and below.
    EXPECT_TRUE(fs::exists(dir / "core_tests.exe")) << dir;
#else
    EXPECT_TRUE(fs::exists(dir / "core_tests")) << dir;
#endif
    // Holds because the tests run from a writable build folder outside the program folders; run
    // from an installed place, the path would be in the user's folder. The name is spelled out, so
    // a changed constant is noticed here.
    EXPECT_EQ(rc::app::settingsFilePath(), dir / "flyvane-server.conf");
}

// ---- where the file lives ----------------------------------------------------

namespace {

using rc::app::SettingsPlace;
using rc::app::SettingsPlaceFacts;

// The system's program folders, the user's folder, and executables' folders:
// installed, in the second program folder, installed but spelled in other
// case, beside a program folder, and portable.
#ifdef _WIN32
const fs::path kProgramFiles = L"C:\\Program Files";
const fs::path kProgramFilesX86 = L"C:\\Program Files (x86)";
const fs::path kUserFolder = L"C:\\Users\\ana\\AppData\\Roaming\\Flyvane";
const fs::path kInstalled = L"C:\\Program Files\\Flyvane";
const fs::path kInstalled32 = L"C:\\Program Files (x86)\\Flyvane";
const fs::path kOtherCase = L"c:\\PROGRAM FILES\\Flyvane";
// Shares its first characters with the program folder but is a different folder; a plain
// comparison of string prefixes would take it for installed.
const fs::path kLookalike = L"C:\\Program Files Backup\\Flyvane";
const fs::path kPortable = L"C:\\Users\\ana\\Downloads\\flyvane-windows";
#else
const fs::path kProgramFiles = "/usr";
// One program folder is enough on this side, so both names stand for /usr and the lists built from
// them hold it twice.
const fs::path kProgramFilesX86 = "/usr";
const fs::path kUserFolder = "/home/ana/.config/flyvane";
const fs::path kInstalled = "/usr/bin";
const fs::path kInstalled32 = "/usr/local/bin";
// Here the odd spelling is a detour and not letter case: it normalises to /usr/bin, which lies
// inside /usr.
const fs::path kOtherCase = "/usr/games/../bin";
const fs::path kLookalike = "/usrlocal/bin";
const fs::path kPortable = "/home/ana/flyvane/build/release/bin";
#endif

}  // namespace

TEST(SettingsPlace, TheRuleOverEveryFact) {
    struct Case {
        const char* name;
        fs::path exe;
        bool fileThere;
        bool writable;
        fs::path userFolder;
        // False in every row; folding is tried separately after the loop.
        bool foldCase;
        bool beside;  // expected: beside the executable, else in the user's folder
    };
    // The rows fix the order of the rule. With no user folder the file goes beside the executable,
    // whatever else is true. Otherwise a program folder sends it to the user's folder, even if it
    // is writable or already holds a file. Anywhere else the file stays beside the executable if
    // it is already there or the folder is writable, and goes to the user's folder if neither
    // holds.
    const std::vector<Case> cases = {
        {"portable folder, writable, no file yet", kPortable, false, true, kUserFolder, false, true},
        {"portable folder with its file", kPortable, true, true, kUserFolder, false, true},
        {"read-only folder with a file the user put there", kPortable, true, false, kUserFolder, false, true},
        {"read-only folder without a file", kPortable, false, false, kUserFolder, false, false},
        {"installed, writable to an administrator", kInstalled, false, true, kUserFolder, false, false},
        {"installed with a file beside it", kInstalled, true, true, kUserFolder, false, false},
        {"installed, read-only", kInstalled, false, false, kUserFolder, false, false},
        {"the second program folder", kInstalled32, false, true, kUserFolder, false, false},
        {"a name that only starts like a program folder", kLookalike, false, true, kUserFolder, false, true},
        {"no user folder known: beside is all there is", kPortable, false, false, fs::path{}, false, true},
        {"installed and no user folder", kInstalled, false, false, fs::path{}, false, true},
    };
    for (const Case& c : cases) {
        SettingsPlaceFacts facts;
        facts.executableFolder = c.exe;
        facts.fileBesideExecutable = c.fileThere;
        facts.executableFolderWritable = c.writable;
        facts.programFolders = {kProgramFiles, kProgramFilesX86};
        facts.foldCase = c.foldCase;
        facts.userFolder = c.userFolder;
        const SettingsPlace place = rc::app::chooseSettingsPlace(facts);
        // Both the path and the flag are compared, so a right path with the wrong flag still
        // fails.
        const SettingsPlace expected = c.beside ? SettingsPlace{c.exe / "flyvane-server.conf", true}
                                                : SettingsPlace{c.userFolder / "flyvane-server.conf", false};
        EXPECT_EQ(place, expected) << c.name << ": " << place.file;
    }

    // Folded case and normalised names: only where the system's names fold.
    SettingsPlaceFacts facts;
    facts.executableFolder = kOtherCase;
    // Writable, so only recognising the program folder can send the file to the user's folder.
    facts.executableFolderWritable = true;
    facts.programFolders = {kProgramFiles};
    facts.userFolder = kUserFolder;
    facts.foldCase = true;
    EXPECT_FALSE(rc::app::chooseSettingsPlace(facts).besideExecutable) << kOtherCase;
#ifdef _WIN32
    // Without folding, PROGRAM FILES is not Program Files, so the same folder counts as portable.
    // Only Windows can show this: the other path normalises into /usr with or without folding.
    facts.foldCase = false;
    EXPECT_TRUE(rc::app::chooseSettingsPlace(facts).besideExecutable) << kOtherCase;
#endif
}

TEST(SettingsPlace, WithinAFolder) {
    using rc::app::platform::isWithin;
    EXPECT_TRUE(isWithin("/usr/bin", "/usr", false));
    // A folder counts as being within itself, and a trailing slash makes no difference.
    EXPECT_TRUE(isWithin("/usr", "/usr/", false));
    EXPECT_TRUE(isWithin("/usr/local/../bin/", "/usr", false));
    // Normalises to /home/bin, so starting with /usr is not enough; the dots must be resolved
    // before comparing.
    EXPECT_FALSE(isWithin("/usr/../home/bin", "/usr", false));
    // Whole path components are compared: usrx is not usr.
    EXPECT_FALSE(isWithin("/usrx/bin", "/usr", false));
    EXPECT_FALSE(isWithin("/home/usr/bin", "/usr", false));
    EXPECT_FALSE(isWithin("/USR/bin", "/usr", false));
    EXPECT_TRUE(isWithin("/USR/bin", "/usr", true));
    // An empty folder contains nothing, so a program folder that could not be found does not make
    // every path look installed.
    EXPECT_FALSE(isWithin("/usr/bin", "", false));
    EXPECT_FALSE(isWithin("/usr", "/usr/bin", false));
}

#ifndef _WIN32
// Linux's rule; the paths are Linux paths.
TEST(SettingsPlace, XdgConfigHomeFromTheVariables) {
    using rc::app::platform::xdgConfigHome;
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // An absolute xdg value wins, even without a home. Otherwise an absolute home gets .config
    // added, and if neither is absolute the result is an empty path, the same value that stands
    // for no known user folder in the placement rule.
    const Case cases[] = {
        {"/home/ana/cfg", "/home/ana", "/home/ana/cfg"},
        {"", "/home/ana", "/home/ana/.config"},         // unset reads as empty
        {"cfg", "/home/ana", "/home/ana/.config"},      // relative: invalid, ignored
        {"/srv/cfg", "", "/srv/cfg"},
        {"", "", ""},
        {"", "relative/home", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xdgConfigHome(c.xdg, c.home), fs::path(c.expected)) << c.xdg << " | " << c.home;
    }
}
#endif

TEST(SettingsPlace, SaveCreatesTheMissingFolders) {
    TempDir dir;
    const fs::path folder = dir.path() / "config" / "flyvane";
    const fs::path file = folder / "flyvane-server.conf";
    ASSERT_TRUE(rc::app::saveSettings(file, Settings{"127.0.0.1", 9400, "", true}));
    EXPECT_EQ(readFile(file), native("# Flyvane Server configuration. Edited by the desktop app only.\n"
                                     "bind_address=127.0.0.1\nport=9400\npairing=on\njoystick=off\n"));
#ifndef _WIN32
    // Made private, as the user's configuration folders are.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The parent was missing as well, so every folder created on the way must be 0700, not only
    // the last one.
    EXPECT_EQ(fs::status(folder.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    // An existing folder is used as it is.
    ASSERT_TRUE(rc::app::saveSettings(file, Settings{"127.0.0.1", 9401, "", true}));
    Settings again;
    rc::app::loadSettings(file, again);
    // The second save must replace the first one's 9400, with the folders now already there.
    EXPECT_EQ(again.port, 9401);
}

TEST(SettingsPlace, ThisProcessGathersItsFacts) {
    const SettingsPlaceFacts facts = rc::app::currentSettingsPlaceFacts();
    EXPECT_EQ(facts.executableFolder, rc::app::platform::executableDirectory());
    EXPECT_FALSE(facts.programFolders.empty());
    // Needs an environment in which the user's folder can be found; run without one, this check
    // and the name check below fail.
    EXPECT_FALSE(facts.userFolder.empty());
#ifdef _WIN32
    EXPECT_EQ(facts.userFolder.filename(), fs::path(L"Flyvane"));
    EXPECT_TRUE(facts.foldCase);
#else
    EXPECT_EQ(facts.userFolder.filename(), fs::path("flyvane"));
    // Compared as a whole list, so adding another program folder on this side means changing this
    // line.
    EXPECT_EQ(facts.programFolders, std::vector<fs::path>{"/usr"});
    EXPECT_FALSE(facts.foldCase);
#endif
    // The test program's own folder: the build tree, writable.
    EXPECT_TRUE(facts.executableFolderWritable);
    TempDir dir;
    EXPECT_TRUE(rc::app::platform::folderWritable(dir.path()));
    // A folder that does not exist counts as not writable, even though its parent would allow it
    // to be created.
    EXPECT_FALSE(rc::app::platform::folderWritable(dir.path() / "missing"));
}
