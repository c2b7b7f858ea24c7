#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pemrok {

// The link a phone's camera opens to pair from the browser: the page on this computer at
// `address` and `port`, with the pairing payload (its JSON text) in the fragment. Browsers never
// send a fragment to a server, and the page removes it from the address bar as soon as it has
// read it. The payload is carried as unpadded base64url after "#pair=".
std::string remotePageLink(std::string_view address, std::uint16_t port,
                           std::string_view payloadJson);

} // namespace pemrok
