// DES encryption of single blocks (FIPS 46-3), as the NTLM responses need it.
#pragma once
#include <cstdint>

// The 16 round keys of one key, two words each (the two 24-bit halves of the 48-bit
// round key), in round order.
struct DesKeySchedule {
    std::uint32_t keys[16][2];
};

// Builds the round keys; the parity bits of the key are ignored and no key is refused.
void DesSetKey(const unsigned char key[8], DesKeySchedule* schedule);
// Encrypts one block; the eight bytes are handled as two little-endian words.
void DesEcbEncrypt(const unsigned char input[8], unsigned char output[8], const DesKeySchedule* schedule);
// The block function with initial and final permutation, on the two words in place.
void DesEncryptBlock(std::uint32_t data[2], const DesKeySchedule* schedule);
