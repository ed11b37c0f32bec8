// The embedded table is exactly the files under web/, byte for byte.

#include "server/embedded_assets.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

using rc::test::readFile;

// Files under web/ as the build embeds them: "/"-separated relative paths,
// hidden names left out, sorted by bytes.
std::vector<std::string> pageFiles() {
    // A missing folder gives an empty list, which then has to match an empty table.
    std::vector<std::string> paths;
    const fs::path root = FLYVANE_WEB_DIR;
    if (!fs::is_directory(root)) {
        return paths;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        // UTF-8 with forward slashes on every platform, so the names compare byte for byte with
        // the table's.
        const std::u8string name = fs::relative(entry.path(), root).generic_u8string();
        const std::string relative(name.begin(), name.end());
        // The first test catches a name like ".cache", the second a hidden file or folder further
        // down, as in "img/.cache/a.png".
        if (relative.front() == '.' || relative.find("/.") != std::string::npos) {
            continue;
        }
        paths.push_back(relative);
    }
    // The directory walk has no fixed order, while the table is compared by index.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

TEST(WebAssets, TableMatchesTheWebFolder) {
    const std::vector<std::string> files = pageFiles();
    // Has to stop the test on a mismatch, or the loop below could index past the table.
    ASSERT_EQ(rc::server::embeddedAssetCount, files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& asset = rc::server::embeddedAssets[i];
        EXPECT_EQ(asset.path, files[i]);
        const std::string bytes =
            readFile(fs::path(FLYVANE_WEB_DIR) / fs::path(std::u8string(files[i].begin(), files[i].end())));
        EXPECT_EQ(asset.size, bytes.size()) << files[i];
        // Built with an explicit size, so zero bytes inside images are compared too.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(asset.data), asset.size), bytes) << files[i];
    }
}

TEST(WebAssets, PageFilesArePresent) {
    if (rc::server::embeddedAssetCount == 0) {
        GTEST_SKIP() << "web/ is empty in this checkout";
    }
    // The test above would still pass if a file were gone from both the folder and the table;
    // these names are therefore required outright.
    for (const char* path : {"index.html", "css/app.css", "img/logo.png", "js/websocket.js", "js/controls.js",
                             "js/thumb-worker.js", "js/sticks.js", "js/pacing.js", "js/prefs.js", "js/fullscreen.js",
                             "js/menu.js", "js/link-light.js", "js/rtc.js", "js/app.js",
                             "manifest.webmanifest", "img/icon-180.png", "img/icon-192.png", "img/icon-512.png"}) {
        EXPECT_NE(rc::server::findEmbeddedAsset(path), nullptr) << path;
    }
}
