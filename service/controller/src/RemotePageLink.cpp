/*
 * Builds the http link a phone opens to reach the remote page. The payload JSON is base64-encoded
 * in libsodium's URL-safe, unpadded variant and placed after the page path as a URL fragment, and
 * an IPv6 address is bracketed.
 */
#include "pemrok/RemotePageLink.hpp"

#include <sodium.h>
#include <vector>

namespace pemrok {
namespace {

constexpr std::string_view kPagePath = "/remote/";
constexpr std::string_view kPayloadKey = "#pair=";

} // namespace

std::string remotePageLink(std::string_view address, std::uint16_t port,
                           std::string_view payloadJson) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(payloadJson.data());
    const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::vector<char> encoded(sodium_base64_encoded_len(payloadJson.size(), variant));
    sodium_bin2base64(encoded.data(), encoded.size(), bytes, payloadJson.size(), variant);
    // An IPv6 literal needs brackets before the port.
    const bool v6 = address.find(':') != std::string_view::npos;
    std::string link = "http://";
    link += v6 ? "[" : "";
    link += address;
    link += v6 ? "]" : "";
    link += ":" + std::to_string(port);
    link += kPagePath;
    link += kPayloadKey;
    link += encoded.data();
    return link;
}

} // namespace pemrok
