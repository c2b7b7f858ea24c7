#pragma once

#include <string_view>

namespace pemrok::remote {

// How a run of pemrok-remote ended. Scripts tell the outcomes apart by the process's exit status,
// so every case has a number of its own that never changes once published.
enum class ExitStatus {
    success,
    // Something went wrong that none of the cases below describes, such as an answer the client
    // does not understand or a store it cannot write.
    failed,
    // The command line, or the pairing code it carried, could not be used.
    usage,
    // The computer was not found on the network by DNS-SD.
    notFound,
    // The computer refused this client's credential, or the client is not paired with it.
    unauthorized,
    // The application is not installed on the computer.
    notInstalled,
    // The computer is busy, or asks this client to slow down.
    busy,
    // The computer did not answer in time, or the command ran out of its time there.
    timeout,
    // The computer was found but could not be reached, even after reconnecting.
    unreachable,
    // The person at the computer denied the pairing.
    denied,
    // The pairing session ran out of time.
    expired,
    // The pairing session is no longer open.
    closed,
    // Two different hosts advertise the computer's identity, so the client cannot tell which is
    // the computer; it sent neither the pairing secret nor the credential to either.
    ambiguous,
};

// The process exit status of each case.
constexpr int exitCode(ExitStatus status) {
    switch (status) {
    case ExitStatus::success:
        return 0;
    case ExitStatus::failed:
        return 1;
    case ExitStatus::usage:
        return 2;
    case ExitStatus::notFound:
        return 3;
    case ExitStatus::unauthorized:
        return 4;
    case ExitStatus::notInstalled:
        return 5;
    case ExitStatus::busy:
        return 6;
    case ExitStatus::timeout:
        return 7;
    case ExitStatus::unreachable:
        return 8;
    case ExitStatus::denied:
        return 9;
    case ExitStatus::expired:
        return 10;
    case ExitStatus::closed:
        return 11;
    case ExitStatus::ambiguous:
        return 12;
    }
    return 1;
}

} // namespace pemrok::remote
