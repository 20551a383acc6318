// DES from the tables of FIPS 46-3, bit by bit: it serves a handful of blocks per NTLM
// login, so clarity wins over table-driven speed.
#include "common/Des.h"

namespace {

// Source bit for each of the 64 output bits, 1-based from the most significant, as Permute reads
// it; the block passes through it before the first round.
const unsigned char kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Applied to the swapped halves after round 16 to give the output block.
const unsigned char kFinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22, 62, 30,
    37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Builds 48 bits from the 32-bit right half, so some source bits appear twice; the result is then
// XORed with the 48-bit round key.
const unsigned char kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                      12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                      22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
// Reorders the 32 bits that the eight S-boxes give.
const unsigned char kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Chooses 56 of the key's 64 bits, so eight key bits never reach a round key.
const unsigned char kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                            10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                            63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                            14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
// Chooses the 48 round-key bits from the rotated 56-bit halves.
const unsigned char kPermutedChoice2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                            23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                            41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                            44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// How many one-bit left rotations each 28-bit key half takes before that round's key is chosen.
const unsigned char kRotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
// Eight boxes of 64 four-bit values each, indexed row * 16 + column, as RoundFunction computes
// them.
const unsigned char kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0,  5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n (1-based, counted from the most significant of width bits) of value.
inline std::uint64_t Bit(std::uint64_t value, int width, int n) { return (value >> (width - n)) & 1; }

// The output is built from the most significant bit down: table[0] picks its top bit. With
// kExpansion and inWidth 32, the first entry 32 makes the top output bit the least significant bit
// of the input.
std::uint64_t Permute(std::uint64_t value, int inWidth, const unsigned char* table, int outWidth) {
    std::uint64_t result = 0;
    for (int i = 0; i < outWidth; ++i) result = (result << 1) | Bit(value, inWidth, table[i]);
    return result;
}

// Reverses the four bytes: 0x04030201 becomes 0x01020304.
inline std::uint32_t ByteSwap(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// The Feistel function of one round: expand, mix in the key, substitute through the eight boxes,
// permute.
std::uint32_t RoundFunction(std::uint32_t right, const std::uint32_t key[2]) {
    // Rejoins the two 24-bit halves that DesSetKey stored into the 48-bit round key.
    std::uint64_t roundKey = (static_cast<std::uint64_t>(key[0]) << 24) | key[1];
    std::uint64_t x = Permute(right, 32, kExpansion, 48) ^ roundKey;
    std::uint32_t out = 0;
    for (int box = 0; box < 8; ++box) {
        // Box 0 takes bits 47 to 42, box 7 bits 5 to 0.
        unsigned six = static_cast<unsigned>((x >> (42 - 6 * box)) & 0x3f);
        // The outer two bits choose the row (0 to 3) and the middle four the column; six = 33
        // (100001) gives row 3, column 0, so entry 48.
        unsigned row = ((six & 0x20) >> 4) | (six & 1);
        unsigned column = (six >> 1) & 0x0f;
        // Each box adds four bits, so after eight boxes out holds 32 bits, box 0 in the top
        // nibble.
        out = (out << 4) | kSBoxes[box][row * 16 + column];
    }
    return static_cast<std::uint32_t>(Permute(out, 32, kPermutation, 32));
}

}  // namespace

// Reads the key with its first byte as the most significant, the order the tables count bits in.
void DesSetKey(const unsigned char key[8], DesKeySchedule* schedule) {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
    std::uint64_t cd = Permute(k, 64, kPermutedChoice1, 56);
    // C is the upper 28 bits of the choice, D the lower 28.
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0fffffff;
    std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        for (int r = 0; r < kRotations[round]; ++r) {
            // A 28-bit left rotation: the top bit comes back in at bit 0, and the mask clears what
            // moved above bit 27.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        // The halves are rotated before the key is chosen, so even round 0 uses rotated halves.
        std::uint64_t roundKey = Permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPermutedChoice2, 48);
        // Split into two 24-bit words so that RoundFunction can shift key[0] left by 24 and OR in
        // key[1].
        schedule->keys[round][0] = static_cast<std::uint32_t>(roundKey >> 24) & 0xffffff;
        schedule->keys[round][1] = static_cast<std::uint32_t>(roundKey) & 0xffffff;
    }
}

void DesEncryptBlock(std::uint32_t data[2], const DesKeySchedule* schedule) {
    // The words hold the block's bytes in little-endian order; the tables count bits from
    // the first byte's most significant bit.
    std::uint64_t block = (static_cast<std::uint64_t>(ByteSwap(data[0])) << 32) | ByteSwap(data[1]);
    std::uint64_t x = Permute(block, 64, kInitialPermutation, 64);
    // The upper half of the permuted block is the left half, the lower half the right.
    std::uint32_t left = static_cast<std::uint32_t>(x >> 32), right = static_cast<std::uint32_t>(x);
    // Each round replaces the right half with left XOR f(right) and moves the old right half to
    // the left.
    for (int round = 0; round < 16; ++round) {
        std::uint32_t next = left ^ RoundFunction(right, schedule->keys[round]);
        left = right;
        right = next;
    }
    // Right goes in the upper half, which undoes the last round's swap before the final
    // permutation.
    std::uint64_t preOutput = (static_cast<std::uint64_t>(right) << 32) | left;
    std::uint64_t out = Permute(preOutput, 64, kFinalPermutation, 64);
    // Swapped back, so each word again holds its bytes in little-endian order, as it came in.
    data[0] = ByteSwap(static_cast<std::uint32_t>(out >> 32));
    data[1] = ByteSwap(static_cast<std::uint32_t>(out));
}

// Bytes 0 to 3 form data[0] and bytes 4 to 7 data[1], each with its first byte in the low bits;
// DesEncryptBlock swaps them, so input byte 0 holds the first bit the tables count. Input 01 02 03
// 04 becomes 0x04030201 here and 0x01020304 there.
void DesEcbEncrypt(const unsigned char input[8], unsigned char output[8], const DesKeySchedule* schedule) {
    std::uint32_t data[2];
    for (int w = 0; w < 2; ++w)
        data[w] = static_cast<std::uint32_t>(input[4 * w]) | (static_cast<std::uint32_t>(input[4 * w + 1]) << 8) |
                  (static_cast<std::uint32_t>(input[4 * w + 2]) << 16) |
                  (static_cast<std::uint32_t>(input[4 * w + 3]) << 24);
    DesEncryptBlock(data, schedule);
    // Writes each word back low byte first, the inverse of the loading loop.
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) output[4 * w + b] = static_cast<unsigned char>(data[w] >> (8 * b));
}
