// The page served to phones' browsers: the headers every file carries, the Host guard against
// DNS rebinding, and the link that the second QR code carries.

#include "RemotePageEndpoint.hpp"
#include "pemrok/LocalAddresses.hpp"
#include "pemrok/RemotePageLink.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <string>
#include <vector>

namespace pemrok {
namespace {

// Every respond and hostAllowed call below is given these as the computer's own names and
// addresses, so a host passes or fails by whether it matches one of these entries.
const std::vector<std::string> kNames{"localhost", "studio", "studio.local"};
// IPv6 addresses are listed without brackets, yet the guard cases below admit "[::1]:3040" and
// refuse bare "::1", so an IPv6 Host has to carry brackets to match.
const std::vector<std::string> kAddresses{"127.0.0.1", "192.168.1.20", "::1", "fe80::1c2:3ff:fe4"};

// The header key is stored lowercase, and it is left out altogether when host is empty, which is
// how the refusal test sends a request with no Host at all.
HttpRequest pageRequest(const std::string& path, const std::optional<std::string>& host) {
    HttpRequest request;
    request.method = HttpMethod::GET;
    request.path = path;
    if (host) {
        request.headers.emplace("host", *host);
    }
    return request;
}

TEST(RemotePageTest, EveryFileCarriesTheSecurityAndCacheHeaders) {
    const std::vector<std::pair<std::string, std::string>> files{
        {"/remote/", "text/html; charset=utf-8"},
        {"/remote/index.html", "text/html; charset=utf-8"},
        {"/remote/app.js", "text/javascript; charset=utf-8"},
        {"/remote/style.css", "text/css; charset=utf-8"},
        {"/remote/manifest.webmanifest", "application/manifest+json"},
        {"/remote/icon.svg", "image/svg+xml"},
        {"/remote/icon-180.png", "image/png"},
        {"/remote/icon-192.png", "image/png"},
        {"/remote/icon-512.png", "image/png"},
    };
    // Sums the text files only: PNG icons are skipped, and "/remote/" is skipped because the list
    // already counts index.html.
    std::size_t total = 0;
    for (const auto& [path, type] : files) {
        SCOPED_TRACE(path);
        const auto response =
            RemotePageEndpoint::respond(pageRequest(path, "192.168.1.20:3040"), kNames, kAddresses);
        ASSERT_EQ(response.status, 200);
        EXPECT_EQ(response.headers.at("content-type"), type);
        const auto& policy = response.headers.at("content-security-policy");
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
        EXPECT_NE(policy.find("style-src 'self'"), std::string::npos);
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
        // The policy is checked by substring, so the three directives may come in any order, but
        // "unsafe-inline" must appear nowhere in it.
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
        EXPECT_EQ(response.headers.at("x-content-type-options"), "nosniff");
        EXPECT_EQ(response.headers.at("referrer-policy"), "no-referrer");
        EXPECT_EQ(response.headers.at("cache-control"), "no-cache");
        // The API's own answers grant no cross-origin access, and neither does the page.
        EXPECT_FALSE(response.headers.contains("access-control-allow-origin"));
        EXPECT_FALSE(response.body.empty());
        // Icons are checked only by the eight-byte PNG signature at the start of the body.
        if (type == "image/png") {
            // Drawn as the program was built; only a home screen asks for them.
            EXPECT_TRUE(response.body.starts_with("\x89PNG\r\n\x1a\n"));
        } else if (path != "/remote/") {
            total += response.body.size();
        }
    }
    // What a visit loads at once is small enough for a weak network.
    EXPECT_LT(total, 60u * 1024u);
}

TEST(RemotePageTest, PageCarriesItsSymbolsAndNoInlineScript) {
    const auto page =
        RemotePageEndpoint::respond(pageRequest("/remote/", "studio.local"), kNames, kAddresses)
            .body;
    // No "@symbol:" marker may be left in the served page, and exactly six path elements must
    // appear.
    EXPECT_EQ(page.find("@symbol:"), std::string::npos);
    std::size_t paths = 0;
    // Each search restarts one byte past the last match, so each occurrence is counted once and
    // the loop ends when find returns npos.
    for (auto at = page.find("<path d=\""); at != std::string::npos;
         at = page.find("<path d=\"", at + 1)) {
        ++paths;
    }
    EXPECT_EQ(paths, 6u);
    // The only script element loads a file of the page's own.
    std::size_t scripts = 0;
    for (auto at = page.find("<script"); at != std::string::npos;
         at = page.find("<script", at + 1)) {
        ++scripts;
        // Twenty is the length of `<script src="app.js"`, so every script tag must start with
        // exactly that text.
        EXPECT_EQ(page.compare(at, 20, "<script src=\"app.js\""), 0);
    }
    EXPECT_EQ(scripts, 1u);
    // No inline style attributes are allowed either, which fits a policy that never allows
    // "unsafe-inline".
    EXPECT_EQ(page.find("style=\""), std::string::npos);
}

TEST(RemotePageTest, UnknownFilesAndForeignHostsGetNoPage) {
    struct Case {
        std::string path;
        std::optional<std::string> host;
    };
    // Covers an unknown file, a path that climbs out with "..", a foreign host and a missing host.
    // Each must get 404 with no HTML body.
    const std::vector<Case> refused{
        {"/remote/secret.txt", "192.168.1.20:3040"},
        {"/remote/../v1/health", "192.168.1.20:3040"},
        {"/remote/", "attacker.example:3040"},
        {"/remote/", std::nullopt},
    };
    for (const auto& [path, host] : refused) {
        SCOPED_TRACE(path + " " + host.value_or("(no host)"));
        const auto response =
            RemotePageEndpoint::respond(pageRequest(path, host), kNames, kAddresses);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body.find("<html"), std::string::npos);
        // A refusal also carries none of the headers that a served file gets.
        EXPECT_FALSE(response.headers.contains("content-security-policy"));
    }
}

TEST(RemotePageTest, HostGuardAdmitsOnlyThisComputersNamesAndAddresses) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"192.168.1.20", true},
        {"192.168.1.20:3040", true},
        {"127.0.0.1:3040", true},
        {"[::1]:3040", true},
        {"[::ffff:192.168.1.20]:3040", true},
        {"Studio.Local:3040", true},
        {"studio.local.", true},
        {"localhost:3040", true},
        {"studio", true},
        // A name that an attacker points at this computer's address.
        {"attacker.example:3040", false},
        {"studio.local.attacker.example", false},
        {"192.168.1.21:3040", false},
        {"192.168.1.2", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"", false},
        {":3040", false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(RemotePageEndpoint::hostAllowed(host, kNames, kAddresses), allowed) << host;
    }
}

