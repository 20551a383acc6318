// The suite's one string type: 8-bit text with its length in front, every empty string
// pointing at one shared empty text. A copy shares the text of a string whose block is
// exactly its size (a value read, not one still being built) until either is changed, so
// copying a mail copies none of its header texts; each acts as a copy of its own.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>

#include "kvl/CException.h"

namespace KVL {

template <typename T> class CList;

template <typename TChar, typename TCount, typename TCounter>
class CSimpleStringT {
public:
    CSimpleStringT() : m_psz(EmptyText()) {}
    CSimpleStringT(const TChar* psz);
    // Text of exactly len bytes (may hold bytes a NUL-terminated constructor would stop at).
    CSimpleStringT(const TChar* p, TCount len);
    CSimpleStringT(const CSimpleStringT& other);
    CSimpleStringT(CSimpleStringT&& other) noexcept : m_psz(other.m_psz) { other.m_psz = EmptyText(); }
    ~CSimpleStringT() { Free(m_psz); }

    CSimpleStringT& operator=(const CSimpleStringT& other);
    CSimpleStringT& operator=(CSimpleStringT&& other) noexcept;
    CSimpleStringT& operator=(const TChar* psz);

    operator const TChar*() const { return m_psz; }
    const TChar* GetBuffer() const { return m_psz; }
    TCount GetLength() const { return Header(m_psz)->length.load(); }
    // Room for text in the block: the length, or more after an append.
    TCount GetAllocLength() const { return Header(m_psz)->alloc.load(); }
    bool IsEmpty() const { return GetLength() == 0; }
    // True when the string points at the shared empty text (owns no memory).
    bool IsSharedEmpty() const { return m_psz == EmptyText(); }
    // True when another string holds the same text block (a copy not changed since).
    bool SharesTextWith(const CSimpleStringT& other) const { return m_psz == other.m_psz && !IsSharedEmpty(); }

    TChar operator[](int i) const;
    TChar operator[](unsigned i) const { return (*this)[static_cast<int>(i)]; }
    TChar operator[](std::size_t i) const { return (*this)[static_cast<int>(i)]; }
    void SetAt(int i, TChar c);
    void Empty();

    CSimpleStringT& operator+=(const CSimpleStringT& other);
    CSimpleStringT& operator+=(const TChar* psz);
    CSimpleStringT& operator+=(TChar c);
    // Appends exactly n bytes (NUL bytes too).
    CSimpleStringT& Append(const TChar* p, TCount n);
    // Room for capacity bytes of text: appends up to it copy nothing.
    void Reserve(TCount capacity);

    CSimpleStringT Mid(TCount start, TCount count = static_cast<TCount>(-1)) const;
    CSimpleStringT Left(TCount n) const { return n >= GetLength() ? *this : Mid(0, n); }
    CSimpleStringT Right(TCount n) const;
    CSimpleStringT LeftOf(TChar c) const;
    CSimpleStringT RightOf(TChar c) const;
    CSimpleStringT RightOf(const TChar* s) const;
    CSimpleStringT Replace(const TChar* oldText, const TChar* newText) const;

    void Trim();
    void TrimLeft();
    void TrimRight();
#ifdef __clang__
    // clang refuses the format check on a template's dependent character type.
    void Format(const TChar* fmt, ...);
#else
    void Format(const TChar* fmt, ...) __attribute__((format(printf, 2, 3)));
#endif
    void FormatV(const TChar* fmt, va_list args);

    // Convenience used across the suite.
    int Find(TChar c, int start = 0) const;
    int Find(const TChar* s, int start = 0) const;
    void MakeLower();
    void MakeUpper();
    int Compare(const TChar* s) const;
    int CompareNoCase(const TChar* s) const;
    bool StartsWith(const TChar* s) const;
    bool StartsWithNoCase(const TChar* s) const;

private:
    struct BlockHeader {
        TCounter length;
        TCounter alloc;
        TCounter refs;  // strings that hold the block
    };
    struct EmptyBlock {
        BlockHeader header;
        TChar text[1];
    };
    static BlockHeader* Header(const TChar* p) {
        return reinterpret_cast<BlockHeader*>(const_cast<char*>(reinterpret_cast<const char*>(p)) -
                                              sizeof(BlockHeader));
    }
    static TChar* EmptyText();
    // Zeroed block for n text bytes with room for capacity (at least n).
    static TChar* Allocate(TCount n, TCount capacity = 0);
    // The first keep bytes of the text followed by n bytes from src (which may lie in it).
    void AppendAfter(TCount keep, const TChar* src, TCount n);
    // The block of other to hold as well, or null when it cannot be shared: only a block
    // of exactly its text (no room kept for appends) without a NUL byte in it is, so that
    // a copy is sized exactly and stops at an embedded NUL as a copy of its bytes would.
    static TChar* Share(TChar* p);
    bool IsShared() const { return m_psz != EmptyText() && Header(m_psz)->refs.load(std::memory_order_acquire) > 1; }
    // Makes the text this string's own before it is changed in place.
    void Unshare();
    static void Free(TChar* p);
    void Take(TChar* p) {
        TChar* old = m_psz;
        m_psz = p;
        Free(old);
    }

    TChar* m_psz;
};

using CSimpleString = CSimpleStringT<char, unsigned, std::atomic<unsigned>>;
using CString = CSimpleString;

CSimpleString operator+(const CSimpleString& a, const char* b);
CSimpleString operator+(const char* a, const CSimpleString& b);
CSimpleString operator+(const CSimpleString& a, const CSimpleString& b);
CSimpleString operator+(const CSimpleString& a, char c);
bool operator==(const CSimpleString& a, const CSimpleString& b);
bool operator==(const CSimpleString& a, const char* b);
bool operator<(const CSimpleString& a, const CSimpleString& b);

// Appends the pieces of text between delimiter characters to list.
void SplitString(const char* text, const char* delimiters, CList<CSimpleString>& list, bool trim);

// "*" matches any run of characters, "?" one; a text holding "*" or "?" never matches.
bool MatchWildcard(const char* text, const char* pattern);
bool MatchWildcardNoCase(const char* text, const char* pattern);

extern template class CSimpleStringT<char, unsigned, std::atomic<unsigned>>;

}  // namespace KVL
