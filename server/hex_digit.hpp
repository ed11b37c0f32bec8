#pragma once
// One hexadecimal digit's value, for the readers of text from the network
// (percent escapes in a query, fingerprints in an offer).

namespace rc::server {

// 0 to 15, either letter case; -1 for anything else.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace rc::server
