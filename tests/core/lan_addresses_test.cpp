/*
 * Checks how the addresses of a machine's network adapters become the ordered list of hosts a
 * phone can be pointed at. A score ranks each address, the best one goes to the front, the others
 * keep their order without repeats, and loopback closes the list. The same order is built with and
 * without adapter names, and both forms are compared. Selection works by index into that list, so
 * further tests cover indexes out of range and lists that change under a choice. Nearly all tests
 * use fixed tables; one reads the system's real addresses and can check only relations between
 * results.
 */
#include "app/core/lan_addresses.hpp"
#include "app/platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace rc::app;
using List = std::vector<std::string>;

// 192.168.x.x scores 3, 10.x.x.x scores 2, 172.16 to 172.31 scores 1 and everything else 0. The
// neighbours 172.15 and 172.32 pin both ends of the last range.
TEST(LanAddresses, ScoresPrivateRanges) {
    struct Case {
        const char* address;
        int score;
    };
    // A matching prefix is not enough: 192.168.1 and 10.a.b.c score 0 because the whole text has
    // to be an IPv4 address.
    const Case cases[] = {
        {"192.168.1.34", 3},  {"192.168.0.1", 3},   {"192.169.1.1", 0},  {"191.168.1.1", 0},
        {"10.0.0.8", 2},      {"10.255.255.255", 2}, {"11.0.0.1", 0},     {"172.16.0.0", 1},
        {"172.31.255.255", 1}, {"172.20.0.5", 1},    {"172.15.0.1", 0},   {"172.32.0.1", 0},
        {"169.254.10.20", 0}, {"203.0.113.7", 0},   {"127.0.0.1", 0},    {"", 0},
        {"192.168.1", 0},     {"abc", 0},           {"192.168.x.1", 0},  {"10.a.b.c", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lanAddressScore(c.address), c.score) << c.address;
    }
}

TEST(LanAddresses, PreferredAddress) {
    struct Case {
        List addresses;
        std::string preferred;
    };
    const Case cases[] = {
        {{"169.254.10.20", "172.20.0.5", "192.168.1.34"}, "192.168.1.34"},
        {{"10.0.0.8", "10.1.2.3"}, "10.0.0.8"},  // first among equals
        {{"172.15.0.1", "172.32.0.1"}, "172.15.0.1"},
        {{"172.15.0.1", "172.16.0.1"}, "172.16.0.1"},
        {{"203.0.113.7"}, "203.0.113.7"},  // score 0 still beats no choice
        {{"10.9.9.9", "192.168.5.5", "172.16.1.1"}, "192.168.5.5"},
        {{}, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preferredAddress(c.addresses), c.preferred);
    }
}

