#pragma once
// Which of the computer's IPv4 addresses a phone or game should use.
// Scoring and list building are pure; enumeration is the platform's.

#include "app/platform/platform.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace rc::app {

using platform::NetworkAddress;

// 3 for 192.168.x.x, 2 for 10.x.x.x, 1 for 172.16-31.x.x, 0 otherwise.
int lanAddressScore(std::string_view address);

// The best-scoring address, the first among equals; "127.0.0.1" for none.
std::string preferredAddress(const std::vector<std::string>& addresses);
std::string preferredLanAddress();  // over platform::lanIpv4Addresses()

// The bare addresses of an enumeration, in order.
std::vector<std::string> addressTexts(const std::vector<NetworkAddress>& addresses);

// Hosts offered for the page and game addresses: the bind address alone when
// it names one interface; otherwise preferred first, the other addresses
// without duplicates, then 127.0.0.1.
std::vector<std::string> buildHostList(const std::string& bindAddress,
                                       const std::vector<std::string>& addresses);
std::vector<std::string> hostListFor(const std::string& bindAddress);  // enumerates when needed

// "127.0.0.1" for an empty list; the index clamped into the list otherwise.
std::string selectedHost(const std::vector<std::string>& hosts, int index);

// A host offered in the window's drop-down, with the adapter it belongs to
// ("" for the bind address and 127.0.0.1).
struct HostEntry {
    std::string host;
    std::string adapter;
    friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

// buildHostList, each host with the first adapter that holds it.
std::vector<HostEntry> buildHostEntries(const std::string& bindAddress, const std::vector<NetworkAddress>& addresses);
std::vector<std::string> hostsOf(const std::vector<HostEntry>& entries);

// "192.168.0.12 · wlan0" (the window's font has no dash; the dot already
// separates the client counts); the bare host when no adapter is known.
std::string hostEntryLabel(const HostEntry& entry);

// The index in `fresh` of the host the user chose in `old`, so a choice
// survives a new enumeration while its address exists. The first entry is
// the preferred host, not a choice: it stays first, so a network joined
// after start takes over from 127.0.0.1. 0 as well when the chosen host went.
int reselectHost(const std::vector<std::string>& old, int oldIndex, const std::vector<std::string>& fresh);

// Loopback (127.x.x.x, ::1) and link-local (169.254.x.x, fe80::) addresses:
// a phone on the network cannot reach the computer at them.
bool unreachableFromPhone(std::string_view host);

// Hosts that appear in `fresh` but not in `old`, in `fresh`'s order.
std::vector<HostEntry> newHosts(const std::vector<HostEntry>& old, const std::vector<HostEntry>& fresh);

}  // namespace rc::app
