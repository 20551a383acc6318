// The message digests of the mail library (MD5, MD4, SHA-1) and the keyed digests that the
// challenge logins and the SRS signatures are built on. No allocation, no global state.
#pragma once
#include <cstdint>

#include "kvl/CSimpleString.h"

// MD5 and MD4 share the context layout: four state words, the bit count (low word first)
// and the block buffer.
struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t count[2];
    unsigned char buffer[64];
};

struct Sha1Context {
    std::uint32_t state[5];
    std::uint32_t count[2];
    unsigned char buffer[64];
};

// Set the initial state and a zero count where a digest begins.
void Md5Init(Md5Context* context);
void Md4Init(Md5Context* context);
void Sha1Init(Sha1Context* context);

void Md5Update(Md5Context* context, const unsigned char* data, unsigned count);
// Pads, appends the bit count, writes the digest and wipes the whole context.
void Md5Final(unsigned char digest[16], Md5Context* context);
void Md5Transform(std::uint32_t state[4], const unsigned char block[64]);

void Md4Update(Md5Context* context, const unsigned char* data, unsigned count);
// The same padding and output as Md5Final, over the MD4 compression.
void Md4Final(unsigned char digest[16], Md5Context* context);
void Md4Transform(std::uint32_t state[4], const unsigned char block[64]);

void Sha1Update(Sha1Context* context, const unsigned char* data, unsigned count);
void Sha1Final(unsigned char digest[20], Sha1Context* context);
void Sha1Transform(std::uint32_t state[5], const unsigned char block[64]);

// HMAC-MD5 (RFC 2104).
void HmacMd5(const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
             unsigned char digest[16]);
// The suite's keyed SHA-1: a long key is shortened to the first 16 bytes of its SHA-1 and
// only the first 16 bytes of the inner digest enter the outer one. Every CRAM-SHA1 answer
// and SRS signature in circulation uses this exact value, so it must never change.
void HmacSha1(const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
              unsigned char digest[20]);
// HMAC-SHA1 as RFC 2104 defines it: what standard CRAM-SHA1 clients send.
void StandardHmacSha1(const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
                      unsigned char digest[20]);

// Lower-case hexadecimal text of bytes ("%02x" each).
KVL::CString DigestToHex(const unsigned char* digest, unsigned count);
// MD5 of a text as 32 lower-case hexadecimal digits (the APOP digest).
KVL::CString Md5Hex(const char* text);
