#include "app/gui/window_title.hpp"
#include "app/platform/platform.hpp"
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using rc::app::platform::activateExistingWindow;
using rc::app::platform::SingleInstanceGuard;

namespace {

// A name of its own per test process, so the real program's lock (and the
// window tests that hold it) are never involved.
std::string testInstanceName() { return "flyvane-guard-test-" + std::to_string(::getpid()); }

constexpr const char* kTitle = rc::app::kWindowTitle;
constexpr uid_t kOtherUid = 65534;  // nobody
constexpr gid_t kOtherGid = 65534;
constexpr int kCannotSwitchUser = 90;  // e.g. a user namespace without that id

bool activationRequested(SingleInstanceGuard& guard) {
    using namespace std::chrono_literals;
    return rc::test::eventually([&] { return guard.takeActivationRequest(); }, 5s, 10ms);
}

// Runs `body` in a child process under another user id; its return value is
// the child's exit code.
int runAsOtherUser(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return 99;
    }
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) {
            ::_exit(kCannotSwitchUser);
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 98;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Connects straight to the running copy of `ownerUid` and asks for its window
// the way a later copy does; returns once that copy has closed the request,
// i.e. after it decided whether to honour it. 0 when that happened.
int requestFrom(const std::string& name, uid_t ownerUid) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = name + "." + std::to_string(ownerUid);
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return 2;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return 2;
    }
    const char byte = 1;
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
        // The running copy may decide and close before the byte is sent.
        const bool closedAlready = errno == EPIPE || errno == ECONNRESET;
        ::close(fd);
        return closedAlready ? 0 : 3;
    }
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char reply = 0;
    const ssize_t n = ::recv(fd, &reply, 1, 0);
    // Closed unread, the end shows as a reset rather than as end of stream.
    const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
    ::close(fd);
    return closed ? 0 : 4;
}

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace

TEST(SingleInstanceGuard, FirstCopyHoldsTheLockUntilItEnds) {
    const std::string name = testInstanceName();
    {
        SingleInstanceGuard first(name);
        ASSERT_TRUE(first.acquired());
        SingleInstanceGuard second(name);
        EXPECT_FALSE(second.acquired());
        SingleInstanceGuard third(name);
        EXPECT_FALSE(third.acquired());
    }
    SingleInstanceGuard again(name);
    EXPECT_TRUE(again.acquired()) << "the lock outlived the copy that held it";
}

TEST(SingleInstanceGuard, EachRequestOfALaterCopyIsTakenOnce) {
    const std::string name = testInstanceName();
    SingleInstanceGuard first(name);
    ASSERT_TRUE(first.acquired());
    EXPECT_FALSE(first.takeActivationRequest());

    for (int round = 0; round < 2; ++round) {
        SingleInstanceGuard later(name);
        ASSERT_FALSE(later.acquired());
        activateExistingWindow(name, kTitle);
        EXPECT_TRUE(activationRequested(first)) << "round " << round;
        EXPECT_FALSE(first.takeActivationRequest()) << "round " << round;
    }
}

TEST(SingleInstanceGuard, AskingWithNoCopyRunningDoesNothing) {
    // The running copy may have just ended: the later one must not hang or fail.
    activateExistingWindow(testInstanceName(), kTitle);
    SingleInstanceGuard first(testInstanceName());
    EXPECT_TRUE(first.acquired());
    EXPECT_FALSE(first.takeActivationRequest());
}

TEST(SingleInstanceGuard, AnotherUserRunsACopyOfTheirOwn) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    const std::string name = testInstanceName();
    SingleInstanceGuard mine(name);
    ASSERT_TRUE(mine.acquired());
    const int code = runAsOtherUser([&name] {
        SingleInstanceGuard theirs(name);
        SingleInstanceGuard theirSecond(name);
        return theirs.acquired() && !theirSecond.acquired() ? 0 : 1;
    });
    if (code == kCannotSwitchUser) {
        GTEST_SKIP() << "cannot act as user " << kOtherUid;
    }
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(mine.takeActivationRequest());
}

TEST(SingleInstanceGuard, RequestsAreHonouredOnlyFromTheSameUser) {
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root to act as a second user";
    }
    const std::string name = testInstanceName();
    SingleInstanceGuard mine(name);
    ASSERT_TRUE(mine.acquired());

    struct Case {
        const char* who;
        bool otherUser;
        bool honoured;
    };
    for (const Case& c : std::vector<Case>{{"same user", false, true}, {"other user", true, false}}) {
        SCOPED_TRACE(c.who);
        const uid_t owner = ::getuid();
        const int code = c.otherUser ? runAsOtherUser([&] { return requestFrom(name, owner); })
                                     : requestFrom(name, owner);
        if (code == kCannotSwitchUser) {
            GTEST_SKIP() << "cannot act as user " << kOtherUid;
        }
        ASSERT_EQ(code, 0) << "the request did not reach the running copy";
        EXPECT_EQ(mine.takeActivationRequest(), c.honoured);
    }
}
