// For parsers that take received bytes in pieces: the input cut into pieces whose sizes it chooses itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Hands data[from, size) to parse(piece, length) in pieces of 1 to 1500 bytes.
template <class Parse> void fuzz_feed_pieces(const uint8_t *data, size_t size, size_t from, Parse parse)
{
    for (size_t at = from; at < size;) {
        size_t n = 1 + (data[at] ^ at) % 1500;
        n = n < size - at ? n : size - at;
        parse(data + at, uint32_t(n));
        at += n;
    }
}
