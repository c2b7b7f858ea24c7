/*
 * Asks Pemrok's health endpoint on the service port and turns each answer into a Check with
 * advice. fetchHealth makes one libcurl request per address, each on its own thread, and fetchOne
 * sorts a failed transfer into refused, timed out, not ready or other. judgeHealth (loopback) and
 * judgeReach (another address) word the failures differently but share judgeAnswer, which decides
 * whether an HTTP answer is Pemrok's refusal from this user's Pemrok. The PortContext from
 * portContext is gathered on its own and supplies the port's holders, the doctor's uid and any
 * running Pemrok for the advice.
 */
#include "HealthCheck.hpp"

#include "DoctorText.hpp"
#include "HttpTransfer.hpp"
#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace pemrok::doctor {
namespace {

using text::joined;
using text::seconds;

constexpr std::uint16_t kPort = servicePort;
const std::string kPortText = std::to_string(kPort);
constexpr long kUnauthorizedStatus = 401;
// Pemrok's error answers are a few hundred bytes; a longer answer is not Pemrok's, and reading it
// all would only cost time.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024;
const std::string kRetryAdvice =
    "type `retry` in pemrokd's console, or use Restart service in Pemrok's window";

// With no holders known, the hint is a command for finding them. Otherwise it names each holder,
// and if any holder's uid differs from self, it tells the reader to ask that user or use root
// rather than just stop it.
std::string holderHint(const PortContext& context) {
    if (context.holders.empty()) {
        return "See which program holds the port with `ss -ltnp 'sport = :" + kPortText +
               "'`; stop it, then " + kRetryAdvice + ".";
    }
    std::vector<std::string> holders;
    bool others = false;
    for (const auto& holder : context.holders) {
        holders.push_back(describe(holder));
        others = others || holder.uid != context.self;
    }
    return "Port " + kPortText + " is held by " + joined(holders, " and ") + "; " +
           (others ? "ask that user to quit it (or stop it as root)" : "stop it") + ", then " +
           kRetryAdvice + ".";
}

// Only a body that parses as JSON into an ErrorEnvelope counts as a Pemrok. Of those, only status
// 401 with code unauthorized is the expected refusal. Any other status or code is a Pemrok in
// trouble, not another program.
Check judgeAnswer(const std::string& title, const HttpAnswer& answer, const PortContext& context) {
    const auto json = parseJson(answer.body);
    const auto envelope = json ? ErrorEnvelope::fromJson(*json) : std::nullopt;
    if (!envelope) {
        return {Mark::fail,
                title + ": another program answers there (HTTP " + std::to_string(answer.status) +
                    ")",
                {holderHint(context)}};
    }
    if (answer.status != kUnauthorizedStatus || envelope->error.code != ErrorCode::unauthorized) {
        return {Mark::fail,
                title + ": it refused the check with HTTP " + std::to_string(answer.status) + " " +
                    std::string(rawValue(envelope->error.code)),
                {"Try again in a moment; if this stays, restart pemrokd."}};
    }
    // An empty holder list passes, since nothing shows the port is someone else's. With holders,
    // one holder with the doctor's uid is enough: holders of uid 1000 and 1001 with self 1000
    // pass.
    const bool ours = context.holders.empty() ||
                      std::any_of(context.holders.begin(), context.holders.end(),
                                  [&](const PortHolder& h) { return h.uid == context.self; });
    if (ours) {
        return {Mark::pass, title, {}};
    }
    std::vector<std::string> holders;
    for (const auto& holder : context.holders) {
        holders.push_back(describe(holder));
    }
    return {Mark::fail,
            title + ", but it is another user's: " + joined(holders, " and "),
            {"Phones paired with you do not reach your Pemrok while another user's holds the "
             "port; ask that user to quit it (or stop it as root), then start yours."}};
}

// A completed transfer with any status becomes an HttpAnswer, so a 401 is a success here and is
// judged later. The body is capped at kMaxAnswerBytes. On failure, a connect error whose OS error
// is EADDRNOTAVAIL means the address is not usable yet, and any other connect error means refused.
HealthAnswer fetchOne(const std::string& url) {
    discovery::EasyHandle handle(::curl_easy_init());
    if (!handle) {
        return Unexpected{TransferFailure{TransferFailure::Kind::other, "libcurl did not start"}};
    }
    CURL* curl = handle.get();
    discovery::BoundedBody body(kMaxAnswerBytes);
    discovery::setPlainRequest(curl, url, httpTimeout, body);
    const auto status = discovery::perform(curl);
    if (!status) {
        const CURLcode result = status.error();
        long osError = 0;
        ::curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
        auto kind = TransferFailure::Kind::other;
        if (result == CURLE_OPERATION_TIMEDOUT) {
            kind = TransferFailure::Kind::timedOut;
        } else if (result == CURLE_COULDNT_CONNECT) {
            kind = osError == EADDRNOTAVAIL ? TransferFailure::Kind::notReady
                                            : TransferFailure::Kind::refused;
        }
        return Unexpected{TransferFailure{kind, ::curl_easy_strerror(result)}};
    }
    return HttpAnswer{*status, std::move(body.bytes)};
}

} // namespace

