#include "platform/socket_owner.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace tevlo::platform {

namespace {

using Addr16 = std::array<std::uint8_t, 16>;

// Any address as 16 bytes, IPv4 as IPv4-mapped IPv6.
std::optional<Addr16> parse_address(std::string_view text) {
    std::string s(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    Addr16 out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xFF;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

bool parse_hex_u32(std::string_view s, std::uint32_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The address
// words are printed in host byte order of the kernel's in-memory value.
std::optional<std::pair<Addr16, std::uint16_t>> parse_proc_endpoint(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = field.substr(0, colon);
    std::uint32_t port = 0;
    if (!parse_hex_u32(field.substr(colon + 1), port) || port > 0xFFFF) return std::nullopt;
    Addr16 out{};
    if (hex.size() == 8) {
        std::uint32_t w = 0;
        if (!parse_hex_u32(hex, w)) return std::nullopt;
        out[10] = out[11] = 0xFF;
        std::memcpy(out.data() + 12, &w, 4);
    } else if (hex.size() == 32) {
        for (int i = 0; i < 4; ++i) {
            std::uint32_t w = 0;
            if (!parse_hex_u32(hex.substr(std::size_t(i) * 8, 8), w)) return std::nullopt;
            std::memcpy(out.data() + i * 4, &w, 4);
        }
    } else {
        return std::nullopt;
    }
    return std::make_pair(out, static_cast<std::uint16_t>(port));
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

bool is_loopback_address(std::string_view address) {
    const auto a = parse_address(address);
    if (!a) return false;
    static constexpr Addr16 v6_loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*a == v6_loopback) return true;
    for (int i = 0; i < 10; ++i)
        if ((*a)[i] != 0) return false;
    return (*a)[10] == 0xFF && (*a)[11] == 0xFF && (*a)[12] == 127;
}

std::optional<uid_t> tcp_peer_uid(std::string_view peer_address, std::uint16_t peer_port, std::uint16_t local_port) {
    const auto peer = parse_address(peer_address);
    if (!peer) return std::nullopt;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        try {
            text = fs::read_file(table);
        } catch (const Error&) {
            continue;
        }
        std::size_t pos = text.find('\n');  // skip the heading
        while (pos != std::string::npos && pos < text.size()) {
            const std::size_t end = text.find('\n', pos + 1);
            const std::string_view line(text.data() + pos + 1,
                                        (end == std::string::npos ? text.size() : end) - pos - 1);
            pos = end;
            const auto f = fields_of(line);
            if (f.size() < 8) continue;
            const auto l = parse_proc_endpoint(f[1]);
            const auto r = parse_proc_endpoint(f[2]);
            if (!l || !r) continue;
            if (l->first != *peer || l->second != peer_port || r->second != local_port)
                continue;
            std::uint32_t uid = 0;
            auto res = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
            if (res.ec != std::errc()) return std::nullopt;
            return static_cast<uid_t>(uid);
        }
    }
    return std::nullopt;
}

}  // namespace tevlo::platform
