// Who may use the API: the access list, the peers it admits and the commands of the
// read-only group.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/api.h"
#include "api/api_text.h"
#include "base/option_values.h"

namespace {

// Turns the allow list into masked 16-byte addresses, and checks peers and command names against
// what is permitted. api_settings_from_options picks up the list text, api_parse_access splits it
// and has parse_access_entry read each piece, and api_check_access compares a peer with the
// entries and yields a group letter, which api_group_allows needs for a command. IPv4 addresses
// take the mapped form (ten zero bytes, two 0xff bytes, the address) on the list side and the peer
// side alike, so one byte comparison serves both families.
std::array<uint8_t, 16> mapped_ipv4(const void* in4) {
    std::array<uint8_t, 16> ip{};
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, in4, 4);
    return ip;
}

bool peer_address(const struct sockaddr* peer, std::array<uint8_t, 16>* ip) {
    if (peer->sa_family == AF_INET) {
        *ip = mapped_ipv4(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
        return true;
    }
    if (peer->sa_family == AF_INET6) {
        std::memcpy(ip->data(), &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, 16);
        return true;
    }
    return false;
}

// One entry of the access list, already stripped of leading blanks; false when it does not
// parse.
bool parse_access_entry(std::string entry, IpAccess* out) {
    out->group = 'R';
    // An optional group letter and ':' may precede the address. Every admitted peer is
    // read-only, so the letter does not widen what the peer may run.
    if (entry.size() > 2 && std::isalpha(static_cast<unsigned char>(entry[0])) && entry[1] == ':')
        entry.erase(0, 2);
    // The all-zero mask matches every IPv4 and IPv6 peer. It needs this case of its own because a
    // prefix length of 0 is refused below.
    if (entry == "0/0") {
        out->ip.fill(0);
        out->mask.fill(0);
        return true;
    }
    std::string addr = entry;
    int bits = 128;
    bool have_bits = false;
    const std::size_t slash = entry.find('/');
    if (slash != std::string::npos) {
        addr = entry.substr(0, slash);
        const std::string count = entry.substr(slash + 1);
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(count.c_str(), &end, 10);
        if (count.empty() || *end || errno) return false;
        if (v <= 0 || v > 128) return false;
        bits = static_cast<int>(v);
        have_bits = true;
    }
    if (!addr.empty() && addr.front() == '[') {
        if (addr.back() != ']') return false;
        const std::string inner = addr.substr(1, addr.size() - 2);
        in6_addr a6;
        if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
        std::memcpy(out->ip.data(), &a6, 16);
    } else {
        in_addr a4;
        if (inet_pton(AF_INET, addr.c_str(), &a4) != 1) return false;
        out->ip = mapped_ipv4(&a4);
        // An IPv4 prefix counts from byte 12, after 96 mapped bits: 24 becomes 120, while 33
        // becomes 129 and is refused. Without a prefix, bits stays 128 and the entry names one
        // host.
        if (have_bits) {
            bits += 96;
            if (bits > 128) return false;
        }
    }
    out->mask.fill(0);
    // Sets bits from the high end: an IPv4 /20 arrives as 116 and gives fourteen 0xff bytes, then
    // 0xf0, then 0.
    for (int i = 0; i < bits; ++i) out->mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    // api_check_access masks only the peer's side, so an entry that kept bits outside its mask
    // could never match.
    for (int i = 0; i < 16; ++i) out->ip[i] &= out->mask[i];
    return true;
}

}  // namespace

// Built once, on first use, from the command table. The bars around each name make a search match
// whole names: "|stat|" is not found in "|stats|".
const std::string& api_read_only_group() {
    static const std::string text = [] {
        std::string t = "|";
        for (const ApiCommand* c = cmds; c->name; ++c)
            if (!c->privileged) {
                t += c->name;
                t += '|';
            }
        return t;
    }();
    return text;
}

std::vector<IpAccess> api_parse_access(const char* list) {
    std::vector<IpAccess> out;
    if (!list) return out;
    std::string text(list);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        std::size_t start = at;
        while (start < comma && (text[start] == ' ' || text[start] == '\t')) ++start;
        if (start < comma) {
            IpAccess entry;
            if (parse_access_entry(text.substr(start, comma - start), &entry)) out.push_back(entry);
        }
        at = comma + 1;
    }
    return out;
}

char api_check_access(const std::vector<IpAccess>* list, bool remote, const struct sockaddr* peer) {
    std::array<uint8_t, 16> ip{};
    if (!peer_address(peer, &ip)) return 0;
    // A given list decides alone: the first match wins, an empty list refuses everyone, and remote
    // is not consulted.
    if (list) {
        for (const IpAccess& e : *list) {
            bool match = true;
            for (int i = 0; i < 16 && match; ++i) match = (ip[i] & e.mask[i]) == e.ip[i];
            if (match) return e.group;
        }
        return 0;
    }
    if (remote) return 'R';
    static constexpr std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<uint8_t, 16> kLoop4 = {0, 0, 0,    0,    0,   0, 0, 0,
                                                       0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return (ip == kLoop4 || ip == kLoop6) ? 'R' : 0;
}

bool api_group_allows(char group, const char* command) {
    if (group != 'R') return false;
    std::string needle = "|";
    needle += command;
    needle += '|';
    return api_read_only_group().find(needle) != std::string::npos;
}

ApiSettings api_settings_from_options() {
    ApiSettings s;
    s.host = opt_api_host ? opt_api_host : "0.0.0.0";
    s.port = opt_api_port;
    if (opt_api_allow) s.allow = opt_api_allow;
    s.remote = opt_api_remote;
    return s;
}
