/*
 * Serves the phone's remote page from the built-in asset table, but only to requests whose Host
 * header names this computer: localhost, its host name, that name with .local, or one of its local
 * addresses. The port and any IPv6 brackets are stripped from the Host value. Addresses are
 * compared as parsed addresses, with v4-mapped IPv6 turned into IPv4; names are compared
 * case-insensitively and without a trailing dot. A refused host and an unknown asset get the same
 * 404, which closes the connection, while a served asset keeps it.
 */
#include "RemotePageEndpoint.hpp"

#include "RemotePageAssets.hpp"
#include "pemrok/LocalAddresses.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <unistd.h>

namespace pemrok {
namespace {

// Scripts, styles, pictures, the manifest and requests come from the page's own origin only; no
// inline script runs, and no other site may frame the page.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// The browser asks again every time, so that a newer Pemrok's page replaces the old one at once.
constexpr std::string_view kCacheControl = "no-cache";
constexpr std::string_view kLocalSuffix = ".local";

std::string lowered(std::string_view text) {
    std::string result(text);
    // Converting through unsigned char keeps tolower defined for bytes above 0x7F.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The host part of a Host value: without the port, and an IPv6 literal without its brackets.
std::optional<std::string_view> hostPart(std::string_view host) {
    // Example: [fe80::1]:8080 closes at index 8, leaves :8080 after it and gives fe80::1, while
    // [::1]x is refused.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return std::nullopt;
        }
        return host.substr(1, close - 1);
    }
    // Example: mac.local:8080 gives mac.local, and a bare fe80::1 with two colons is refused.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        if (host.find(':', colon + 1) != std::string_view::npos) {
            return std::nullopt; // an IPv6 literal must be bracketed
        }
        return host.substr(0, colon);
    }
    return host;
}

std::optional<asio::ip::address> parsedAddress(std::string_view text) {
    std::error_code error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
    }
    return address;
}

std::vector<std::string> computerNames() {
    std::vector<std::string> names{"localhost"};
    char name[256] = {};
    // Passing one byte less than the buffer keeps its zeroed last byte as a terminator, even if
    // the name is cut short.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        names.emplace_back(name);
        names.emplace_back(std::string(name) + std::string(kLocalSuffix));
    }
    return names;
}

} // namespace

bool RemotePageEndpoint::hostAllowed(std::string_view host, const std::vector<std::string>& names,
                                     const std::vector<std::string>& addresses) {
    const auto part = hostPart(host);
    // A Host such as :8080, with an empty host part, is refused.
    if (!part || part->empty()) {
        return false;
    }
    // Text that parses as an address is judged only against the addresses and never against the
    // names.
    if (const auto address = parsedAddress(*part)) {
        return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& known) {
            const auto knownAddress = parsedAddress(known);
            return knownAddress && *knownAddress == *address;
        });
    }
    // A trailing dot names the same host.
    std::string name = lowered(*part);
    if (name.ends_with('.')) {
        name.pop_back();
    }
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& known) { return lowered(known) == name; });
}

HttpResponse RemotePageEndpoint::respond(const HttpRequest& request,
                                         const std::vector<std::string>& names,
                                         const std::vector<std::string>& addresses) {
    const auto host = request.headers.find("host");
    if (host == request.headers.end() || !hostAllowed(host->second, names, addresses)) {
        return HttpResponse::errorEnvelope(404, ErrorCode::notFound, "Unknown route.",
                                           std::nullopt);
    }
    // The path is taken to begin with pathPrefix; the rest is the asset name, and an empty rest
    // serves index.html.
    std::string_view name = std::string_view(request.path).substr(pathPrefix.size());
    if (name.empty()) {
        name = "index.html";
    }
    for (const auto& asset : remotePageAssets) {
        // An exact, case-sensitive match on the asset name.
        if (asset.name == name) {
            HttpResponse response;
            response.status = 200;
            response.headers.emplace("content-type", std::string(asset.contentType));
            response.headers.emplace("content-security-policy",
                                     std::string(kContentSecurityPolicy));
            response.headers.emplace("x-content-type-options", "nosniff");
            response.headers.emplace("referrer-policy", "no-referrer");
            response.headers.emplace("cache-control", std::string(kCacheControl));
            response.body = std::string(asset.body);
            return response;
        }
    }
    return HttpResponse::errorEnvelope(404, ErrorCode::notFound, "Unknown route.", std::nullopt);
}

void RemotePageEndpoint::handle(const Exchange& exchange, const HttpRequest& request) const {
    // The names and addresses are read again for each request, so a changed host name or address
    // takes effect at once.
    const HttpResponse response = respond(request, computerNames(), localAddresses());
    exchange.answer(response, response.status == 200 ? AfterAnswer::keep : AfterAnswer::close);
}

} // namespace pemrok
