// The platform's file operations that every system shares.

#include "app/platform/platform.hpp"
#include "app/platform/platform_detail.hpp"

#include <algorithm>
#include <vector>
#include <system_error>

namespace rc::app::platform {

namespace {

// The path's elements after lexical normalisation, without the empty one a
// trailing separator leaves.
std::vector<std::filesystem::path::string_type> elements(const std::filesystem::path& path) {
    std::vector<std::filesystem::path::string_type> out;
    for (const auto& element : path.lexically_normal()) {
        if (!element.empty()) {
            out.push_back(element.native());
        }
    }
    return out;
}

template <typename Char>
Char asciiLower(Char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<Char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string pathUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder, bool foldCase) {
    const auto inner = elements(path);
    const auto outer = elements(folder);
    if (outer.empty() || inner.size() < outer.size()) {
        return false;
    }
    return std::equal(outer.begin(), outer.end(), inner.begin(), [foldCase](const auto& a, const auto& b) {
        if (!foldCase) {
            return a == b;
        }
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](auto x, auto y) { return asciiLower(x) == asciiLower(y); });
    });
}

std::filesystem::path xdgConfigHome(std::string_view xdgConfigHomeValue, std::string_view home) {
    // A relative value is invalid by the XDG rules and ignored, like an empty one.
    const std::filesystem::path configured{std::string(xdgConfigHomeValue)};
    if (!xdgConfigHomeValue.empty() && configured.is_absolute()) {
        return configured;
    }
    const std::filesystem::path homePath{std::string(home)};
    if (home.empty() || !homePath.is_absolute()) {
        return {};
    }
    return homePath / ".config";
}

bool createFolders(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        return true;
    }
    // The missing ones, outermost first: only those become private.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (std::filesystem::create_directory(*it, ec)) {
            std::filesystem::permissions(*it, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        } else if (!std::filesystem::is_directory(*it, ec)) {
            return false;  // another process may have made it meanwhile; anything else fails
        }
    }
    return std::filesystem::is_directory(folder, ec);
}

bool replaceFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    std::FILE* file = openPrivateForWriting(temp);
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
