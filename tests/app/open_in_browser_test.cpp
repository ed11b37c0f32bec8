/*
 * Runs openInBrowser against a shell script that takes the place of xdg-open, then checks what
 * reached the script. The fixture writes the script into a temporary directory and leads PATH to
 * it; the script leaves its findings in files there. Each test opens an address, waits for the
 * args file, and reads results only after that.
 */
#include "app/platform/platform.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Puts a stand-in `xdg-open` first on PATH for the test's duration; it
// records its arguments (one per line) and its open descriptors.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        const fs::path script = dir / "xdg-open";
        // Both lists are written under temporary names and renamed once complete, fds before args.
        // When args exists, both can therefore be read whole.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir / "args.tmp").string()
                              << "'\nls /proc/$$/fd > '" << (dir / "fds.tmp").string() << "'\n"
                              << "mv '" << (dir / "fds.tmp").string() << "' '" << (dir / "fds").string() << "'\n"
                              << "mv '" << (dir / "args.tmp").string() << "' '" << (dir / "args").string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        oldPath = path != nullptr ? path : "";
        ::setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    }

    void TearDown() override {
        ::setenv("PATH", oldPath.c_str(), 1);
    }

    bool waitForOutput() {
        return rc::test::eventually([&] { return fs::exists(dir / "args"); }, 5s, 10ms);
    }

    rc::test::TempDir temp{"flyvane-open"};
    // Must stay below temp: members are initialised in declaration order, and this one reads temp.
    const fs::path dir = temp.path();
    std::string oldPath;
};

TEST_F(FakeOpener, AddressIsOneArgumentNeverShellSyntax) {
    const std::string address = "http://192.168.0.10:8080/?a=1;touch pwned&b=$(id) `id` \"q\"";
    rc::app::platform::openInBrowser(address);
    ASSERT_TRUE(waitForOutput());
    EXPECT_EQ(rc::test::readFile(dir / "args"), address + "\n");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(FakeOpener, ListeningSocketsAreNotHandedToTheBrowser) {
    // Like the server's sockets: no close-on-exec flag.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Descriptors 0 to 2 are the standard streams, which the script may have open anyway, so a
    // lower number would prove nothing.
    ASSERT_GE(fd, 3);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the kernel picks a free one.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    rc::app::platform::openInBrowser("http://127.0.0.1:1/");
    ASSERT_TRUE(waitForOutput());
    ::close(fd);

    // $$ in the script is the shell's process id, so these are the opened program's descriptors,
    // not those of ls.
    std::istringstream fds(rc::test::readFile(dir / "fds"));
    std::string entry;
    while (fds >> entry) {
        EXPECT_NE(entry, std::to_string(fd)) << "the socket reached the opened program";
    }
}

}  // namespace
