#include "SystemNetwork.hpp"

#include "DnsSdBrowse.hpp"
#include "HttpTransfer.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>

namespace pemrok::remote {

namespace {

using std::chrono::milliseconds;

// No answer of the protocol comes near this; a larger one is not the computer we look for.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Connecting is quick on a local network; a computer that does not take the connection within
// this is treated as not there, whatever the whole exchange may take.
constexpr milliseconds kConnectTimeout{3000};
constexpr char kDomain[] = "local";
constexpr std::string_view kTxtIdentityKey = "id";

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { ::curl_slist_free_all(list); }
};

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(user);
    const std::size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim answer) starts a new set of headers.
        headers.clear();
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return bytes;
    }
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    headers[name] = first == std::string_view::npos
                        ? std::string()
                        : std::string(value.substr(first, last - first + 1));
    return bytes;
}

// The URL's host part: an IPv6 address in brackets, its interface's "%" escaped as URLs need.
std::string urlHost(const std::string& address) {
    if (address.find(':') == std::string::npos) {
        return address;
    }
    std::string host = "[";
    for (const char c : address) {
        host += c == '%' ? std::string("%25") : std::string(1, c);
    }
    return host + "]";
}

// One resolved instance as a computer to choose: its identity is the TXT record's `id` when
// that is a UUID.
Computer computerFrom(const discovery::ResolvedService& service) {
    Computer computer;
    computer.name = service.name;
    const auto id = discovery::txtValue(service.txt, kTxtIdentityKey);
    computer.id = id ? Uuid::parse(*id) : std::nullopt;
    computer.addresses.push_back(service.address);
    computer.port = service.port;
    return computer;
}

BrowseError browseError(const discovery::AvahiError& error) {
    return {error.code, error.text};
}

} // namespace

// libcurl's process-wide state and one handle, kept for the run so that a kept-alive connection
// serves the next request to the same computer.
struct SystemNetwork::Curl {
    Curl()
        : handle(library.ok() ? ::curl_easy_init() : nullptr) {}

    // Declared first, so that the handle is freed before the library's state.
    discovery::CurlLibrary library;
    discovery::EasyHandle handle;
};

SystemNetwork::SystemNetwork()
    : curl_(std::make_unique<Curl>()) {}

SystemNetwork::~SystemNetwork() = default;

Expected<HttpReply, TransportError> SystemNetwork::exchange(const HttpExchange& request) {
    CURL* curl = curl_->handle.get();
    if (!curl) {
        return Unexpected{TransportError::unreachable};
    }
    // Resetting keeps the handle's connections, so that the computer's kept-alive connection
    // can carry this request too.
    ::curl_easy_reset(curl);
    const std::string url =
        "http://" + urlHost(request.address) + ":" + std::to_string(request.port) + request.path;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        headers.reset(::curl_slist_append(headers.release(), line.c_str()));
    }
    // A small body goes with the head; nothing waits for "100 Continue".
    headers.reset(::curl_slist_append(headers.release(), "Expect:"));

    discovery::BoundedBody body(kMaxAnswerBytes);
    HttpReply reply;
    const auto total = std::chrono::ceil<milliseconds>(request.timeout);
    discovery::setPlainRequest(curl, url, total, body);
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    ::curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(total, kConnectTimeout).count()));
    if (request.method == "POST") {
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        ::curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        ::curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    ::curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    ::curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);

    const auto status = discovery::perform(curl);
    // The header list must outlive the transfer; nothing refers to it once the handle is reset.
    ::curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (status) {
        reply.status = static_cast<int>(*status);
        reply.body = std::move(body.bytes);
        return reply;
    }
    switch (status.error()) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_URL_MALFORMAT:
        return Unexpected{TransportError::unreachable};
    case CURLE_OPERATION_TIMEDOUT:
        return Unexpected{TransportError::timedOut};
    default:
        break;
    }
    return Unexpected{TransportError::broken};
}

Expected<std::vector<Computer>, BrowseError>
SystemNetwork::browse(Seconds duration, const std::function<bool(const Computer&)>& enough) {
    // Each browse has a client and poll loop of its own, which run only while it waits.
    auto session = discovery::AvahiSession::connect();
    if (!session) {
        return Unexpected{browseError(session.error())};
    }
    discovery::BrowseRequest request;
    request.type = kServiceType;
    request.domain = kDomain;
    request.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    request.end = discovery::BrowseEnd::deadline;
    request.enough = [&enough](const discovery::ResolvedService& service) {
        return enough(computerFrom(service));
    };
    auto result = (*session)->browse(request);
    if (result.failure) {
        return Unexpected{browseError(*result.failure)};
    }
    std::vector<Computer> computers;
    computers.reserve(result.resolved.size());
    for (const auto& service : result.resolved) {
        computers.push_back(computerFrom(service));
    }
    return computers;
}

void SystemNetwork::pause(Seconds duration) {
    std::this_thread::sleep_for(duration);
}

} // namespace pemrok::remote
