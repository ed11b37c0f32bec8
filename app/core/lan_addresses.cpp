/*
 * Ranks IPv4 addresses by private range and builds the ordered list of hosts to offer, with an
 * adapter name where one applies. An enumeration passes through addressTexts into buildHostList,
 * which puts the best score first and adds loopback if it is not there yet; buildHostEntries then
 * attaches adapter names in that same order. Position 0 therefore stands for the preferred host,
 * and reselectHost relies on this when it carries a choice over to a new list. A specific bind
 * address bypasses the ranking and becomes the single entry.
 */
#include "app/core/lan_addresses.hpp"

#include "app/platform/platform.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace rc::app {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Four dot-separated unsigned decimal numbers at the start of the text, as
// "%u.%u.%u.%u" reads them; nothing when fewer can be read.
bool readFourNumbers(std::string_view text, std::array<unsigned long long, 4>& out) {
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) {
            if (p == end || *p != '.') {
                return false;
            }
            ++p;
        }
        while (p != end && (*p == ' ' || *p == '\t' || *p == '\n')) {
            ++p;  // %u skips white space
        }
        // The numbers are not held to 255 and text after the fourth is ignored; one too large for
        // the type fails the read.
        auto [next, ec] = std::from_chars(p, end, out[i]);
        if (ec != std::errc{}) {
            return false;
        }
        p = next;
    }
    return true;
}

// A bind address other than "all interfaces" names the one host to offer.
bool namesOneInterface(const std::string& bindAddress) {
    return !bindAddress.empty() && bindAddress != "0.0.0.0";
}

}  // namespace

int lanAddressScore(std::string_view address) {
    std::array<unsigned long long, 4> n{};
    if (!readFourNumbers(address, n)) {
        return 0;
    }
    if (n[0] == 192 && n[1] == 168) {
        return 3;
    }
    if (n[0] == 10) {
        return 2;
    }
    if (n[0] == 172 && n[1] >= 16 && n[1] <= 31) {
        return 1;
    }
    return 0;
}

std::string preferredAddress(const std::vector<std::string>& addresses) {
    const std::string* best = nullptr;
    int bestScore = -1;
    for (const std::string& address : addresses) {
        int score = lanAddressScore(address);
        if (score > bestScore) {  // among equals the first stays
            best = &address;
            bestScore = score;
        }
    }
    return best != nullptr ? *best : kLoopback;
}

std::vector<std::string> addressTexts(const std::vector<NetworkAddress>& addresses) {
    std::vector<std::string> out;
    for (const NetworkAddress& a : addresses) {
        out.push_back(a.address);
    }
    return out;
}

std::string preferredLanAddress() { return preferredAddress(addressTexts(platform::lanIpv4Addresses())); }

std::vector<std::string> buildHostList(const std::string& bindAddress, const std::vector<std::string>& addresses) {
    if (namesOneInterface(bindAddress)) {
        return {bindAddress};
    }
    std::vector<std::string> hosts{preferredAddress(addresses)};
    auto add = [&hosts](const std::string& host) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(host);
        }
    };
    for (const std::string& address : addresses) {
        add(address);
    }
    add(kLoopback);
    return hosts;
}

std::vector<std::string> hostListFor(const std::string& bindAddress) {
    if (namesOneInterface(bindAddress)) {
        return {bindAddress};  // no need to ask the system
    }
    return buildHostList(bindAddress, addressTexts(platform::lanIpv4Addresses()));
}

std::vector<HostEntry> buildHostEntries(const std::string& bindAddress, const std::vector<NetworkAddress>& addresses) {
    std::vector<HostEntry> entries;
    for (std::string& host : buildHostList(bindAddress, addressTexts(addresses))) {
        const auto adapter = std::find_if(addresses.begin(), addresses.end(),
                                          [&host](const NetworkAddress& a) { return a.address == host; });
        // The bind address names the host itself, whichever adapter holds it.
        std::string name = adapter != addresses.end() && !namesOneInterface(bindAddress) ? adapter->adapter : "";
        // `host` is moved only here, after the adapter lookup has compared it.
        entries.push_back({std::move(host), std::move(name)});
    }
    return entries;
}

// Keeps the order, so an index into the entries also fits this list.
std::vector<std::string> hostsOf(const std::vector<HostEntry>& entries) {
    std::vector<std::string> hosts;
    for (const HostEntry& e : entries) {
        hosts.push_back(e.host);
    }
    return hosts;
}

std::string hostEntryLabel(const HostEntry& entry) {
    return entry.adapter.empty() ? entry.host : entry.host + " · " + entry.adapter;
}

int reselectHost(const std::vector<std::string>& old, int oldIndex, const std::vector<std::string>& fresh) {
    if (old.empty() || oldIndex <= 0) {
        return 0;  // the preferred host, whichever it is now
    }
    const std::string chosen = selectedHost(old, oldIndex);
    const auto at = std::find(fresh.begin(), fresh.end(), chosen);
    return at == fresh.end() ? 0 : static_cast<int>(at - fresh.begin());
}

bool unreachableFromPhone(std::string_view host) {
    std::array<unsigned long long, 4> n{};
    // A text that reads as four numbers is judged by them alone; the name and IPv6 forms below are
    // for the rest.
    if (readFourNumbers(host, n)) {
        return n[0] == 127 || (n[0] == 169 && n[1] == 254);
    }
    return host == "::1" || host == "localhost" || host.substr(0, 5) == "fe80:" || host.substr(0, 5) == "FE80:";
}

std::vector<HostEntry> newHosts(const std::vector<HostEntry>& old, const std::vector<HostEntry>& fresh) {
    std::vector<HostEntry> out;
    for (const HostEntry& e : fresh) {
        // Compares the host alone, so an address that moved to another adapter is not new.
        const bool known = std::any_of(old.begin(), old.end(), [&e](const HostEntry& o) { return o.host == e.host; });
        if (!known) {
            out.push_back(e);
        }
    }
    return out;
}

std::string selectedHost(const std::vector<std::string>& hosts, int index) {
    if (hosts.empty()) {
        return kLoopback;
    }
    // Checked before the cast, which would turn -1 into a huge size and pick the last host instead
    // of the first.
    if (index < 0) {
        return hosts.front();
    }
    if (static_cast<std::size_t>(index) >= hosts.size()) {
        return hosts.back();
    }
    return hosts[static_cast<std::size_t>(index)];
}

}  // namespace rc::app
