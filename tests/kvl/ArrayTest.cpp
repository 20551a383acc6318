// The byte array: growth steps, bounds, insertion, removal and pattern search.
#include <gtest/gtest.h>

#include <vector>

#include "kvl/CArray.h"

using KVL::BYTE;
using KVL::CByteArray;

namespace {

CByteArray Bytes(const char* text) {
    CByteArray a;
    a.Append(reinterpret_cast<const BYTE*>(text), static_cast<int>(strlen(text)));
    return a;
}
std::string Text(const CByteArray& a) { return std::string(reinterpret_cast<const char*>(a.GetData()), a.GetSize()); }

TEST(Array, GrowthSteps) {
    struct Case {
        int size, alloc, grow, expectAlloc;
    } cases[] = {
        {1, 1, 2, 5},                  // at least 4
        {10, 10, 11, 15},              // else by half at least
        {10000, 10000, 10001, 15000},
        {10, 10, 30, 30},              // a larger request is taken as it is
    };
    for (const auto& c : cases) {
        CByteArray a;
        a.SetSize(c.size);
        ASSERT_EQ(a.GetAllocSize(), c.alloc);
        a.SetSize(c.grow);
        EXPECT_EQ(a.GetAllocSize(), c.expectAlloc) << c.size;
        EXPECT_EQ(a.GetSize(), c.grow);
    }
    CByteArray fixed;
    fixed.SetSize(10, 50);
    fixed.SetSize(11);
    EXPECT_EQ(fixed.GetAllocSize(), 60);  // a set step larger than the half
}

// Appending piece by piece moves the data a logarithmic number of times: 64 MB in 64 KiB
// pieces, or 1 MB a byte at a time, without a copy per piece.
TEST(Array, AppendsAreAmortised) {
    struct Case {
        int piece, total, mostMoves;
    } cases[] = {{65536, 64 << 20, 18}, {1, 1 << 20, 34}, {4097, 10 << 20, 20}};
    for (const auto& c : cases) {
        std::vector<BYTE> piece(static_cast<std::size_t>(c.piece), 'x');
        CByteArray a;
        int moves = 0, alloc = 0;
        while (a.GetSize() < c.total) {
            if (c.piece == 1) a.Add('x');
            else a.Append(piece.data(), c.piece);
            if (a.GetAllocSize() != alloc) {
                ++moves;
                alloc = a.GetAllocSize();
            }
        }
        EXPECT_LE(moves, c.mostMoves) << c.piece;
        EXPECT_LE(a.GetAllocSize(), a.GetSize() + a.GetSize() / 2 + c.piece) << c.piece;
        EXPECT_EQ(a.GetData()[a.GetSize() - 1], 'x');
    }
}

// An array appended to itself reads its own bytes before the block moves.
TEST(Array, AppendOfItsOwnBytes) {
    CByteArray a = Bytes("abcd");
    for (int i = 0; i < 6; ++i) a.Append(a);
    EXPECT_EQ(a.GetSize(), 4 << 6);
    EXPECT_EQ(Text(a).substr(0, 12), "abcdabcdabcd");
    a.Append(a.GetData() + 1, 2);
    EXPECT_EQ(Text(a).substr(Text(a).size() - 3), "dbc");
}

TEST(Array, NewElementsAreZeroAndShrinkingKeepsTheAllocation) {
    CByteArray a = Bytes("abcdef");
    a.SetSize(2);
    EXPECT_EQ(a.GetAllocSize(), 6);
    a.SetSize(5);
    EXPECT_EQ(Text(a), std::string("ab\0\0\0", 5));
    a.SetSize(0);
    EXPECT_EQ(a.GetData(), nullptr);
    EXPECT_EQ(a.GetAllocSize(), 0);
}

TEST(Array, BoundsAreChecked) {
    CByteArray a = Bytes("abc");
    EXPECT_EQ(a.GetAt(2), 'c');
    EXPECT_THROW(a.GetAt(3), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(a.GetAt(-1), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(a.SetAt(3, 'x'), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(a[3], KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(a.RemoveAt(2, 2), KVL::CIndexOutOfBoundsException);
    a[1] = 'B';
    EXPECT_EQ(Text(a), "aBc");
}

TEST(Array, InsertAndRemove) {
    CByteArray a = Bytes("abef");
    EXPECT_EQ(a.InsertAt(2, Bytes("cd")), 2);
    EXPECT_EQ(Text(a), "abcdef");
    EXPECT_EQ(a.InsertAt(8, Bytes("z")), 1);  // past the end: zeroed gap
    EXPECT_EQ(Text(a), std::string("abcdef\0\0z", 9));
    a.InsertAt(0, a);
    EXPECT_EQ(a.GetSize(), 18);
    a.RemoveAt(0, 9);
    a.RemoveAt(6, 3);
    EXPECT_EQ(Text(a), "abcdef");
    CByteArray copy = a;
    copy.SetAt(0, 'x');
    EXPECT_EQ(Text(a), "abcdef");
}

TEST(Array, Find) {
    CByteArray a = Bytes("ab\r\nc\r\n");
    const BYTE crlf[] = {'\r', '\n'};
    EXPECT_EQ(a.Find(crlf, 2, 0), 2);
    EXPECT_EQ(a.Find(crlf, 2, 3), 5);  // a match that ends with the last byte
    const BYTE x[] = {'x'};
    EXPECT_THROW(a.Find(x, 1, 0), KVL::CNoSuchElementException);
    EXPECT_THROW(a.Find(crlf, 2, 7), KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(a.Find(crlf, 0, 0), KVL::CInvalidParameterException);
}

}  // namespace
