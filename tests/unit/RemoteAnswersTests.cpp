// What `status` makes of a paired computer's health answer, apart from the verb that asks.

#include "Answers.hpp"
#include "pemrok/Json.hpp"

#include <gtest/gtest.h>
#include <string>

namespace pemrok::remote {
namespace {

const Uuid kMacId = *Uuid::parse("6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

HttpReply json(int status, std::string body) {
    return {status, {{"content-type", "application/json"}}, std::move(body)};
}

TEST(RemoteAnswers, OnlyTheHealthOfThePairedComputerCountsAsReachable) {
    struct Case {
        const char* what;
        Expected<HttpReply, TransportError> answer;
        ExitStatus problem;
        bool reachable;
        std::string problemText;
    };
    const Case cases[] = {
        {"the paired computer", json(200, encodeJson(HealthResponse{1, kMacId, "Studio", "ready"})),
         ExitStatus::success, true, ""},
        // Whatever answers at the address is not trusted to be the computer by its word alone.
        {"another computer",
         json(200, encodeJson(HealthResponse{1, Uuid::random(), "Studio", "ready"})),
         ExitStatus::failed, true, "unexpected answer (HTTP 200)"},
        {"not JSON",
         HttpReply{200,
                   {{"content-type", "text/html"}},
                   encodeJson(HealthResponse{1, kMacId, "Studio", "ready"})},
         ExitStatus::failed, true, "unexpected answer (HTTP 200)"},
        {"credential refused", json(401, "{}"), ExitStatus::unauthorized, true,
         "credential refused: pair again"},
        {"timed out", Unexpected{TransportError::timedOut}, ExitStatus::timeout, false,
         "no answer in time"},
        {"too large", Unexpected{TransportError::tooLarge}, ExitStatus::failed, false,
         "an answer too large to be Pemrok's"},
        {"broken", Unexpected{TransportError::broken}, ExitStatus::unreachable, false,
         "cannot connect"},
    };
    for (const auto& c : cases) {
        const auto verdict = decideHealthAnswer(c.answer, kMacId);
        EXPECT_EQ(verdict.problem, c.problem) << c.what;
        EXPECT_EQ(verdict.reachable, c.reachable) << c.what;
        EXPECT_EQ(verdict.problemText, c.problemText) << c.what;
        EXPECT_EQ(verdict.health.has_value(), c.problem == ExitStatus::success) << c.what;
    }
}

} // namespace
} // namespace pemrok::remote
