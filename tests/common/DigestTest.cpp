// Digests, DES and the keyed digests against published vectors and against OpenSSL.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/Des.h"
#include "common/Digest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Formats through the library's own DigestToHex, so every comparison below also checks that
// formatter against the lowercase hex of the published vectors and of OpenSSL.
std::string Hex(const unsigned char* p, size_t n) { return DigestToHex(p, static_cast<unsigned>(n)).GetBuffer(); }

Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Reads two characters at a time and drops a trailing odd character because the loop needs i +
    // 1 < size; for example "0a1" gives the single byte 0x0a.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Feeds data in chunks of the given sizes (cycled), as a reader of a stream would.
template <typename Ctx, void (*Update)(Ctx*, const unsigned char*, unsigned)>
void FeedChunks(Ctx* ctx, const Bytes& data, std::mt19937& rng) {
    size_t pos = 0;
    while (pos < data.size()) {
        // Chunk sizes run from 0 to 149, so a zero-length Update is exercised and chunks straddle
        // 64-byte block edges; a 0 leaves pos unchanged and the loop simply draws again.
        size_t n = std::min<size_t>(data.size() - pos, rng() % 150);
        Update(ctx, data.data() + pos, static_cast<unsigned>(n));
        pos += n;
    }
}

// Each helper below hashes through the streaming Init/Update/Final API, and the shared rng gives
// every call a different split of the same data.
std::string Md5Of(const Bytes& data, std::mt19937& rng) {
    Md5Context c;
    Md5Init(&c);
    FeedChunks<Md5Context, Md5Update>(&c, data, rng);
    unsigned char d[16];
    Md5Final(d, &c);
    return Hex(d, 16);
}
std::string Md4Of(const Bytes& data, std::mt19937& rng) {
    // MD4 runs on the same Md5Context type as MD5, only with its own Init, Update and Final.
    Md5Context c;
    Md4Init(&c);
    FeedChunks<Md5Context, Md4Update>(&c, data, rng);
    unsigned char d[16];
    Md4Final(d, &c);
    return Hex(d, 16);
}
std::string Sha1Of(const Bytes& data, std::mt19937& rng) {
    Sha1Context c;
    Sha1Init(&c);
    FeedChunks<Sha1Context, Sha1Update>(&c, data, rng);
    unsigned char d[20];
    Sha1Final(d, &c);
    return Hex(d, 20);
}
// Takes the text without its terminator, so "" gives an empty vector and the empty-message vectors
// are hashed with no bytes at all.
Bytes B(const char* s) { return Bytes(s, s + std::strlen(s)); }

}  // namespace