TEST(LanAddresses, HostList) {
    struct Case {
        std::string bind;
        List addresses;
        List hosts;
    };
    const Case cases[] = {
        {"0.0.0.0",
         {"169.254.10.20", "172.20.0.5", "192.168.1.34"},
         {"192.168.1.34", "169.254.10.20", "172.20.0.5", "127.0.0.1"}},
        {"", {"203.0.113.7"}, {"203.0.113.7", "127.0.0.1"}},
        {"0.0.0.0", {}, {"127.0.0.1"}},
        // The same address on two adapters is listed once.
        {"0.0.0.0", {"10.0.0.2", "192.168.0.9", "10.0.0.2"}, {"192.168.0.9", "10.0.0.2", "127.0.0.1"}},
        {"0.0.0.0", {"127.0.0.1", "10.0.0.2"}, {"10.0.0.2", "127.0.0.1"}},
        // One interface: that address alone, whatever the adapters hold.
        {"192.168.1.50", {"10.0.0.2", "192.168.0.9"}, {"192.168.1.50"}},
        {"127.0.0.1", {"10.0.0.2"}, {"127.0.0.1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(buildHostList(c.bind, c.addresses), c.hosts) << c.bind;
    }
}

TEST(LanAddresses, SpecificBindAddressIsTheOnlyHost) {
    // The result does not depend on the adapters of the machine running the test, so it can be
    // compared exactly.
    EXPECT_EQ(hostListFor("192.168.1.50"), List{"192.168.1.50"});
}

TEST(LanAddresses, HostListOverTheSystemsAddresses) {
    const List system = addressTexts(platform::lanIpv4Addresses());
    const List hosts = hostListFor("0.0.0.0");
    // Calling front or back on an empty vector is undefined, so the test must stop here if the
    // list is empty. Without any adapter the list still holds loopback, which is then both first
    // and last.
    ASSERT_FALSE(hosts.empty());
    EXPECT_EQ(hosts.front(), preferredAddress(system));
    EXPECT_EQ(hosts.front(), preferredLanAddress());
    EXPECT_EQ(hosts.back(), "127.0.0.1");
    for (const std::string& address : system) {
        // A count of exactly one catches an address that was lost as well as one listed twice.
        EXPECT_EQ(std::count(hosts.begin(), hosts.end(), address), 1) << address;
    }
}

// A negative index gives the first host and one past the end gives the last: with three hosts, 3
// and 99 both select index 2.
TEST(LanAddresses, SelectedHostClampsTheIndex) {
    const List hosts{"192.168.1.34", "10.0.0.8", "127.0.0.1"};
    struct Case {
        int index;
        const char* host;
    };
    const Case cases[] = {{0, "192.168.1.34"}, {1, "10.0.0.8"}, {2, "127.0.0.1"},
                          {-1, "192.168.1.34"}, {-100, "192.168.1.34"}, {3, "127.0.0.1"}, {99, "127.0.0.1"}};
    for (const Case& c : cases) {
        EXPECT_EQ(selectedHost(hosts, c.index), c.host) << c.index;
    }
    // With no entry to clamp to, the answer is loopback for any index tried here.
    EXPECT_EQ(selectedHost({}, 0), "127.0.0.1");
    EXPECT_EQ(selectedHost({}, -1), "127.0.0.1");
}

// The adapter name travels with its address through the reordering. Loopback added at the end and
// a specific bind address carry an empty name, the latter even when an adapter with that address
// is known.
TEST(LanAddresses, HostEntriesCarryTheirAdaptersName) {
    using Entries = std::vector<HostEntry>;
    struct Case {
        const char* bind;
        std::vector<NetworkAddress> addresses;
        Entries entries;
    };
    const Case cases[] = {
        {"0.0.0.0",
         {{"169.254.10.20", "eth1"}, {"192.168.0.12", "wlan0"}, {"10.0.0.2", "tun0"}},
         {{"192.168.0.12", "wlan0"}, {"169.254.10.20", "eth1"}, {"10.0.0.2", "tun0"}, {"127.0.0.1", ""}}},
        // The same address on two adapters: listed once, with the first.
        {"", {{"10.0.0.2", "eth0"}, {"10.0.0.2", "br0"}}, {{"10.0.0.2", "eth0"}, {"127.0.0.1", ""}}},
        {"0.0.0.0", {}, {{"127.0.0.1", ""}}},
        // A bind address is the host itself, named by the user.
        {"192.168.0.12", {{"192.168.0.12", "wlan0"}}, {{"192.168.0.12", ""}}},
    };
    for (const Case& c : cases) {
        const Entries entries = buildHostEntries(c.bind, c.addresses);
        EXPECT_EQ(entries, c.entries) << c.bind;
        List bare;
        for (const NetworkAddress& a : c.addresses) {
            bare.push_back(a.address);
        }
        // Dropping the names and building the plain list must give the same hosts in the same
        // order, so an index means the same host in either form.
        EXPECT_EQ(hostsOf(entries), buildHostList(c.bind, bare)) << c.bind;
    }
}

// The separator appears only when there is an adapter name, so loopback is shown bare. Names
// outside ASCII pass through unchanged.
TEST(LanAddresses, EntryLabelNamesTheAdapter) {
    struct Case {
        HostEntry entry;
        const char* label;
    };
    const Case cases[] = {
        {{"192.168.0.12", "wlan0"}, "192.168.0.12 · wlan0"},
        {{"10.0.0.5", "Conexão Local"}, "10.0.0.5 · Conexão Local"},
        {{"127.0.0.1", ""}, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostEntryLabel(c.entry), c.label);
    }
}

// Index 0 means the preferred host, whichever that is now, and stays 0. Any other index is a
// choice of a particular host, which is looked up by its text in the new list.
TEST(LanAddresses, ChosenHostSurvivesANewEnumerationWhileItExists) {
    struct Case {
        List old;
        int oldIndex;
        List fresh;
        int index;
    };
    const Case cases[] = {
        {{"192.168.0.12", "10.0.0.2", "127.0.0.1"}, 1, {"192.168.0.12", "10.0.0.2", "127.0.0.1"}, 1},
        // A new address arrives in front: a choice moves with its host...
        {{"10.0.0.2", "127.0.0.1"}, 1, {"192.168.0.12", "10.0.0.2", "127.0.0.1"}, 2},
        // ...while the preferred host stays the preferred one: Wi-Fi joined
        // after start replaces 127.0.0.1.
        {{"10.0.0.2", "127.0.0.1"}, 0, {"192.168.0.12", "10.0.0.2", "127.0.0.1"}, 0},
        {{"127.0.0.1"}, 0, {"192.168.77.5", "127.0.0.1"}, 0},
        {{"192.168.0.12", "10.0.0.2", "127.0.0.1"}, 2, {"10.0.0.2", "127.0.0.1"}, 1},
        // The chosen host went away: back to the preferred one.
        {{"192.168.0.12", "10.0.0.2", "127.0.0.1"}, 1, {"192.168.0.12", "127.0.0.1"}, 0},
        {{}, 0, {"192.168.0.12", "127.0.0.1"}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reselectHost(c.old, c.oldIndex, c.fresh), c.index) << c.oldIndex;
    }
}

TEST(LanAddresses, LoopbackAndLinkLocalAreUnreachableFromAPhone) {
    struct Case {
        const char* host;
        bool unreachable;
    };
    const Case cases[] = {
        {"127.0.0.1", true},     {"127.1.2.3", true},      {"169.254.10.20", true}, {"::1", true},
        {"fe80::1", true},       {"192.168.0.12", false},  {"10.0.0.2", false},     {"169.253.0.1", false},
        {"172.20.0.5", false},   {"203.0.113.7", false},   {"0.0.0.0", false},      {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unreachableFromPhone(c.host), c.unreachable) << c.host;
    }
}

TEST(LanAddresses, NewHostsAreThoseNotListedBefore) {
    const std::vector<HostEntry> old{{"10.0.0.2", "eth0"}, {"127.0.0.1", ""}};
    const std::vector<HostEntry> fresh{{"192.168.0.12", "wlan0"}, {"10.0.0.2", "eth0"}, {"127.0.0.1", ""}};
    EXPECT_EQ(newHosts(old, fresh), (std::vector<HostEntry>{{"192.168.0.12", "wlan0"}}));
    // The order of the arguments matters: only additions are reported, so a host that disappeared
    // gives nothing.
    EXPECT_TRUE(newHosts(fresh, old).empty());
    // Against an empty old list every entry is new, loopback included, and the order is kept.
    EXPECT_EQ(newHosts({}, old), old);
}
