// The platform's file operations that every system shares.

#include "app/platform/platform.hpp"
#include "app/platform/platform_detail.hpp"

#include <system_error>

namespace rc::app::platform {

bool replaceFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    std::FILE* file = openForWriting(temp);
    if (file == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The bytes reach the disk before the rename makes them current.
    ok = ok && detail::flushToDisk(file);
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

}  // namespace rc::app::platform