TEST(Digest, PublishedVectors) {
    // One seeded generator serves every case, so the chunk splits differ from case to case but
    // repeat from run to run.
    std::mt19937 rng(1);
    struct Case {
        const char* text;
        const char* md5;
        const char* md4;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Md5Of(B(c.text), rng), c.md5) << c.text;
        EXPECT_EQ(Md4Of(B(c.text), rng), c.md4) << c.text;
    }
    EXPECT_EQ(Sha1Of(B("abc"), rng), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(Sha1Of(B("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), rng),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes fed in chunks under 150 bytes forces many thousands of Update calls that
    // leave partial blocks behind.
    EXPECT_EQ(Sha1Of(Bytes(1000000, 'a'), rng), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    // Md5Hex is the one-shot path from text straight to hex, checked against the same "abc" vector
    // as the streaming path.
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Random lengths around the block and padding edges, fed in random chunks.
TEST(Digest, MatchesOpenSslInRandomChunks) {
    std::mt19937 rng(7);
    // Padding needs 8 length bytes, so 55 is the last length whose padding fits in one block; 56
    // and 57 spill into a second block, and 119 and 120 mark the same edge one block later.
    for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 4099u}) {
        Bytes data(length);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        // Sized for SHA-1's 20 bytes; the MD5 and MD4 comparisons read only the first 16.
        unsigned char expected[20];
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), expected, &n, EVP_md5(), nullptr);
        EXPECT_EQ(Md5Of(data, rng), Hex(expected, 16)) << length;
        EVP_Digest(data.data(), data.size(), expected, &n, EVP_sha1(), nullptr);
        EXPECT_EQ(Sha1Of(data, rng), Hex(expected, 20)) << length;
        // OpenSSL's one-shot MD4 is a deprecated call, which the suppression macro at the top
        // keeps compiling.
        MD4(data.data(), data.size(), expected);
        EXPECT_EQ(Md4Of(data, rng), Hex(expected, 16)) << length;
    }
}

TEST(Digest, FinalWipesTheContext) {
    Md5Context m;
    Md5Init(&m);
    Md5Update(&m, U("secret"), 6);
    unsigned char d[20];
    // d holds 20 bytes so the same buffer takes both the 16-byte MD5 and the 20-byte SHA-1 result.
    Md5Final(d, &m);
    Sha1Context s;
    Sha1Init(&s);
    Sha1Update(&s, U("secret"), 6);
    Sha1Final(d, &s);
    const unsigned char* pm = reinterpret_cast<const unsigned char*>(&m);
    const unsigned char* ps = reinterpret_cast<const unsigned char*>(&s);
    // Every byte of both context objects must be zero after Final, so nothing of the hashed
    // "secret" is left in them.
    for (size_t i = 0; i < sizeof m; ++i) ASSERT_EQ(pm[i], 0);
    for (size_t i = 0; i < sizeof s; ++i) ASSERT_EQ(ps[i], 0);
}

// Cases with a null expected value are checked only against OpenSSL: an empty key, and a key of
// exactly 64 bytes that sits at the block size, where it is used as is rather than hashed first.
TEST(Digest, HmacMd5FollowsRfc2104) {
    struct Case {
        Bytes key;
        Bytes data;
        const char* expected;
    } cases[] = {
        {Bytes(16, 0x0b), B("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {B("Jefe"), B("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {Bytes(80, 0xaa), B("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(), B("no key"), nullptr},
        {Bytes(64, 0x31), B("block-size key"), nullptr},
    };
    for (const auto& c : cases) {
        unsigned char digest[16], reference[16];
        unsigned n = 0;
        // Lengths go in as int, with the data first and the key second, the reverse of OpenSSL's
        // HMAC argument order.
        HmacMd5(c.data.data(), static_cast<int>(c.data.size()), c.key.data(), static_cast<int>(c.key.size()), digest);
        HMAC(EVP_md5(), c.key.data(), static_cast<int>(c.key.size()), c.data.data(), c.data.size(), reference, &n);
        EXPECT_EQ(Hex(digest, 16), Hex(reference, 16));
        if (c.expected) {
            EXPECT_EQ(Hex(digest, 16), c.expected);
        }
    }
}

// The suite's keyed SHA-1 differs from HMAC-SHA1 on purpose; pin it down by building it
// from OpenSSL's SHA-1 the way it is defined.
TEST(Digest, HmacSha1KeepsTheSuiteDefinition) {
    // Keys over 64 bytes become the first 16 bytes of their SHA-1, and the outer hash takes only
    // 16 bytes of the inner digest; these are the two points where this keyed digest departs from
    // HMAC-SHA1, which uses all 20.
    auto reference = [](const Bytes& key0, const Bytes& data) {
        Bytes key = key0;
        if (key.size() > 64) {
            unsigned char d[20];
            SHA1(key.data(), key.size(), d);
            key.assign(d, d + 16);
        }
        unsigned char ipad[64] = {}, opad[64] = {};
        std::copy(key.begin(), key.end(), ipad);
        std::copy(key.begin(), key.end(), opad);
        // The key is zero-padded to 64 bytes before the XOR, so an empty key gives pads of plain
        // 0x36 and 0x5c bytes.
        for (int i = 0; i < 64; ++i) ipad[i] ^= 0x36, opad[i] ^= 0x5c;
        unsigned char ih[20], out[20];
        SHA_CTX ctx;
        SHA1_Init(&ctx);
        SHA1_Update(&ctx, ipad, 64);
        SHA1_Update(&ctx, data.data(), data.size());
        SHA1_Final(ih, &ctx);
        SHA1_Init(&ctx);
        SHA1_Update(&ctx, opad, 64);
        SHA1_Update(&ctx, ih, 16);
        SHA1_Final(out, &ctx);
        return Hex(out, 20);
    };
    auto ours = [](const Bytes& key, const Bytes& data) {
        unsigned char d[20];
        HmacSha1(data.data(), static_cast<int>(data.size()), key.data(), static_cast<int>(key.size()), d);
        return Hex(d, 20);
    };
    Bytes longKey(80, 0xaa);
    // Keys cover a short one, one of 20 bytes, one of 80 bytes that goes through the long-key
    // step, and an empty one.
    for (const Bytes& key : {B("Jefe"), Bytes(20, 0x0b), longKey, Bytes()}) {
        Bytes data = B("what do ya want for nothing?");
        EXPECT_EQ(ours(key, data), reference(key, data));
    }
    // Not the RFC 2202 value for the same inputs.
    EXPECT_NE(ours(B("Jefe"), B("what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // A long key acts like the first 16 bytes of its SHA-1.
    unsigned char d[20];
    SHA1(longKey.data(), longKey.size(), d);
    // An 80-byte key and the first 16 bytes of its SHA-1 must give the same result.
    EXPECT_EQ(ours(longKey, B("data")), ours(Bytes(d, d + 16), B("data")));
}

TEST(Des, PublishedVectorsAndParity) {
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    };
    for (const auto& c : cases) {
        DesKeySchedule ks;
        Bytes key = FromHex(c.key), plain = FromHex(c.plain);
        DesSetKey(key.data(), &ks);
        unsigned char out[8];
        DesEcbEncrypt(plain.data(), out, &ks);
        EXPECT_EQ(Hex(out, 8), c.cipher) << c.key;
        // XOR with 1 flips the low bit of every key byte, the DES parity bit, so a schedule that
        // ignores parity must give the same ciphertext.
        for (auto& b : key) b ^= 1;  // parity bits only
        DesSetKey(key.data(), &ks);
        DesEcbEncrypt(plain.data(), out, &ks);
        EXPECT_EQ(Hex(out, 8), c.cipher) << c.key;
    }
}

TEST(Des, MatchesOpenSslOnRandomBlocks) {
    std::mt19937 rng(3);
    // OpenSSL builds its schedule with DES_set_key_unchecked, so random keys with bad parity or
    // weak values are accepted there as they are by DesSetKey.
    for (int i = 0; i < 200; ++i) {
        unsigned char key[8], plain[8], out[8];
        for (auto& b : key) b = static_cast<unsigned char>(rng());
        for (auto& b : plain) b = static_cast<unsigned char>(rng());
        DesKeySchedule ks;
        DesSetKey(key, &ks);
        DesEcbEncrypt(plain, out, &ks);
        DES_key_schedule ref;
        DES_cblock k;
        std::memcpy(k, key, 8);
        DES_set_key_unchecked(&k, &ref);
        DES_cblock in, res;
        std::memcpy(in, plain, 8);
        DES_ecb_encrypt(&in, &res, &ref, DES_ENCRYPT);
        ASSERT_EQ(Hex(out, 8), Hex(res, 8));
    }
}
