#pragma once
// Which of the computer's IPv4 addresses a phone or game should use.
// Scoring and list building are pure; enumeration is the platform's.

#include <string>
#include <string_view>
#include <vector>

namespace rc::app {

// 3 for 192.168.x.x, 2 for 10.x.x.x, 1 for 172.16-31.x.x, 0 otherwise.
int lanAddressScore(std::string_view address);

// The best-scoring address, the first among equals; "127.0.0.1" for none.
std::string preferredAddress(const std::vector<std::string>& addresses);
std::string preferredLanAddress();  // over platform::lanIpv4Addresses()

// Hosts offered for the page and game addresses: the bind address alone when
// it names one interface; otherwise preferred first, the other addresses
// without duplicates, then 127.0.0.1.
std::vector<std::string> buildHostList(const std::string& bindAddress,
                                       const std::vector<std::string>& addresses);
std::vector<std::string> hostListFor(const std::string& bindAddress);  // enumerates when needed

// "127.0.0.1" for an empty list; the index clamped into the list otherwise.
std::string selectedHost(const std::vector<std::string>& hosts, int index);

}  // namespace rc::app
