// The rules the endpoints share: who a request comes from, and what it declares.

#include "Exchange.hpp"
#include "pemrok/CredentialStore.hpp"
#include "pemrok/HttpServer.hpp"

#include <string_view>

namespace pemrok {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kJsonMediaType = "application/json";

} // namespace

// The prefix match is case-sensitive. The rest is accepted only if it is non-empty and every byte
// is visible ASCII (0x21 to 0x7E), so a space, a control byte or a non-ASCII byte rejects the
// token.
std::optional<std::string> bearerToken(const HttpRequest& request) {
    auto header = request.authorization();
    if (!header || !std::string_view(*header).starts_with(kBearerPrefix)) {
        return std::nullopt;
    }
    std::string credential = header->substr(kBearerPrefix.size());
    if (credential.empty()) {
        return std::nullopt;
    }
    for (unsigned char byte : credential) {
        if (byte < 0x21 || byte > 0x7E) {
            return std::nullopt;
        }
    }
    return credential;
}

HttpResponse unauthorized() {
    return HttpResponse::errorEnvelope(401, ErrorCode::unauthorized, "Unauthorized.", std::nullopt);
}

// Gives nothing when there is no valid token, no store, or no phone the store resolves it to.
// Otherwise it gives the phone ID as text, which callers use as the caller's key.
std::optional<std::string> authenticate(const CredentialStore* store, const HttpRequest& request) {
    const auto credential = bearerToken(request);
    if (!credential || store == nullptr) {
        return std::nullopt;
    }
    const auto phoneId = store->resolve(*credential);
    if (!phoneId) {
        return std::nullopt;
    }
    return phoneId->string();
}

bool declaresJson(const HttpRequest& request) {
    // A case-sensitive prefix match, so application/json; charset=utf-8 passes and an absent
    // header fails.
    return request.contentType().value_or("").starts_with(kJsonMediaType);
}

} // namespace pemrok
