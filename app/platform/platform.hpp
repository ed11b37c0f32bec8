#pragma once
// The few operating-system services the program needs, behind one interface.
// Each OS has its own implementation files beside this header (*_linux.cpp,
// *_windows.cpp); exactly one set is compiled into a build.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rc::app::platform {

// Directory holding the running executable; the current directory when the
// system cannot tell.
std::filesystem::path executableDirectory();

// IPv4 addresses of the interfaces that are up and not loopback, as dotted
// decimal texts, in the order the system reports them (duplicates kept).
std::vector<std::string> lanIpv4Addresses();

// Opens an address with the user's default handler. Never goes through a
// shell: the address is passed as a single argument.
void openInBrowser(const std::string& address);

// Marks the one running copy of the program per user.
class SingleInstanceGuard {
public:
    explicit SingleInstanceGuard(const std::string& instanceName);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True when this process may run (it is the first copy, or the system
    // could not tell, in which case the program runs unprotected).
    bool acquired() const;

    // In the first copy: true once per request from a later copy to bring the
    // window forward. Polled by the GUI thread, which does the raising itself.
    bool takeActivationRequest();

    struct State;

private:
    std::unique_ptr<State> state;
};

// In a later copy: asks the running copy to restore and raise its window
// with the given title.
void activateExistingWindow(const std::string& instanceName, const std::string& windowTitle);

}  // namespace rc::app::platform
