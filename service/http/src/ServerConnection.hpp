#pragma once

#include "pemrok/StreamingRequestParser.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pemrok {

// One admitted connection; touched only on the server's strand. Whether it waits for a request,
// and since when, is kept by the server's connection table.
struct ServerConnection {
    ServerConnection(asio::ip::tcp::socket connectedSocket, std::string slotKey)
        : socket(std::move(connectedSocket))
        , deadline(socket.get_executor())
        , slot(std::move(slotKey)) {}

    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    // When the current request must have arrived, by the server's clock, and the generation that
    // deadline belongs to.
    std::chrono::steady_clock::time_point deadlineAt;
    std::uint64_t armedGeneration = 0;
    // The timer waits; it may wait for an earlier deadline than deadlineAt.
    bool timerPending = false;
    std::unique_ptr<StreamingRequestParser> parser;
    std::vector<char> readBuffer;
    // The peer's address or, for IPv6, its /64: the key of the per-source connection limit and
    // of the pairing rate limit. A host holds a whole /64 and can send from any address in it,
    // so counting by address would give it as many budgets as it cares to use addresses.
    std::string slot;
    // Left the server's bookkeeping: a completion that arrives later does nothing with it.
    bool closed = false;
};

} // namespace pemrok
