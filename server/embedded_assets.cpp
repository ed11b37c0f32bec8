/*
 * Finds a built-in file by scanning the asset table in order for an exact path match, giving null
 * when there is none.
 */
#include "server/embedded_assets.hpp"

namespace rc::server {

const EmbeddedAsset* findEmbeddedAsset(std::string_view path) {
    for (std::uint64_t i = 0; i < embeddedAssetCount; ++i) {
        if (path == embeddedAssets[i].path) {
            return &embeddedAssets[i];
        }
    }
    return nullptr;
}

}  // namespace rc::server
