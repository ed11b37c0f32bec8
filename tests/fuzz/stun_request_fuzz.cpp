// Whatever the bytes, reading a binding request must not crash nor read
// outside the datagram; an accepted one has its views inside it, and its
// integrity check runs without fault.
#include "server/rtc/stun.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto request = rc::server::rtc::readBindingRequest(data, size);
    if (!request) {
        return 0;
    }
    const auto* begin = reinterpret_cast<const char*>(data);
    if (request->username.data() < begin || request->username.data() + request->username.size() > begin + size ||
        request->integrityOffset + 24 > size) {
        std::abort();
    }
    (void)rc::server::rtc::splitUsername(request->username);
    (void)rc::server::rtc::integrityMatches(data, size, *request, "fuzzpasswordfuzzpassword");
    return 0;
}
