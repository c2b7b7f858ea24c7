// Compares the request parsers on the same requests, each fed in one chunk: the streaming parser
// the server uses, the standalone parser, and llhttp alone with callbacks that do next to
// nothing. A fourth figure is the cost of only building the request value the parsers return:
// with llhttp's, it bounds what a parser built on llhttp can reach.

#include "pemrok/HttpParser.hpp"
#include "pemrok/StreamingRequestParser.hpp"

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>
#include <llhttp.h>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// A phone's health check, as it sends it.
constexpr std::string_view healthRequest = "GET /v1/health HTTP/1.1\r\n"
                                           "Host: 192.168.1.20:3040\r\n"
                                           "Authorization: Bearer "
                                           "q7ZkP1xW9c2LmN0vR4tY6uB8eH3jS5aD7fG1hK0lZ2x\r\n"
                                           "\r\n"sv;

// An activation with its JSON body of about 80 bytes.
constexpr std::string_view activateBody =
    R"({"appId":"org.example.mail","requestId":"7d0c6b2e-3f5a-4c1e-9b8a-2d4f6e8a0c1b"})"sv;

std::string activateRequest() {
    std::string bytes = "POST /v1/commands/activate-app HTTP/1.1\r\n"
                        "Host: 192.168.1.20:3040\r\n"
                        "Authorization: Bearer q7ZkP1xW9c2LmN0vR4tY6uB8eH3jS5aD7fG1hK0lZ2x\r\n"
                        "Content-Type: application/json\r\n"
                        "Content-Length: ";
    bytes += std::to_string(activateBody.size());
    bytes += "\r\n\r\n";
    bytes += activateBody;
    return bytes;
}

void recordThroughput(benchmark::State& state, std::size_t requestBytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(requestBytes));
}

// One parser per request, as the server's read loop makes them.
void streamingParser(benchmark::State& state, std::string request) {
    for (auto _ : state) {
        auto parser = pemrok::StreamingRequestParser::create();
        auto result = parser->append(request);
        if (!result || !*result) {
            state.SkipWithError("the request was not parsed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    recordThroughput(state, request.size());
}

void standaloneParser(benchmark::State& state, std::string request) {
    for (auto _ : state) {
        pemrok::HttpParser parser;
        auto result = parser.append(request);
        if (!result || !*result) {
            state.SkipWithError("the request was not parsed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    recordThroughput(state, request.size());
}

// The callbacks count what they see, so that the decoder's work cannot be optimised away and
// the completion of the request can be checked.
struct RawCounts {
    std::size_t dataBytes = 0;
    bool complete = false;
};

int countData(llhttp_t* decoder, const char*, std::size_t length) {
    static_cast<RawCounts*>(decoder->data)->dataBytes += length;
    return 0;
}

int markComplete(llhttp_t* decoder) {
    static_cast<RawCounts*>(decoder->data)->complete = true;
    return 0;
}

llhttp_settings_t minimalSettings() {
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_url = countData;
    settings.on_header_field = countData;
    settings.on_header_value = countData;
    settings.on_body = countData;
    settings.on_message_complete = markComplete;
    return settings;
}

void rawLlhttp(benchmark::State& state, std::string request) {
    static const llhttp_settings_t settings = minimalSettings();
    for (auto _ : state) {
        llhttp_t decoder;
        llhttp_init(&decoder, HTTP_REQUEST, &settings);
        RawCounts counts;
        decoder.data = &counts;
        const llhttp_errno_t status = llhttp_execute(&decoder, request.data(), request.size());
        if (status != HPE_OK || !counts.complete) {
            state.SkipWithError("llhttp did not decode the request");
            break;
        }
        benchmark::DoNotOptimize(counts);
    }
    recordThroughput(state, request.size());
}

// What it costs only to build and free the request value a parser returns, without parsing:
// the part of a parser's time that no parser returning this value can avoid.
void requestValueOnly(benchmark::State& state, std::string request) {
    const auto parsed = pemrok::StreamingRequestParser::create()->append(request);
    if (!parsed || !*parsed) {
        state.SkipWithError("the request was not parsed");
        return;
    }
    const pemrok::HttpRequest& value = **parsed;
    for (auto _ : state) {
        pemrok::HttpRequest copy;
        copy.method = value.method;
        copy.path = value.path;
        copy.query = value.query;
        for (const auto& [name, text] : value.headers) {
            copy.headers.try_emplace(name, text);
        }
        copy.body = value.body;
        std::optional<pemrok::HttpRequest> result{std::move(copy)};
        benchmark::DoNotOptimize(result);
    }
    recordThroughput(state, request.size());
}

BENCHMARK_CAPTURE(streamingParser, health, std::string(healthRequest));
BENCHMARK_CAPTURE(standaloneParser, health, std::string(healthRequest));
BENCHMARK_CAPTURE(rawLlhttp, health, std::string(healthRequest));
BENCHMARK_CAPTURE(requestValueOnly, health, std::string(healthRequest));
BENCHMARK_CAPTURE(streamingParser, activate, activateRequest());
BENCHMARK_CAPTURE(standaloneParser, activate, activateRequest());
BENCHMARK_CAPTURE(rawLlhttp, activate, activateRequest());
BENCHMARK_CAPTURE(requestValueOnly, activate, activateRequest());

} // namespace

BENCHMARK_MAIN();
