#pragma once
// A fresh directory under the system's temp folder, removed with everything
// in it by the destructor. Header-only and portable, so that the core tests
// (which link no sockets) and the Windows build can use it too.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace rc::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "flyvane-test") {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        std::random_device random;
        // A name another run already holds is skipped; a folder that cannot
        // be made at all leaves the path empty.
        for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
            const fs::path candidate = base / (prefix + "-" + std::to_string(random()));
            if (fs::create_directory(candidate, ec)) {
                fs::permissions(candidate, fs::perms::owner_all, ec);
                dir = candidate;
                return;
            }
        }
    }

    ~TempDir() {
        if (dir.empty()) {
            return;
        }
        std::error_code ec;
        // A test may have made it read-only.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path dir;
};

}  // namespace rc::test
