/*
 * Revokes the bearer credential a phone presents and closes the connection, answering 204 with
 * no-store.
 */
#include "WithdrawalEndpoint.hpp"

#include <string_view>

namespace pemrok {

void WithdrawalEndpoint::handle(const Exchange& exchange, const HttpRequest& request) const {
    const auto credential = bearerToken(request);
    // Without a store every request is refused; a credential is revoked only after it resolves.
    if (!credential || !config_.store || !config_.store->resolve(*credential)) {
        exchange.answer(unauthorized(), AfterAnswer::close);
        return;
    }
    config_.store->revoke(std::string_view(*credential));
    exchange.answer(HttpResponse{204, {{"cache-control", "no-store"}}, {}}, AfterAnswer::close);
}

} // namespace pemrok
