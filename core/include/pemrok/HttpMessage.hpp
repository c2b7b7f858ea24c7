#pragma once

#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/RawValue.hpp"
#include "pemrok/Uuid.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace pemrok {

// Largest request body the server reads, in bytes.
inline constexpr int maxBodyBytesServer = 8192;
// Largest request head (request line and header lines, terminator included), in bytes.
inline constexpr int maxHeaderBytes = 16384;
// Most header lines in one request.
inline constexpr int maxHeaderCount = 64;
// Longest request target, in bytes.
inline constexpr int maxTargetBytes = 4096;

enum class HttpMethod { GET, POST, DELETE, PUT, PATCH, HEAD, OPTIONS, CONNECT, TRACE, UNKNOWN };

template <>
struct RawValues<HttpMethod> {
    static constexpr std::array<std::string_view, 10> names{
        "GET", "POST", "DELETE", "PUT", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE", "UNKNOWN"};
};

// The method named by a request line's token (exact, case-sensitive); UNKNOWN for any other.
HttpMethod httpMethodFromToken(std::string_view token);

// Why a request could not be parsed. Both request parsers report these.
enum class HttpParseError {
    incomplete,
    badFraming,
    invalidHeader,
    invalidTarget,
    headersTooLarge,
    tooManyHeaders,
    bodyTooLarge,
    unsupportedTransfer,
};

// Header names are stored in lower case, one value per name. A request carries a handful of
// headers, so they live in one sorted vector rather than in a node per entry: a request then
// costs one allocation for its headers instead of one per header. The interface is the part of a
// map's that the code uses, with the same ordering and equality.
class HttpHeaders {
public:
    using value_type = std::pair<std::string, std::string>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<value_type> entries) {
        for (const auto& entry : entries) {
            emplace(entry.first, entry.second);
        }
    }

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void reserve(std::size_t count) { entries_.reserve(count); }

    const_iterator find(std::string_view name) const {
        auto it = lowerBound(name);
        return it != entries_.end() && it->first == name ? it : entries_.end();
    }
    std::size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
    bool contains(std::string_view name) const { return find(name) != end(); }
    const std::string& at(std::string_view name) const {
        auto it = find(name);
        if (it == end()) {
            throw std::out_of_range("no such header");
        }
        return it->second;
    }

    // Adds the entry unless the name is present; true when added.
    template <typename Name, typename Value>
    std::pair<const_iterator, bool> emplace(Name&& name, Value&& value) {
        return try_emplace(std::forward<Name>(name), std::forward<Value>(value));
    }
    template <typename Name, typename Value>
    std::pair<const_iterator, bool> try_emplace(Name&& name, Value&& value) {
        const std::string_view key(name);
        auto it = lowerBound(key);
        if (it != entries_.end() && it->first == key) {
            return {it, false};
        }
        it = entries_.emplace(it, std::string(std::forward<Name>(name)),
                              std::string(std::forward<Value>(value)));
        return {it, true};
    }
    // Sets the value, adding the entry when the name is not present.
    template <typename Value>
    void insert_or_assign(std::string name, Value&& value) {
        auto it = lowerBound(name);
        if (it != entries_.end() && it->first == name) {
            it->second = std::string(std::forward<Value>(value));
            return;
        }
        entries_.emplace(it, std::move(name), std::string(std::forward<Value>(value)));
    }

    friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

private:
    std::vector<value_type>::const_iterator lowerBound(std::string_view name) const {
        return std::lower_bound(entries_.begin(), entries_.end(), name,
                                [](const value_type& entry, std::string_view key) {
                                    return entry.first < key;
                                });
    }
    std::vector<value_type>::iterator lowerBound(std::string_view name) {
        return std::lower_bound(entries_.begin(), entries_.end(), name,
                                [](const value_type& entry, std::string_view key) {
                                    return entry.first < key;
                                });
    }

    std::vector<value_type> entries_;
};

// One parsed HTTP/1.1 request. Bodies are raw bytes held in a std::string.
struct HttpRequest {
    HttpMethod method = HttpMethod::GET;
    // The target's path, without the `?` and the query.
    std::string path;
    // The text after the target's first `?`, not decoded; absent when the target has no `?`.
    std::optional<std::string> query;
    HttpHeaders headers;
    std::string body;

    // The percent-decoded value of the first query parameter named exactly `name`.
    std::optional<std::string> queryValue(std::string_view name) const;
    // The "content-length" header as a signed decimal number; nothing when absent or malformed.
    std::optional<std::int64_t> contentLength() const;
    std::optional<std::string> authorization() const;
    std::optional<std::string> contentType() const;

    friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};

// One response to be written. The serialiser adds "content-length" and "connection" itself.
struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    std::string body;

    // A response carrying `value` as JSON. With `noStore`, caches are told not to keep it.
    template <WireMessage T>
    static HttpResponse json(const T& value, int status, bool noStore) {
        return jsonText(encodeJson(value), status, noStore);
    }

    // The one builder of every error answer: an error envelope, never to be stored by caches.
    static HttpResponse errorEnvelope(int status, ErrorCode code, std::string message,
                                      std::optional<Uuid> requestId);

    // The response's complete bytes as written to the connection.
    std::string serialize(bool connectionClose) const;

    // The reason phrase of a status line; "Error" for any status outside the fixed table.
    static std::string_view reason(int status);

    friend bool operator==(const HttpResponse&, const HttpResponse&) = default;

private:
    static HttpResponse jsonText(std::string body, int status, bool noStore);
};

} // namespace pemrok
