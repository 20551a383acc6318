// MD5 (RFC 1321), MD4 (RFC 1320), SHA-1 (FIPS 180-1) and the two keyed digests.
#include "common/Digest.h"

#include <cstring>

namespace {

// The shift count must lie from 1 to 31, since shifting by 32 is undefined; every count used in
// this file lies from 1 to 30.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// MD5 and MD4 read their message words little-endian.
inline std::uint32_t LoadLE(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// SHA-1 reads its message words big-endian.
inline std::uint32_t LoadBE(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline void StoreLE(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline void StoreBE(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A single 1 bit and then zeros. The longest pad is 64 bytes (when 56 bytes are already buffered),
// so the table covers every padLength.
const unsigned char kPadding[64] = {0x80};

// The reference buffering shared by the three digests: count the bits, fill the buffer,
// transform every complete block.
template <typename State, void (*Transform)(State*, const unsigned char*)>
void UpdateBlocks(State* state, std::uint32_t count[2], unsigned char buffer[64], const unsigned char* data,
                  unsigned length) {
    // The number of bytes already buffered: the bit count divided by eight, modulo 64.
    unsigned index = (count[0] >> 3) & 0x3F;
    // For a length of 2^29 or more, this shift loses the high bits; the next two lines carry them
    // into count[1].
    std::uint32_t bits = length << 3;
    count[0] += bits;
    // The low word wrapped, so the high word takes the carry.
    if (count[0] < bits) ++count[1];
    count[1] += length >> 29;
    unsigned partLength = 64 - index;
    unsigned i = 0;
    // Enough data to complete the buffered block. Afterwards whole blocks are transformed straight
    // from data without copying, and i stops at the first byte that does not fill a block.
    if (length >= partLength) {
        std::memcpy(buffer + index, data, partLength);
        Transform(state, buffer);
        for (i = partLength; i + 63 < length; i += 64) Transform(state, data + i);
        index = 0;
    }
    // The tail stays buffered for the next call or for the padding. For example, index 10 and
    // length 100 fill the buffer with 54 bytes, transform it, and keep 46 bytes, so the next index
    // is 46.
    if (length > i) std::memcpy(buffer + index, data + i, length - i);
}

const std::uint32_t kMd5Table[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// One row per round of 16 steps; step i uses column i % 4.
const int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Adapters with the function-pointer signature that UpdateBlocks takes as Transform.
void Md5Block(std::uint32_t* state, const unsigned char* block) { Md5Transform(state, block); }
void Md4Block(std::uint32_t* state, const unsigned char* block) { Md4Transform(state, block); }
void Sha1Block(std::uint32_t* state, const unsigned char* block) { Sha1Transform(state, block); }

// The final steps of MD5 and MD4: pad to 56 mod 64, append the bit count little-endian.
template <void (*Update)(Md5Context*, const unsigned char*, unsigned)>
void FinalLE(unsigned char digest[16], Md5Context* context) {
    // The count is saved before padding, because the padding calls advance it.
    unsigned char bits[8];
    StoreLE(bits, context->count[0]);
    StoreLE(bits + 4, context->count[1]);
    unsigned index = (context->count[0] >> 3) & 0x3F;
    // Pads to 56 mod 64, leaving eight bytes for the count. Index 20 takes 36 pad bytes; index 60
    // would leave only 4 bytes in the block, so it takes 60 and the count ends a second block.
    unsigned padLength = index < 56 ? 56 - index : 120 - index;
    Update(context, kPadding, padLength);
    Update(context, bits, 8);
    for (int i = 0; i < 4; ++i) StoreLE(digest + 4 * i, context->state[i]);
    // The context is zeroed, so it must be initialised again before another digest.
    std::memset(context, 0, sizeof(*context));
}

}  // namespace

void Md5Init(Md5Context* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

// MD4 starts from the same four words and zero count as MD5.
void Md4Init(Md5Context* context) { Md5Init(context); }

// The first four words equal MD5's; SHA-1 adds a fifth.
void Sha1Init(Sha1Context* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->state[4] = 0xc3d2e1f0;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

void Md5Transform(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four rounds of 16 steps. Each round has its own function f and word order g, and a different
    // constant for every step; the registers then rotate so that b takes the new value.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        int round = i / 16;
        switch (round) {
            case 0: f = (b & c) | (~b & d); g = i; break;
            case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        std::uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kMd5Table[i] + x[g], kMd5Shifts[round][i % 4]);
        a = t;
    }
    // The block's result is added to the state it started from, not written over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5Update(Md5Context* context, const unsigned char* data, unsigned count) {
    UpdateBlocks<std::uint32_t, Md5Block>(context->state, context->count, context->buffer, data, count);
}

void Md5Final(unsigned char digest[16], Md5Context* context) { FinalLE<Md5Update>(digest, context); }

// Three rounds of 16 steps. order2 and order3 give the message-word order of rounds 2 and 3, which
// also add a round constant.
void Md4Transform(std::uint32_t state[4], const unsigned char block[64]) {
    static const int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static const int shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 48; ++i) {
        int round = i / 16, step = i % 16;
        std::uint32_t f;
        switch (round) {
            case 0: f = ((b & c) | (~b & d)) + x[step]; break;
            case 1: f = ((b & c) | (b & d) | (c & d)) + x[order2[step]] + 0x5a827999; break;
            default: f = (b ^ c ^ d) + x[order3[step]] + 0x6ed9eba1; break;
        }
        // Unlike MD5, the rotated sum replaces b without b being added to it.
        std::uint32_t t = Rotl(a + f, shifts[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md4Update(Md5Context* context, const unsigned char* data, unsigned count) {
    UpdateBlocks<std::uint32_t, Md4Block>(context->state, context->count, context->buffer, data, count);
}

void Md4Final(unsigned char digest[16], Md5Context* context) { FinalLE<Md4Update>(digest, context); }

void Sha1Transform(std::uint32_t state[5], const unsigned char block[64]) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
    // Extends the 16 block words to 80, each one the rotated XOR of four earlier words.
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Four stages of 20 steps, each with its own function and constant.
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void Sha1Update(Sha1Context* context, const unsigned char* data, unsigned count) {
    UpdateBlocks<std::uint32_t, Sha1Block>(context->state, context->count, context->buffer, data, count);
}

// Same padding as FinalLE, but the count is written high word first and big-endian, as SHA-1 reads
// it.
void Sha1Final(unsigned char digest[20], Sha1Context* context) {
    unsigned char bits[8];
    StoreBE(bits, context->count[1]);
    StoreBE(bits + 4, context->count[0]);
    unsigned index = (context->count[0] >> 3) & 0x3F;
    unsigned padLength = index < 56 ? 56 - index : 120 - index;
    Sha1Update(context, kPadding, padLength);
    Sha1Update(context, bits, 8);
    for (int i = 0; i < 5; ++i) StoreBE(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof(*context));
}

namespace {

// The keyed digest (RFC 2104) over a hash of 64-byte blocks. kept is how many bytes of a
// hashed long key and of the inner digest go on: all of them for MD5, 16 of SHA-1's 20
// in the suite's fixed definition.
template <typename Context, unsigned Size, void (*Init)(Context*),
          void (*Update)(Context*, const unsigned char*, unsigned), void (*Final)(unsigned char*, Context*)>
void Hmac(unsigned kept, const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
          unsigned char* digest) {
    unsigned char hashedKey[Size];
    // A key longer than one block is replaced by its digest, of which only kept bytes go on: 16
    // for HmacSha1. A key of exactly 64 bytes is used as given.
    if (keyLength > 64) {
        Context context;
        Init(&context);
        Update(&context, key, static_cast<unsigned>(keyLength));
        Final(hashedKey, &context);
        key = hashedKey;
        keyLength = static_cast<int>(kept);
    }
    // The pads start zeroed, so a short key is zero-filled to 64 bytes; a key length of zero or
    // less leaves an all-zero key.
    unsigned char innerPad[64] = {}, outerPad[64] = {};
    if (keyLength > 0) {
        std::memcpy(innerPad, key, static_cast<unsigned>(keyLength));
        std::memcpy(outerPad, key, static_cast<unsigned>(keyLength));
    }
    for (int i = 0; i < 64; ++i) {
        innerPad[i] ^= 0x36;
        outerPad[i] ^= 0x5c;
    }
    unsigned char inner[Size];
    Context context;
    Init(&context);
    Update(&context, innerPad, 64);
    // A negative data length is treated as empty data.
    Update(&context, data, dataLength > 0 ? static_cast<unsigned>(dataLength) : 0);
    Final(inner, &context);
    Init(&context);
    Update(&context, outerPad, 64);
    // Only kept bytes of the inner digest enter the outer hash; the final digest is still Size
    // bytes long.
    Update(&context, inner, kept);
    Final(digest, &context);
    std::memset(innerPad, 0, sizeof(innerPad));
    std::memset(outerPad, 0, sizeof(outerPad));
}

}  // namespace

void HmacMd5(const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
             unsigned char digest[16]) {
    Hmac<Md5Context, 16, Md5Init, Md5Update, Md5Final>(16, data, dataLength, key, keyLength, digest);
}

void HmacSha1(const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
              unsigned char digest[20]) {
    // Only 16 of the 20 bytes of a hashed key and of the inner digest: the suite's fixed definition.
    Hmac<Sha1Context, 20, Sha1Init, Sha1Update, Sha1Final>(16, data, dataLength, key, keyLength, digest);
}

void StandardHmacSha1(const unsigned char* data, int dataLength, const unsigned char* key, int keyLength,
                      unsigned char digest[20]) {
    Hmac<Sha1Context, 20, Sha1Init, Sha1Update, Sha1Final>(20, data, dataLength, key, keyLength, digest);
}

// Two digits per byte, high nibble first: 0xA5 becomes "a5". A count of zero gives empty text.
KVL::CString DigestToHex(const unsigned char* digest, unsigned count) {
    static const char kHex[] = "0123456789abcdef";
    KVL::CString text;
    for (unsigned i = 0; i < count; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// The text must be a non-null, NUL-terminated string, since its length comes from strlen; the
// result is always 32 digits.
KVL::CString Md5Hex(const char* text) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, reinterpret_cast<const unsigned char*>(text), static_cast<unsigned>(std::strlen(text)));
    unsigned char digest[16];
    Md5Final(digest, &context);
    return DigestToHex(digest, 16);
}