TEST(RemotePageTest, LinkCarriesThePayloadOnlyInTheFragment) {
    const std::string payload =
        R"({"version":1,"macId":"A9D1D9E8-9D15-439E-9784-0D084F334799","sessionId":"5B0E9C1A-2F3D-4A6B-8C7D-9E0F1A2B3C4D","bootstrapSecret":"abc-_"})";
    // The payload goes after "#pair=" as URL-safe base64 without padding. A browser does not send
    // the fragment in its request, so the pairing data stays out of the request line.
    const auto link = remotePageLink("192.168.1.20", 3040, payload);
    const std::string prefix = "http://192.168.1.20:3040/remote/#pair=";
    ASSERT_EQ(link.compare(0, prefix.size(), prefix), 0) << link;
    const std::string encoded = link.substr(prefix.size());
    // The buffer is as long as the encoded text, which is always enough because base64 decodes to
    // fewer bytes. The real size comes back in length.
    std::vector<unsigned char> decoded(encoded.size());
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), encoded.data(), encoded.size(),
                                nullptr, &length, nullptr,
                                sodium_base64_VARIANT_URLSAFE_NO_PADDING),
              0);
    EXPECT_EQ(std::string(decoded.begin(), decoded.begin() + static_cast<long>(length)), payload);
    // An IPv6 address is put in brackets in the link, so its colons are not read as the port.
    EXPECT_EQ(remotePageLink("fe80::1", 3040, "{}").rfind("http://[fe80::1]:3040/remote/#pair=", 0),
              0u);
}

TEST(RemotePageTest, DefaultRouteInterfaceIsReadFromTheRouteTable) {
    const std::string heading =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The table uses the layout of Linux's /proc/net/route. Only the row with destination 00000000
    // is a default route, and its flags 0003 mark it up with a gateway.
    EXPECT_EQ(defaultRouteInterface(
                  heading + "wlan0\t0001A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
                            "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"),
              "wlan0");
    // A default route that is down does not count, and no table means no interface.
    EXPECT_EQ(defaultRouteInterface(heading +
                                    "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
              std::nullopt);
    // Text with no heading and no rows yields no interface rather than an error.
    EXPECT_EQ(defaultRouteInterface(""), std::nullopt);
}

} // namespace
} // namespace pemrok
