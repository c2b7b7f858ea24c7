#include "HttpTransfer.hpp"

namespace pemrok::discovery {

namespace {

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<BoundedBody*>(user);
    const std::size_t bytes = size * count;
    if (body.bytes.size() + bytes > body.limit) {
        body.tooLarge = true;
        // Taking fewer bytes than offered ends the transfer with a write error.
        return 0;
    }
    body.bytes.append(data, bytes);
    return bytes;
}

} // namespace

CurlLibrary::CurlLibrary()
    : ok_(::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}

CurlLibrary::~CurlLibrary() {
    if (ok_) {
        ::curl_global_cleanup();
    }
}

void setPlainRequest(CURL* curl, const std::string& url, std::chrono::milliseconds timeout,
                     BoundedBody& body) {
    ::curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // An empty proxy turns off the proxies the environment may name: the request must go
    // straight to the computer.
    ::curl_easy_setopt(curl, CURLOPT_PROXY, "");
    ::curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    ::curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    ::curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    ::curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    ::curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
}

Expected<long, CURLcode> perform(CURL* curl) {
    const CURLcode result = ::curl_easy_perform(curl);
    if (result != CURLE_OK) {
        return Unexpected{result};
    }
    long status = 0;
    ::curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

} // namespace pemrok::discovery
