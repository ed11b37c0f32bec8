#pragma once
// What the data channel tells the front ends: the channel up, refused,
// given up or closed, with the reason in the short English the page gets.

#include <string>

namespace rc::server {

enum class RtcNoticeKind { up, refused, givenUp, closed };

struct RtcNotice {
    RtcNoticeKind kind = RtcNoticeKind::up;
    std::string reason;
};

}  // namespace rc::server
