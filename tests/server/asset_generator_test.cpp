// The asset table generator, run by the build over a fixture folder.

#include "server/embedded_assets.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace rc::server;
namespace fs = std::filesystem;

namespace {

using rc::test::readFile;

// Table paths are UTF-8 whatever the system's code page.
fs::path utf8Path(const char* text) { return fs::path(reinterpret_cast<const char8_t*>(text)); }

// Built from pointer and size, so zero bytes inside an asset survive and an asset of size 0 gives
// an empty string.
std::string bytesOf(const EmbeddedAsset& asset) {
    return std::string(reinterpret_cast<const char*>(asset.data), static_cast<std::size_t>(asset.size));
}

}  // namespace

TEST(AssetGenerator, ListsEveryFileSortedByPathBytes) {
    // Byte order puts capitals before lower case: "B.txt" (0x42) comes ahead of "a.css" (0x61),
    // which a case-blind sort would swap.
    const std::vector<std::string> expected = {"B.txt",     "a.css",      "b/zeros.bin",
                                               "empty.txt", "index.html", "with space ü.txt"};
    // Must stop the test on a mismatch, since the loop below indexes the table by the expected
    // count.
    ASSERT_EQ(embeddedAssetCount, expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(embeddedAssets[i].path, expected[i]);
    }
}

TEST(AssetGenerator, KeepsTheExactBytes) {
    for (std::uint64_t i = 0; i < embeddedAssetCount; ++i) {
        const EmbeddedAsset& asset = embeddedAssets[i];
        EXPECT_EQ(bytesOf(asset), readFile(fs::path(FIXTURE_DIR) / utf8Path(asset.path))) << asset.path;
    }
    const EmbeddedAsset* binary = findEmbeddedAsset("b/zeros.bin");
    ASSERT_NE(binary, nullptr);
    // The explicit length is needed: the first byte is zero, so without it the string would end up
    // empty.
    const std::string expected("\x00\x01\x02\xff\x00\r\n\x00\"\\?\x89PNG\x00", 16);
    EXPECT_EQ(bytesOf(*binary), expected);
    EXPECT_EQ(binary->size, 16u);

    const EmbeddedAsset* empty = findEmbeddedAsset("empty.txt");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0u);
}

TEST(AssetGenerator, LookupIsExactAndSkipsHiddenFiles) {
    EXPECT_NE(findEmbeddedAsset("B.txt"), nullptr);
    EXPECT_NE(findEmbeddedAsset("with space ü.txt"), nullptr);
    // Near misses of real entries: "b.txt" and "A.css" differ only in case, "b" and "b/" are mere
    // prefixes of "b/zeros.bin", and "zeros.bin" lacks its folder.
    for (const char* path : {"b.txt", "A.css", "", "/index.html", "b/", "b", ".hidden", "zeros.bin"}) {
        EXPECT_EQ(findEmbeddedAsset(path), nullptr) << path;
    }
}
