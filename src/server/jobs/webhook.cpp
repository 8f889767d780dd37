/*
 * Posts a job's record as JSON to its webhook and decides which addresses such a request may
 * reach. send_job_webhook() builds the rules from the server state, and post_webhook() checks the
 * URL's text and sets up the transfer. While connecting, curl calls open_checked_socket(), which
 * puts the resolved address to webhook_address_allowed() before a socket exists. The decision
 * therefore rests on the address actually used, not on the host name in the URL.
 */
#include "server/jobs/webhook.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/local_route.hpp"

namespace tevlo::server::jobs {

namespace {


bool v4_in(std::uint32_t a, std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == (net & mask);
}

enum class AddrClass { refused, loopback, normal };

// Expects host byte order; the caller converts with ntohl.
AddrClass classify_v4(std::uint32_t a) {
    if (v4_in(a, 0x00000000, 8)) return AddrClass::refused;       // 0.0.0.0/8, unspecified
    if (v4_in(a, 0xA9FE0000, 16)) return AddrClass::refused;      // 169.254.0.0/16, link-local
    if (v4_in(a, 0xE0000000, 4)) return AddrClass::refused;       // 224.0.0.0/4, multicast
    // Needs a test of its own: the multicast range above ends at 239.255.255.255.
    if (a == 0xFFFFFFFF) return AddrClass::refused;                // broadcast
    if (v4_in(a, 0x7F000000, 8)) return AddrClass::loopback;      // 127.0.0.0/8
    return AddrClass::normal;
}

AddrClass classify_v6(const in6_addr& a) {
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return AddrClass::refused;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return AddrClass::loopback;
    if (IN6_IS_ADDR_LINKLOCAL(&a)) return AddrClass::refused;  // fe80::/10
    if (IN6_IS_ADDR_MULTICAST(&a)) return AddrClass::refused;  // ff00::/8
    return AddrClass::normal;
}

// An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d, and the old
// ::a.b.c.d) reaches that IPv4 address: every check is made on it.
struct Target {
    // Has room and alignment for either address family.
    sockaddr_storage address{};
    std::uint16_t port = 0;
};

// Gives the address in the form the checks use, with the port in host byte order. Another family,
// or a length too short for its structure, gives none, which the caller treats as refused.
std::optional<Target> unwrapped(const sockaddr* address, socklen_t length) {
    Target t;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&t.address, address, sizeof(sockaddr_in));
        t.port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        return t;
    }
    if (address->sa_family != AF_INET6 || length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return std::nullopt;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    t.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) || IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr)) {
        auto* in = reinterpret_cast<sockaddr_in*>(&t.address);
        in->sin_family = AF_INET;
        in->sin_port = in6->sin6_port;
        std::memcpy(&in->sin_addr, in6->sin6_addr.s6_addr + 12, 4);
    } else {
        std::memcpy(&t.address, in6, sizeof(sockaddr_in6));
    }
    return t;
}

// Whether `address` (port ignored) is one of this machine's own, as the
// kernel routes it at this moment; when the kernel cannot say, it is taken as
// ours.
bool is_local_address(const sockaddr* address, socklen_t length) {
    return platform::routes_to_this_machine(address, length).value_or(true);
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl() {
    // A local static is initialised once even when several pool threads send their first webhook
    // together.
    static CurlGlobal once;
    (void)once;
}

// Takes the place of curl's own socket creation. CURL_SOCKET_BAD means that no connection is made
// to this address.
curl_socket_t open_checked_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    const auto* rules = static_cast<const WebhookRules*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (!webhook_address_allowed(&address->addr, address->addrlen, *rules)) return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps the socket from being inherited by programs the server starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Reporting the full size tells curl that the data was handled; a smaller number would abort the
// transfer, and without a callback curl would write the reply to standard output.
std::size_t discard_body(char*, std::size_t size, std::size_t nmemb, void*) { return size * nmemb; }

}  // namespace

bool webhook_url_acceptable(std::string_view url) {
    if (url.size() > kMaxWebhookUrlBytes) return false;
    // Read as unsigned char, so that bytes from 0x80 up do not turn negative and count as control
    // characters.
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    // The prefix is 8 characters long, so something must follow it. Prefixes are compared exactly,
    // in lower case.
    if (url.rfind("https://", 0) == 0) return url.size() > 8;
    if (url.rfind("http://", 0) != 0) return false;
    const std::string_view rest = url.substr(7);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return false;
    // Credentials would travel in the clear.
    if (authority.find('@') != std::string_view::npos) return false;
    return true;
}

bool webhook_address_allowed(const sockaddr* address, socklen_t length, const WebhookRules& rules) {
    if (!address) return false;
    const auto target = unwrapped(address, length);
    if (!target) return false;
    const auto* addr = reinterpret_cast<const sockaddr*>(&target->address);
    const auto addr_length = static_cast<socklen_t>(sizeof target->address);
    const AddrClass cls = addr->sa_family == AF_INET
                              ? classify_v4(ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr))
                              : classify_v6(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (cls == AddrClass::refused) return false;
    if (cls == AddrClass::loopback) return rules.allow_loopback && target->port != rules.server_port;
    // A job from another machine reaches none of this machine's own
    // services, whatever their port: they may be meant for local use only.
    if (!rules.allow_loopback) return !is_local_address(addr, addr_length);
    // The kernel is asked only when the port equals the server's own. Port 0 means the server's
    // port is not known, so there is nothing to compare.
    return rules.server_port == 0 || target->port != rules.server_port || !is_local_address(addr, addr_length);
}

// Returns the HTTP status of the reply, whatever it is, or 0 when the URL is refused or the
// transfer fails.
long post_webhook(const std::string& url, const std::string& body, const WebhookRules& rules) {
    if (!webhook_url_acceptable(url)) return 0;
    ensure_curl();
    CURL* curl = curl_easy_init();
    if (!curl) return 0;
    curl_slist* headers = nullptr;
    const std::string length = fmt::format("Content-Length: {}", body.size());
    // "Accept:" and "Expect:" with nothing after the colon remove the headers curl would add by
    // itself.
    for (const char* h : {"Content-Type: application/json", length.c_str(), "Connection: close", "Accept:", "Expect:"}) {
        headers = curl_slist_append(headers, h);
    }
    // curl keeps only a pointer to the rules, so this copy has to live until the transfer is over.
    WebhookRules rules_copy = rules;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status is the result.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, rules.timeout_ms);
    // At most 5 seconds of the whole time go to connecting: a limit of 3000 ms stays 3000, one of
    // 30000 becomes 5000.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(rules.timeout_ms, 5'000));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl does not copy the body, so it must outlive the transfer; its size is given separately,
    // so a zero byte does not end it.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_checked_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &rules_copy);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    if (!rules.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, rules.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1 << 20));
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Freed only now because curl reads the list during the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

// Makes one attempt and drops the status. Nothing may escape: run_job_task() releases the job's
// slot only after this call returns.
void send_job_webhook(const ServerState& state, const std::string& url, const JobRecord& snapshot,
                      bool loopback_client) noexcept {
    try {
        if (!webhook_url_acceptable(url)) return;
        WebhookRules rules;
        rules.allow_loopback = loopback_client;
        // Read at sending time, since the port is 0 until the server is bound.
        rules.server_port = state.port ? state.port->load() : 0;
        post_webhook(url, job_record_json(snapshot), rules);
    } catch (...) {
        // Best effort: nothing of a failed notification is reported.
    }
}

}  // namespace tevlo::server::jobs
