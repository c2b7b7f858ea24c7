#pragma once

// Pieces shared by the request parser fuzz targets.

#include <cstddef>
#include <cstdint>

namespace pemrok::fuzzing {

// Small chunks split names, values, the blank line and the body in every possible place; large
// ones bring a whole request, or more, in one call.
constexpr std::uint32_t smallChunkBytes = 8;
constexpr std::uint32_t largeChunkBytes = 2048;

// Stops the run as a crash, so that libFuzzer keeps the input, when an invariant breaks.
inline void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// A tiny deterministic generator of chunk sizes (xorshift32), so that every input replays exactly.
class ChunkSizes {
public:
    explicit ChunkSizes(std::uint32_t seed)
        : state_(seed | 1U) {}

    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const std::uint32_t limit = (state_ & 1U) != 0 ? smallChunkBytes : largeChunkBytes;
        return 1 + (state_ >> 1) % limit;
    }

private:
    std::uint32_t state_;
};

} // namespace pemrok::fuzzing
