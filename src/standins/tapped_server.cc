// Connections carried by the stand-in itself, requests handled by httplib.
// See tapped_server.h.
//
// The connection loop follows httplib's own: up to keep_alive_max_count_
// requests per connection, each started only once its first byte is there
// (or already buffered), the last one answered with "Connection: close".
// OpenSSL's per-thread error queue is cleared before every TLS call so that
// SSL_get_error() reports on that call alone.
#include "standins/tapped_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace orvane::standin {
namespace {

using Clock = std::chrono::steady_clock;
using Ssl = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;

constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kIdleSlice = std::chrono::milliseconds(100);

thread_local const RawHead* t_current_head = nullptr;
thread_local socket_t t_current_socket = INVALID_SOCKET;

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

Clock::duration seconds_and_micros(time_t seconds, time_t micros)
{
    return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// Waits until `fd` is ready for `events` (or in error, which the next call
// on it reports); false at the deadline.
bool wait_for_socket(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// Which way a TLS call that could not finish has to wait, or 0 when it
// failed for good.
short tls_wait_direction(SSL* ssl, int result)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return POLLIN;
    case SSL_ERROR_WANT_WRITE:
        return POLLOUT;
    default:
        return 0;
    }
}

std::string address_text(const sockaddr_storage& address, socklen_t size, int& port)
{
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    port = std::atoi(service);
    return host;
}

// The bytes of one connection, plain or TLS, with a copy of everything
// handed to httplib since the last take_tap().
class TappedStream final : public httplib::Stream {
public:
    TappedStream(int fd, SSL* ssl, Clock::duration read_timeout, Clock::duration write_timeout)
        : fd_(fd), ssl_(ssl), read_timeout_(read_timeout), write_timeout_(write_timeout)
    {
    }

    bool is_readable() const override
    {
        return has_buffered_input() || wait_for_socket(fd_, POLLIN, Clock::now() + read_timeout_);
    }

