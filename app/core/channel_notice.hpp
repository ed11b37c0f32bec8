#pragma once
// The line the window and the relay show for each data channel event.

#include "server/rtc/notice.hpp"

#include <string>

namespace rc::app {

// "Canal de dados aberto ...", "... recusado: <motivo>", and so on; the
// reasons the relay gives are said in Portuguese, any other as it came.
std::string channelNoticeLine(const server::RtcNotice& notice);

}  // namespace rc::app
