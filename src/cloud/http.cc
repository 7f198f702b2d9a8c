/*
 * Carries out one HTTP exchange on a libcurl handle made for it and dropped afterwards. http_send
 * vets and lists the headers, sets the options, then runs the transfer, during which libcurl calls
 * collect_header and collect_body to fill the one local response. The request, header list and
 * response must stay in place until the transfer ends, because libcurl holds pointers into them. A
 * 404 or 500 is still a value with that status; an Error means that no complete exchange took
 * place.
 */
#include "cloud/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "cloud/request.h"

namespace orvane::cloud {
namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Runs the process-wide set-up once, before the first handle is made, even when several threads
// send at the same time.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl delivers a body in pieces, so each is appended. Returning anything but the full length
// would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Response header lines: the status line of the last response (a proxy's
// or a 100 Continue come first) and its headers.
size_t collect_header(char* data, size_t size, size_t count, void* out)
{
    auto* response = static_cast<HttpResponse*>(out);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // Each status line starts a new response, so headers gathered from an earlier one are
        // dropped.
        response->headers.clear();
        const size_t space = line.find(' ');
        // "HTTP/1.1 200 OK" leaves "200 OK"; a line without a space leaves an empty text.
        response->status_text = space == std::string::npos ? "" : line.substr(space + 1);
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // With nothing but spaces after the colon the search gives npos, and the erase empties the
        // value.
        value.erase(0, value.find_first_not_of(' '));
        response->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * count;
}

}  // namespace

Result<HttpResponse> http_send(const HttpRequest& request, const HttpTimeouts& timeouts)
{
    global_init();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        return Error{"cannot create an HTTP client"};
    std::unique_ptr<curl_slist, SlistFree> list;
    for (const auto& [name, value] : request.headers) {
        // A line break would end the header there and start another: a
        // value read from a database must not add headers of its own.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            return Error{"the " + name + " header holds a line break"};
    }
    // The append copies the text and returns the list's head, so ownership passes out through
    // release and back through reset.
    for (const auto& [name, value] : request.headers)
        list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
    // No "Expect: 100-continue" round trip for larger bodies.
    list.reset(curl_slist_append(list.release(), "Expect:"));

    HttpResponse response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST with an empty body still comes here, so that it is sent with a length of zero. The
    // explicit size keeps NUL bytes in the body; libcurl does not copy the data.
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
    long total = static_cast<long>(timeouts.total.count());
    // A positive number replaces the caller's total: "5" gives 5 seconds, while "0" or "abc"
    // counts as 0 and changes nothing.
    if (const char* limit = std::getenv("ORVANE_HTTP_TIMEOUT"); limit != nullptr && std::atol(limit) > 0)
        total = std::atol(limit);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, total);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A URL of another scheme, such as file:, fails instead of being fetched.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (const char* bundle = std::getenv("ORVANE_CA_BUNDLE"); bundle != nullptr && *bundle != '\0')
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
    // Starts empty so that the error below can tell whether libcurl wrote details or only the
    // general text for the code is to be had.
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK)
        return Error{request.method + " \"" + request.url + "\": " + (message[0] != '\0' ? message : curl_easy_strerror(rc))};
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string headers_for_log(const Headers& headers)
{
    std::string out = "map[";
    for (size_t i = 0; i < headers.size(); ++i) {
        const auto& [name, value] = headers[i];
        out += (i > 0 ? " " : "") + name + ":[" + (name == "Authorization" ? masked(value) : value) + "]";
    }
    return out + "]";
}

}  // namespace orvane::cloud
