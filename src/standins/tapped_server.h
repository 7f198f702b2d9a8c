// An httplib server that also keeps each request's head exactly as it came.
//
// httplib parses the header lines into a case-insensitive sorted map, which
// loses the order a client sent them in, and adds entries of its own
// (REMOTE_ADDR and the like). The stand-ins have to show tests what an agent
// really sent, so this server carries each connection itself: it takes over
// httplib's per-connection entry point, moves the bytes over plain TCP or
// TLS through a Stream of its own that keeps a copy of everything httplib
// consumes, and leaves parsing, routing and answering to httplib. Once
// httplib has read a request's head it calls back; the copy made so far is
// then exactly that head, and it is kept for the handler, which runs next on
// the same thread: current_raw_head() returns it.
//
// All socket I/O is non-blocking under poll() with httplib's read and write
// time-outs. Between requests a connection waits in short slices, so stop()
// ends idle keep-alive connections promptly.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standins/tls_identity.h"

namespace orvane::standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request line and its header lines, in the order received; names as
// sent, values without surrounding blanks.
struct RawHead {
    std::string method;
    std::string target;  // path and query, not decoded
    HeaderList headers;

    std::string path() const;   // the target up to '?'
    std::string query() const;  // the target after '?', or ""
};

// Reads a head as httplib does: CRLF-terminated lines, header lines without
// a colon skipped.
RawHead parse_raw_head(std::string_view head);

// The head of the request being handled on this thread (empty outside a
// handler).
const RawHead& current_raw_head();

// Cuts the connection of the request being handled on this thread: its
// answer is never sent and the client sees the connection end. Nothing
// happens outside a handler.
void drop_current_connection();

class TappedServer : public httplib::Server {
public:
    // TLS with `tls` (kept by the caller for the server's lifetime), or
    // plain HTTP when it is null. `workers` connections are served at once.
    TappedServer(SSL_CTX* tls, size_t workers);

private:
    bool process_and_close_socket(socket_t sock) override;

    SSL_CTX* tls_;
};

}  // namespace orvane::standin
