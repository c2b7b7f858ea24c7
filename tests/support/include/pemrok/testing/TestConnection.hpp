#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok::testing {

// One HTTP response as read off the wire.
struct RawResponse {
    int status = 0;
    // Header names as sent (the service sends them in lower case).
    std::map<std::string, std::string> headers;
    std::string body;
    // The complete bytes of the response.
    std::string raw;
};

// A blocking TCP client for tests: plain bytes in and out, and waits with deadlines instead of
// sleeps.
class TestConnection {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{5000};

    // Connects to 127.0.0.1:`port`; throws std::runtime_error when that fails.
    explicit TestConnection(std::uint16_t port);
    // Connects from the loopback address `source` (any of 127.0.0.0/8), so that one test can
    // play phones at several addresses; or, from an IPv6 address the test has put on the
    // loopback interface, to ::1.
    TestConnection(std::uint16_t port, std::string_view source);
    ~TestConnection();
    TestConnection(TestConnection&& other) noexcept;
    TestConnection& operator=(TestConnection&& other) noexcept;
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    // Sends all of `bytes`; false when the peer is gone.
    bool send(std::string_view bytes);
    // Half-closes the sending side.
    void shutdownSend();

    // Reads one response (head and as many body bytes as its content-length says); nothing on
    // end of stream or when the deadline passes first.
    std::optional<RawResponse> readResponse(std::chrono::milliseconds deadline = defaultDeadline);

    // Waits for the peer to close; true when it did within the deadline. Bytes that arrived
    // meanwhile are appended to `received` when given.
    bool waitForClose(std::chrono::milliseconds deadline = defaultDeadline,
                      std::string* received = nullptr);

    // Sends a request and reads its response.
    std::optional<RawResponse> exchange(std::string_view request,
                                        std::chrono::milliseconds deadline = defaultDeadline);

private:
    // Reads what is available within the deadline into buffer_; false on timeout, end or error.
    bool fill(std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    std::string buffer_;
    bool ended_ = false;
};

// A GET or other body-less request with the given extra header lines (each ending in CRLF).
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = {});
// A request with a body and a content-length header.
std::string requestWithBody(std::string_view method, std::string_view target,
                            std::string_view extraHeaders, std::string_view body);

} // namespace pemrok::testing
