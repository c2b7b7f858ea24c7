#pragma once

#include "pemrok/Expected.hpp"

#include <chrono>
#include <cstddef>
#include <curl/curl.h>
#include <memory>
#include <string>

// What `pemrokd doctor` and pemrok-remote share of their plain HTTP requests with libcurl: the
// library's process-wide state, the handle, and the options every request of theirs needs.
namespace pemrok::discovery {

// libcurl's process-wide state, set up for as long as this lives. Handles must be freed first.
class CurlLibrary {
public:
    CurlLibrary();
    ~CurlLibrary();
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    bool ok() const noexcept { return ok_; }

private:
    bool ok_;
};

struct EasyDeleter {
    void operator()(CURL* handle) const { ::curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// An answer's body, read up to a limit: answers longer than any the caller expects are not the
// program it asked, and reading them all would only cost time.
struct BoundedBody {
    explicit BoundedBody(std::size_t limit)
        : limit(limit) {}

    std::size_t limit;
    std::string bytes;
    // Set when the answer went past the limit, which ended the transfer.
    bool tooLarge = false;
};

// Sets on `curl` what every request to a computer on the network needs: `url` over plain HTTP
// only, straight to the computer whatever proxy the environment names, no redirects, no signals,
// at most `timeout` in all, and the body read into `body`, which must outlive the transfer.
void setPlainRequest(CURL* curl, const std::string& url, std::chrono::milliseconds timeout,
                     BoundedBody& body);

// Performs the transfer set on `curl` and gives the answer's status, or libcurl's error.
Expected<long, CURLcode> perform(CURL* curl);

} // namespace pemrok::discovery