    bool is_writable() const override { return wait_for_socket(fd_, POLLOUT, Clock::now() + write_timeout_); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (next_ == buffer_.size()) {
            const ssize_t received = refill();
            if (received <= 0)
                return received;
        }
        const size_t n = std::min(size, buffer_.size() - next_);
        std::memcpy(ptr, buffer_.data() + next_, n);
        tap_.append(ptr, n);
        next_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        const auto deadline = Clock::now() + write_timeout_;
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send_some(ptr + sent, size - sent, deadline);
            if (n < 0)
                return -1;
            sent += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            ip = address_text(address, size, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            ip = address_text(address, size, port);
    }

    socket_t socket() const override { return fd_; }

    bool has_buffered_input() const { return next_ < buffer_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

    std::string take_tap() { return std::exchange(tap_, {}); }

private:
    // Reads what is there (at least one byte) into the buffer: the count,
    // 0 at the end of the stream, -1 on failure or time-out.
    ssize_t refill()
    {
        buffer_.resize(kReadChunk);
        next_ = 0;
        const ssize_t n = receive_some(buffer_.data(), buffer_.size(), Clock::now() + read_timeout_);
        buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

    ssize_t receive_some(char* out, size_t size, Clock::time_point deadline)
    {
        for (;;) {
            short wait_for = POLLIN;
            if (ssl_ == nullptr) {
                const ssize_t n = ::recv(fd_, out, size, 0);
                if (n >= 0)
                    return n;
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
            } else {
                ERR_clear_error();
                const int n = SSL_read(ssl_, out, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
                if (n > 0)
                    return n;
                if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN)
                    return 0;
                wait_for = tls_wait_direction(ssl_, n);
                if (wait_for == 0)
                    return -1;
            }
            if (!wait_for_socket(fd_, wait_for, deadline))
                return -1;
        }
    }

    ssize_t send_some(const char* data, size_t size, Clock::time_point deadline)
    {
        for (;;) {
            short wait_for = POLLOUT;
            if (ssl_ == nullptr) {
                const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
                if (n >= 0)
                    return n;
                if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                    return -1;
            } else {
                ERR_clear_error();
                const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
                if (n > 0)
                    return n;
                wait_for = tls_wait_direction(ssl_, n);
                if (wait_for == 0)
                    return -1;
            }
            if (!wait_for_socket(fd_, wait_for, deadline))
                return -1;
        }
    }

    int fd_;
    SSL* ssl_;
    Clock::duration read_timeout_;
    Clock::duration write_timeout_;
    std::string buffer_;
    size_t next_ = 0;
    std::string tap_;
};

std::string peer_text(const TappedStream& stream)
{
    std::string ip;
    int port = 0;
    stream.get_remote_ip_and_port(ip, port);
    return ip + ":" + std::to_string(port);
}

// Runs the server side of the handshake; false (with a line on standard
// error) when it fails or times out.
bool accept_tls(SSL* ssl, const TappedStream& stream, Clock::time_point deadline)
{
    for (;;) {
        ERR_clear_error();
        const int result = SSL_accept(ssl);
        if (result == 1)
            return true;
        const short wait_for = tls_wait_direction(ssl, result);
        if (wait_for != 0 && wait_for_socket(stream.socket(), wait_for, deadline))
            continue;
        char reason[256] = "timed out or connection closed";
        if (const unsigned long error = ERR_peek_last_error())
            ERR_error_string_n(error, reason, sizeof reason);
        std::fprintf(stderr, "TLS handshake with %s failed: %s\n", peer_text(stream).c_str(), reason);
        return false;
    }
}

// Makes the current request's head visible to handlers on this thread for
// the life of the object.
class CurrentHeadScope {
public:
    CurrentHeadScope(const RawHead* head, socket_t sock)
    {
        t_current_head = head;
        t_current_socket = sock;
    }
    ~CurrentHeadScope()
    {
        t_current_head = nullptr;
        t_current_socket = INVALID_SOCKET;
    }
    CurrentHeadScope(const CurrentHeadScope&) = delete;
    CurrentHeadScope& operator=(const CurrentHeadScope&) = delete;
};

// Waits until the next request begins or the idle time is over; false also
// once the server stops listening.
bool wait_for_request(const TappedStream& stream, const std::atomic<socket_t>& listener, Clock::duration idle)
{
    const auto deadline = Clock::now() + idle;
    while (listener != INVALID_SOCKET) {
        if (stream.has_buffered_input())
            return true;
        const auto slice_end = std::min(deadline, Clock::now() + kIdleSlice);
        if (wait_for_socket(stream.socket(), POLLIN, slice_end))
            return true;
        if (Clock::now() >= deadline)
            return false;
    }
    return false;
}

}  // namespace

std::string RawHead::path() const { return target.substr(0, target.find('?')); }

std::string RawHead::query() const
{
    const size_t mark = target.find('?');
    return mark == std::string::npos ? "" : target.substr(mark + 1);
}

RawHead parse_raw_head(std::string_view head)
{
    RawHead parsed;
    bool first = true;
    while (!head.empty()) {
        const size_t end = head.find("\r\n");
        if (end == std::string_view::npos)
            break;  // an unterminated line: httplib ignores it too
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        if (first) {
            first = false;
            const size_t space = line.find(' ');
            const size_t second = line.find(' ', space == std::string_view::npos ? space : space + 1);
            parsed.method = std::string(line.substr(0, space));
            if (space != std::string_view::npos)
                parsed.target = std::string(line.substr(space + 1, second - space - 1));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return parsed;
}

const RawHead& current_raw_head()
{
    static const RawHead kNone;
    return t_current_head != nullptr ? *t_current_head : kNone;
}

void drop_current_connection()
{
    // Both directions shut: httplib's write of the answer fails, and the
    // connection loop ends as for any broken connection.
    if (t_current_socket != INVALID_SOCKET)
        ::shutdown(t_current_socket, SHUT_RDWR);
}

TappedServer::TappedServer(SSL_CTX* tls, size_t workers) : tls_(tls)
{
    new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

bool TappedServer::process_and_close_socket(socket_t sock)
{
    const int flags = fcntl(sock, F_GETFL);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    Ssl ssl(tls_ != nullptr ? SSL_new(tls_) : nullptr);
    const bool tls_ready = ssl && SSL_set_fd(ssl.get(), sock) == 1;
    TappedStream stream(sock, ssl.get(), seconds_and_micros(read_timeout_sec_, read_timeout_usec_),
                        seconds_and_micros(write_timeout_sec_, write_timeout_usec_));

    bool handshake_done = false;
    if (tls_ == nullptr || (tls_ready && accept_tls(ssl.get(), stream, Clock::now() + std::chrono::seconds(10)))) {
        handshake_done = true;
        RawHead head;
        const CurrentHeadScope scope(&head, sock);
        const auto keep_head = [&](httplib::Request&) { head = parse_raw_head(stream.take_tap()); };
        for (size_t served = 0; served < keep_alive_max_count_; ++served) {
            if (!wait_for_request(stream, svr_sock_, std::chrono::seconds(keep_alive_timeout_sec_)))
                break;
            stream.take_tap();
            head = RawHead{};
            bool connection_closed = false;
            const bool last = served + 1 == keep_alive_max_count_;
            if (!process_request(stream, last, connection_closed, keep_head) || connection_closed)
                break;
        }
    }
    if (ssl && handshake_done) {
        ERR_clear_error();
        SSL_shutdown(ssl.get());  // one close_notify, without waiting for the peer's
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

}  // namespace orvane::standin
