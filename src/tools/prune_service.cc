// libcurl GETs to the local sync service. See prune_service.h.
#include "tools/prune_service.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "tools/prune_selection.h"

namespace orvane::prune {
namespace {

constexpr long kDefaultPort = 8806;
constexpr long kDefaultTimeoutSeconds = 60;
constexpr long kConnectTimeoutSeconds = 10;
// The selection of a large account is a few megabytes at most; anything far
// beyond that is not an answer of the service.
constexpr size_t kMaxAnswerBytes = 64u << 20;

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The whole number in the environment variable `name` within [min, max],
// `fallback` when the variable is unset or empty.
long setting(const char* name, long fallback, long min, long max)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    const std::string_view digits(text);
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < min || value > max)
        throw Failure(std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not \"" + text + "\"");
    return value;
}

struct Body {
    std::string text;
    bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* out)
{
    auto* body = static_cast<Body*>(out);
    const size_t bytes = size * count;
    if (body->text.size() + bytes > kMaxAnswerBytes) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->text.append(data, bytes);
    return bytes;
}

}  // namespace

std::string call_sync_service(std::string_view path)
{
    // The service's port (8806) and the time-out of a whole call can be
    // changed through the environment, for tests that run a stand-in.
    const long port = setting("ORVANE_SYNC_PORT", kDefaultPort, 1, 65535);
    const long timeout = setting("ORVANE_SYNC_TIMEOUT", kDefaultTimeoutSeconds, 1, 24 * 3600);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);

    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised)
        throw Failure("Cannot call the sync service: the HTTP client does not start");
    const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        throw Failure("Cannot call the sync service: no HTTP client");
    CURL* c = curl.get();
    Body body;
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(kConnectTimeoutSeconds, timeout));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
    // The remover's own signal handlers stay in charge.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);

    const CURLcode rc = curl_easy_perform(c);
    if (body.too_large)
        throw Failure("The sync service's answer to \"" + std::string(path) + "\" is larger than " +
                      std::to_string(kMaxAnswerBytes >> 20) + " MB");
    if (rc != CURLE_OK)
        throw Failure("Cannot call the sync service at " + url + ": " +
                      (message[0] != '\0' ? message : curl_easy_strerror(rc)));
    return std::move(body.text);
}

}  // namespace orvane::prune
