/*
 * Runs a small HTTP or HTTPS server on a loopback port picked by the kernel and keeps what clients
 * send, so that tests can compare it byte for byte. The constructor has the socket listening
 * before it starts the thread, so a test may connect as soon as the object exists. That thread
 * takes one connection at a time: it reads the request, records it, waits out the delay and
 * replies. The mutex guards the recorded requests, which the thread adds to and the test reads,
 * and the condition variable wakes a test waiting for them.
 */
#include "webhook_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/fs.hpp"

namespace tevlo::server::jobs::testing {

namespace {

// A self-signed certificate for 127.0.0.1, written to `pem`; sets it on `ctx`.
void make_certificate(SSL_CTX* ctx, const std::filesystem::path& pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::getpid()));
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients connect by IP address, so the alternative name has to be an IP entry. CA:TRUE lets
    // the same certificate serve as the root that verifies it.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    FILE* f = std::fopen(pem.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace

WebhookReceiver::WebhookReceiver(Mode mode, std::chrono::milliseconds reply_delay)
    : mode_(mode), delay_(reply_delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("cannot listen");
    // The bind asked for port 0, so the number the kernel chose is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode_ == Mode::tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        cert_file_ = fs::temp_root() / ("tevlo_webhook_cert_" + std::to_string(::getpid()) + "_" + std::to_string(port_) + ".pem");
        make_certificate(ctx, cert_file_);
        ctx_ = ctx;
    }
    // Started last, because serve() reads the socket and the TLS context without a lock.
    thread_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown makes a blocked accept4 fail, which ends serve(). The join may have to wait for
    // a request in hand and its delay. The socket and the context are released after it, since the
    // thread uses both.
    thread_.join();
    ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (!cert_file_.empty()) std::filesystem::remove(cert_file_);
}

std::string WebhookReceiver::base_url() const {
    return (mode_ == Mode::tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> WebhookReceiver::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool WebhookReceiver::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string WebhookReceiver::read_request(int fd, void* ssl) {
    std::string data;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (data.size() < need) {
        pollfd p{fd, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted no longer show up in poll, so waiting for the
        // socket while some are pending could stall until the timeout.
        if (!ssl || SSL_pending(static_cast<SSL*>(ssl)) == 0) {
            if (::poll(&p, 1, 10000) <= 0) break;
        }
        const int got = ssl ? SSL_read(static_cast<SSL*>(ssl), buf, sizeof buf)
                            : static_cast<int>(::read(fd, buf, sizeof buf));
        if (got <= 0) break;
        data.append(buf, static_cast<std::size_t>(got));
        const auto head_end = data.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
            std::size_t length = 0;
            const auto cl = data.find("Content-Length: ");
            if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16));
            // Until the header's end is seen, `need` is npos and the loop keeps reading. With the
            // blank line found at 60 and a length of 2, it becomes 60 + 4 + 2 = 66 bytes.
            need = head_end + 4 + length;
        }
    }
    return data;
}

void WebhookReceiver::serve() {
    while (true) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) <= 0) {
                SSL_free(ssl);
                ::close(fd);
                continue;
            }
        }
        std::string request = read_request(fd, ssl);
        {
            // Recorded before the reply goes out, so a client that has its 200 can already find
            // the request.
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        cv_.notify_all();
        std::this_thread::sleep_for(delay_);
        static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        if (ssl) {
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
            SSL_free(ssl);
        } else {
            (void)!::write(fd, reply.data(), reply.size());
        }
        ::close(fd);
    }
}

}  // namespace tevlo::server::jobs::testing
