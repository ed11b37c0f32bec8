/*
 * Decodes the logo embedded in the server's assets with the window's own PNG decoder, and expects
 * an image that has area.
 */
#include "app/gui/image.hpp"
#include "server/embedded_assets.hpp"

#include <gtest/gtest.h>

using namespace rc::app;

TEST(Logo, EmbeddedLogoDecodes) {
    const rc::server::EmbeddedAsset* logo = rc::server::findEmbeddedAsset("img/logo.png");
    ASSERT_NE(logo, nullptr);
    const RgbaImage image = decodePngRgba(logo->data, static_cast<std::size_t>(logo->size));
    EXPECT_GT(image.width, 0);
    EXPECT_GT(image.height, 0);
}
