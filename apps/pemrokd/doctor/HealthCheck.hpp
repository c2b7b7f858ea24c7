#pragma once

#include "DoctorCheck.hpp"
#include "PortHolder.hpp"
#include "pemrok/Expected.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Whether Pemrok answers on port 3040: the unauthenticated health request a phone makes, which
// Pemrok refuses with 401 and its own error envelope. Asked of IPv4 loopback, where pemrokd always
// listens, and (in ReachCheck) of each address of this computer.
namespace pemrok::doctor {

// How long each health request may take.
inline constexpr std::chrono::milliseconds httpTimeout{2000};

// How a request that got no HTTP answer ended.
struct TransferFailure {
    enum class Kind {
        // Nothing accepts connections on the port.
        refused,
        // No complete answer within the timeout.
        timedOut,
        // The system cannot use the address yet, as happens to an IPv6 address for a few seconds
        // after its interface came up, while the network is checked for another host using it.
        notReady,
        // Something else went wrong, such as an answer that is not HTTP.
        other,
    };

    Kind kind = Kind::other;
    // The HTTP library's description of the failure.
    std::string detail;
};

struct HttpAnswer {
    long status = 0;
    std::string body;
};

using HealthAnswer = Expected<HttpAnswer, TransferFailure>;

// What the doctor knows about the port besides the answer, for its advice.
struct PortContext {
    // Who listens on port 3040.
    std::vector<PortHolder> holders;
    // The user the doctor runs as.
    uid_t self = 0;
    // This user's pemrokd or pemrok, when one runs.
    std::optional<pid_t> runningPemrok;
};

// Judges the answer to `GET /v1/health` over loopback: Pemrok's refusal, from a Pemrok of this
// user, passes; anything else is another program, another user's Pemrok, or a Pemrok in trouble.
Check judgeHealth(const HealthAnswer& answer, const PortContext& context = {});

// Judges the same answer from one of this computer's addresses.
Check judgeReach(const std::string& address, const HealthAnswer& answer,
                 const PortContext& context = {});

// The URL of the health endpoint at a numeric address ("10.0.0.5", "fe80::1%eth0").
std::string healthUrl(const std::string& address);

// Asks each address at once; the answers in the same order.
std::vector<HealthAnswer> fetchHealth(const std::vector<std::string>& addresses);

// What the doctor knows about the port now.
PortContext portContext();

} // namespace pemrok::doctor
