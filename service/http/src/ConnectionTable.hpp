#pragma once

// The server's admission policy and the bookkeeping it needs: which connections are open, from
// which source, which of them wait for a request (and since when), and the generation of each
// one's read deadline. It knows nothing of sockets, so that the policy can be tested without
// any; the server keeps it under its own lock and acts on what it decides.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace pemrok {

template <typename Connection>
class ConnectionTable {
public:
    using Pointer = std::shared_ptr<Connection>;
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Limits {
        // Connections open at once.
        std::size_t total = 0;
        // Connections one source may hold at once.
        std::size_t perSource = 0;
    };

    // What admitting a connection decided. A full table makes room by evicting the connection
    // that has waited longest for a complete request, preferring one that never delivered a
    // request at all; that connection has left the table and is the caller's to close.
    struct Admission {
        bool admitted = false;
        Pointer evicted;
    };

    struct Counts {
        std::size_t open = 0;
        // Of those, the ones waiting for a complete request (the only ones that may be evicted).
        std::size_t reading = 0;
        // Of those, the ones that have had a read deadline (every one, once its reading began).
        std::size_t armed = 0;
    };

    explicit ConnectionTable(Limits limits)
        : limits_(limits) {}

    // Admits `connection` from `source`, or refuses it when its source holds all its slots or
    // when every slot is taken by a connection whose request is in hand.
    Admission admit(Pointer connection, const std::string& source) {
        std::size_t fromSource = 0;
        const Connection* oldestReading = nullptr;
        const Entry* oldestEntry = nullptr;
        for (const auto& [raw, entry] : entries_) {
            fromSource += entry.source == source ? 1 : 0;
            if (entry.reading && (oldestEntry == nullptr || evictsFirst(entry, *oldestEntry))) {
                oldestReading = raw;
                oldestEntry = &entry;
            }
        }
        const bool full = entries_.size() >= limits_.total;
        if (fromSource >= limits_.perSource || (full && oldestReading == nullptr)) {
            return {};
        }
        Admission admission{true, nullptr};
        if (full) {
            admission.evicted = entries_.at(oldestReading).connection;
            entries_.erase(oldestReading);
        }
        const auto* raw = connection.get();
        Entry entry;
        entry.connection = std::move(connection);
        entry.source = source;
        entries_.emplace(raw, std::move(entry));
        return admission;
    }

    // The connection waits for a request from `now` on, under a deadline of a new generation,
    // which is returned; nothing (0) when the connection is no longer in the table.
    std::uint64_t startReading(const Connection& connection, TimePoint now) {
        const auto it = entries_.find(&connection);
        if (it == entries_.end()) {
            return 0;
        }
        it->second.generation = ++serial_;
        it->second.reading = true;
        it->second.readingSince = now;
        return it->second.generation;
    }

    // The connection's request is in hand (`delivered`) or was refused: the pending deadline's
    // generation is outdated, and the connection may no longer be evicted.
    void stopReading(const Connection& connection, bool delivered) {
        const auto it = entries_.find(&connection);
        if (it == entries_.end()) {
            return;
        }
        it->second.generation = ++serial_;
        it->second.reading = false;
        it->second.servedBefore = it->second.servedBefore || delivered;
    }

    // Whether the deadline of `generation` still applies to the connection.
    bool deadlineCurrent(const Connection& connection, std::uint64_t generation) const {
        const auto it = entries_.find(&connection);
        return it != entries_.end() && it->second.generation == generation;
    }

    // Takes the connection out of the table; true when it was in it.
    bool remove(const Connection& connection) { return entries_.erase(&connection) > 0; }

    Counts counts() const {
        Counts counts{entries_.size(), 0, 0};
        for (const auto& [raw, entry] : entries_) {
            counts.reading += entry.reading ? 1 : 0;
            counts.armed += entry.generation != 0 ? 1 : 0;
        }
        return counts;
    }

private:
    struct Entry {
        Pointer connection;
        std::string source;
        // The generation of the read deadline; 0 until the first is armed.
        std::uint64_t generation = 0;
        // Waiting for a complete request, since `readingSince`.
        bool reading = false;
        TimePoint readingSince;
        // A complete request arrived on this connection before: a client that keeps its
        // connection open between requests, such as a phone, which is evicted only when no
        // connection that never delivered a request is left to evict.
        bool servedBefore = false;
    };

    static bool evictsFirst(const Entry& a, const Entry& b) {
        if (a.servedBefore != b.servedBefore) {
            return !a.servedBefore;
        }
        return a.readingSince < b.readingSince;
    }

    const Limits limits_;
    std::unordered_map<const Connection*, Entry> entries_;
    std::uint64_t serial_ = 0;
};

} // namespace pemrok