// On loopback, a refused connection is worded by whether this user's Pemrok process runs: if it
// does, it runs without serving. notReady and other fall through to the last return, with curl's
// own text and the holder hint.
Check judgeHealth(const HealthAnswer& answer, const PortContext& context) {
    const std::string title = "Pemrok answers on port " + kPortText;
    if (answer) {
        return judgeAnswer(title, *answer, context);
    }
    const auto& failure = answer.error();
    switch (failure.kind) {
    case TransferFailure::Kind::refused:
        if (context.runningPemrok) {
            return {Mark::fail,
                    title + ": nothing listens there",
                    {"Pemrok runs (process " + std::to_string(*context.runningPemrok) +
                     ") but does not serve: its `status` command says why; then " + kRetryAdvice +
                     "."}};
        }
        return {
            Mark::fail, title + ": nothing listens there", {"Start pemrokd (or the Pemrok app)."}};
    case TransferFailure::Kind::timedOut:
        return {Mark::fail,
                title + ": no answer within " + seconds(httpTimeout),
                {holderHint(context), "If the program is pemrokd, restart it."}};
    case TransferFailure::Kind::notReady:
    case TransferFailure::Kind::other:
        break;
    }
    return {Mark::fail, title + ": " + failure.detail, {holderHint(context)}};
}

// Failures at an address other than loopback point at a missing listener or a firewall rather than
// at the port's holders. notReady gives unknown instead of fail, because the address may still
// come up.
Check judgeReach(const std::string& address, const HealthAnswer& answer,
                 const PortContext& context) {
    const std::string title = "Pemrok answers at " + address + " port " + kPortText;
    if (answer) {
        return judgeAnswer(title, *answer, context);
    }
    const auto& failure = answer.error();
    switch (failure.kind) {
    case TransferFailure::Kind::refused:
        return {Mark::fail,
                title + ": connection refused",
                {"Nothing listens there: start pemrokd (see the first check). A firewall rule that "
                 "rejects TCP " +
                 kPortText + " looks the same."}};
    case TransferFailure::Kind::timedOut:
        return {
            Mark::fail,
            title + ": no answer within " + seconds(httpTimeout),
            {"A firewall drops TCP " + kPortText + " here; allow it (see the firewall check)."}};
    case TransferFailure::Kind::notReady:
        // Not a fault: the address becomes usable by itself, and whether Pemrok then answers
        // there cannot be told yet.
        return {Mark::unknown,
                title + ": could not check, the address is not usable yet (a new IPv6 address "
                        "becomes usable after a few seconds)",
                {}};
    case TransferFailure::Kind::other:
        break;
    }
    return {Mark::fail, title + ": " + failure.detail, {holderHint(context)}};
}

std::string healthUrl(const std::string& address) {
    if (address.find(':') == std::string::npos) {
        return "http://" + address + ":" + kPortText + std::string(healthPath);
    }
    // In a URL the "%" before an IPv6 address's interface is written "%25".
    std::string host;
    for (const char c : address) {
        host += c == '%' ? std::string("%25") : std::string(1, c);
    }
    return "http://[" + host + "]:" + kPortText + std::string(healthPath);
}

// Every slot starts as the "libcurl did not start" failure. That way the result has one entry per
// address, in order, even when the library fails to start. Each thread writes only its own index.
std::vector<HealthAnswer> fetchHealth(const std::vector<std::string>& addresses) {
    const discovery::CurlLibrary library;
    std::vector<HealthAnswer> answers(
        addresses.size(),
        Unexpected{TransferFailure{TransferFailure::Kind::other, "libcurl did not start"}});
    if (!library.ok()) {
        return answers;
    }
    // Each request on a thread of its own, so that addresses that drop the request cost the
    // timeout once, not once each.
    {
        // The jthreads join when this block ends, so every slot is written before answers is
        // returned. library, declared earlier, outlives all the requests.
        std::vector<std::jthread> requests;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            requests.emplace_back(
                [&answers, &addresses, i] { answers[i] = fetchOne(healthUrl(addresses[i])); });
        }
    }
    return answers;
}

// Gathers the holders of kPort, the process's real uid and this user's running Pemrok at the
// moment of the call.
PortContext portContext() {
    return {portHolders(kPort), ::getuid(), runningPemrok()};
}

} // namespace pemrok::doctor
