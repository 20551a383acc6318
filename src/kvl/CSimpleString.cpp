// The string type, the splitter and the wildcard matchers.
#include "kvl/CSimpleString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "kvl/CList.h"

namespace KVL {

namespace {
// Tag passed with the file's exceptions; the numbers passed alongside it are left as they stand.
const char* const kFile = "KVL/CSimpleString";
bool IsSpace(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only ASCII bytes can count as white space, so bytes of 0x80 and above (UTF-8 sequences, for
    // one) are never trimmed whatever the locale says.
    return u < 0x80 && std::isspace(u);
}
}  // namespace

template <typename TChar, typename TCount, typename TCounter>
TChar* CSimpleStringT<TChar, TCount, TCounter>::EmptyText() {
    // One static block shared by every empty string; its text is a lone NUL, and Free and Share
    // both leave it alone.
    static EmptyBlock block{{{0}, {0}, {0}}, {0}};
    return block.text;
}

template <typename TChar, typename TCount, typename TCounter>
TChar* CSimpleStringT<TChar, TCount, TCounter>::Allocate(TCount n, TCount capacity) {
    // Empty text needs no block, so an empty string costs no allocation.
    if (n == 0 && capacity == 0) return EmptyText();
    if (capacity < n) capacity = n;
    // Header, then capacity characters, then one byte for the terminator; n=5 with capacity 0
    // becomes capacity 5 and sizeof(BlockHeader)+6 bytes.
    std::size_t bytes = sizeof(BlockHeader) + static_cast<std::size_t>(capacity) + 1;
    char* raw = new (std::nothrow) char[bytes];
    if (raw == nullptr) ThrowOutOfMemoryException(kFile, 329);
    // Zeroing first leaves the text NUL-terminated at every length up to capacity, so an in-place
    // append only has to write the new terminator.
    std::memset(raw, 0, bytes);
    auto* header = new (raw) BlockHeader;
    header->length.store(n);
    header->alloc.store(capacity);
    header->refs.store(1, std::memory_order_relaxed);
    // The caller holds the text pointer; the header sits just before it and is found again with
    // Header.
    return reinterpret_cast<TChar*>(raw + sizeof(BlockHeader));
}

template <typename TChar, typename TCount, typename TCounter>
TChar* CSimpleStringT<TChar, TCount, TCounter>::Share(TChar* p) {
    if (p == EmptyText()) return nullptr;
    BlockHeader* header = Header(p);
    TCount n = header->length.load();
    // Only a block filled exactly to its length and free of embedded NULs is shared; for any other
    // the null result makes the caller copy instead.
    if (header->alloc.load() != n || std::memchr(p, 0, n) != nullptr) return nullptr;
    header->refs.fetch_add(1, std::memory_order_relaxed);
    return p;
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::Unshare() {
    // A block with one holder is written in place; otherwise the text is copied into a block of
    // its own so other holders keep the old text.
    if (!IsShared()) return;
    TCount n = GetLength();
    TChar* p = Allocate(n);
    std::memcpy(p, m_psz, n);
    Take(p);
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::AppendAfter(TCount keep, const TChar* src, TCount n) {
    TCount total = keep + n;
    // The sum wrapped around the unsigned count, which is treated like a failed allocation.
    if (total < keep) ThrowOutOfMemoryException(kFile, 329);
    if (total == 0) {
        Empty();
        return;
    }
    // The in-place path needs spare room and sole ownership; the static empty block is never
    // written.
    if (m_psz != EmptyText() && GetAllocLength() >= total && !IsShared()) {
        // Room left by an earlier append: no copy of what is there.
        std::memmove(m_psz + keep, src, n);
        m_psz[total] = 0;
        Header(m_psz)->length.store(total);
        return;
    }
    // Each new block has room for as much again, so appending piece by piece copies
    // every byte only a few times however long the text grows.
    TCount most = static_cast<TCount>(-1) - static_cast<TCount>(sizeof(BlockHeader) + 1);
    // Capacity doubles but is capped near the largest count; an allocation of 10 grown to a total
    // of 13 gets 20, and the 7 spare bytes take later appends in place.
    TCount capacity = GetAllocLength() > most / 2 ? most : 2 * GetAllocLength();
    if (capacity < total) capacity = total;
    TChar* p = Allocate(total, capacity);
    // Both pieces are copied into the new block before Take hands it over, since src may lie in
    // the current block.
    std::memcpy(p, m_psz, keep);
    std::memcpy(p + keep, src, n);
    Take(p);
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::Free(TChar* p) {
    // Null and the static empty text own no memory.
    if (p == nullptr || p == EmptyText()) return;
    BlockHeader* header = Header(p);
    // The last holder frees it; what the others did to it is seen before.
    if (header->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The header was built with placement new, so its destructor is called by hand before the raw
    // bytes are deleted.
    header->~BlockHeader();
    delete[] reinterpret_cast<char*>(header);
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>::CSimpleStringT(const TChar* psz) : m_psz(EmptyText()) {
    // Null and "" both give the shared empty text.
    if (psz == nullptr || *psz == 0) return;
    TCount n = static_cast<TCount>(std::strlen(psz));
    TChar* p = Allocate(n);
    std::memcpy(p, psz, n);
    m_psz = p;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>::CSimpleStringT(const TChar* src, TCount len) : m_psz(EmptyText()) {
    // Copies exactly len bytes; the source need not be NUL-terminated.
    if (src == nullptr || len == 0) return;
    TChar* p = Allocate(len);
    std::memcpy(p, src, len);
    m_psz = p;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>::CSimpleStringT(const CSimpleStringT& other) : m_psz(EmptyText()) {
    // A block that may be shared just gains a holder; nothing is copied.
    if (TChar* shared = Share(other.m_psz)) {
        m_psz = shared;
        return;
    }
    TCount n = other.GetLength();
    // An empty text or one that starts with NUL stays on the empty block.
    if (n == 0 || other.m_psz[0] == 0) return;
    TChar* p = Allocate(n);
    std::strncpy(p, other.m_psz, n);  // stops at an embedded NUL, keeps the counted length
    m_psz = p;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::operator=(
    const CSimpleStringT& other) {
    if (this == &other) return *this;
    // The copy is made first, so a failed allocation throws before this string changes.
    CSimpleStringT copy(other);
    Take(copy.m_psz);
    // The copy no longer holds the block, so its destructor releases nothing.
    copy.m_psz = EmptyText();
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::operator=(
    CSimpleStringT&& other) noexcept {
    if (this != &other) {
        Take(other.m_psz);
        // The source is left empty, not null, so all its methods still work.
        other.m_psz = EmptyText();
    }
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::operator=(const TChar* psz) {
    CSimpleStringT copy(psz);
    Take(copy.m_psz);
    copy.m_psz = EmptyText();
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
TChar CSimpleStringT<TChar, TCount, TCounter>::operator[](int i) const {
    if (i < 0) ThrowIndexOutOfBoundsException(kFile, 746);
    // The index must be below the length; the terminator at index GetLength() cannot be read this
    // way.
    if (static_cast<TCount>(i) >= GetLength()) ThrowIndexOutOfBoundsException(kFile, 769);
    return m_psz[i];
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::SetAt(int i, TChar c) {
    if (i < 0 || static_cast<TCount>(i) >= GetLength()) ThrowIndexOutOfBoundsException(kFile, 779);
    // Writing to a shared block would change every holder's text.
    Unshare();
    m_psz[i] = c;
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::Empty() {
    Take(EmptyText());
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::operator+=(
    const CSimpleStringT& other) {
    // Appending nothing allocates nothing and leaves a shared block shared.
    if (other.m_psz == EmptyText()) return *this;
    AppendAfter(GetLength(), other.m_psz, other.GetLength());
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::operator+=(const TChar* psz) {
    if (psz == nullptr) return *this;
    AppendAfter(static_cast<TCount>(std::strlen(m_psz)), psz, static_cast<TCount>(std::strlen(psz)));
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::Append(const TChar* p, TCount n) {
    // A zero count returns before the null check, so (nullptr, 0) is accepted.
    if (n == 0) return *this;
    if (p == nullptr) ThrowNullPointerException(kFile, __LINE__);
    AppendAfter(GetLength(), p, n);
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::Reserve(TCount capacity) {
    // Never shrinks; "abc" with Reserve(64) gets a block of 64 that still holds length 3.
    if (capacity <= GetAllocLength()) return;
    TCount n = GetLength();
    TChar* p = Allocate(n, capacity);
    std::memcpy(p, m_psz, n);
    Take(p);
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter>& CSimpleStringT<TChar, TCount, TCounter>::operator+=(TChar c) {
    // The character is passed by address with a count of 1.
    AppendAfter(static_cast<TCount>(std::strlen(m_psz)), &c, 1);
    return *this;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter> CSimpleStringT<TChar, TCount, TCounter>::Mid(TCount start,
                                                                                    TCount count) const {
    TCount len = GetLength();
    // start may equal the length and then gives the empty string.
    if (start > len) ThrowIndexOutOfBoundsException(kFile, 797);
    if (start == len) return CSimpleStringT();
    // A count of -1 or one past the end is cut to the rest; "abcdef" with Mid(2, 10) gives n=4 and
    // "cdef".
    TCount n = (count == static_cast<TCount>(-1) || count >= len - start) ? len - start : count;
    if (n == 0) return CSimpleStringT();
    CSimpleStringT result;
    TChar* p = Allocate(n);
    std::strncpy(p, m_psz + start, n);
    result.m_psz = p;
    return result;
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter> CSimpleStringT<TChar, TCount, TCounter>::Right(TCount n) const {
    TCount len = GetLength();
    // Asking for more than there is returns the whole string.
    if (len < n) return *this;
    return Mid(len - n, n);
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter> CSimpleStringT<TChar, TCount, TCounter>::LeftOf(TChar c) const {
    const TChar* p = std::strchr(m_psz, c);
    // strchr finds the terminator when c is 0, so that case returns the whole string like a miss;
    // "key=val" with '=' gives "key".
    if (p == nullptr || c == 0) return *this;
    return CSimpleStringT(m_psz, static_cast<TCount>(p - m_psz));
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter> CSimpleStringT<TChar, TCount, TCounter>::RightOf(TChar c) const {
    const TChar* p = std::strchr(m_psz, c);
    // Everything after the first c; "key=val" gives "val", a miss gives empty.
    if (p == nullptr || c == 0) return CSimpleStringT();
    return CSimpleStringT(p + 1);
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter> CSimpleStringT<TChar, TCount, TCounter>::RightOf(const TChar* s) const {
    if (s == nullptr || *s == 0) return CSimpleStringT();
    const TChar* p = std::strstr(m_psz, s);
    if (p == nullptr) return CSimpleStringT();
    // The text after the first occurrence of s; an empty s or a miss gives empty.
    return CSimpleStringT(p + std::strlen(s));
}

template <typename TChar, typename TCount, typename TCounter>
CSimpleStringT<TChar, TCount, TCounter> CSimpleStringT<TChar, TCount, TCounter>::Replace(
    const TChar* oldText, const TChar* newText) const {
    // Nothing to replace: the result is this string, shared where Share allows.
    if (oldText == nullptr || *oldText == 0 || std::strstr(m_psz, oldText) == nullptr) return *this;
    // A null newText deletes each occurrence.
    if (newText == nullptr) newText = "";
    std::size_t oldLen = std::strlen(oldText), newLen = std::strlen(newText);
    // One pass with a growing result: inserted text is never searched again.
    std::size_t len = std::strlen(m_psz);
    std::size_t capacity = len + 1;
    char* buffer = static_cast<char*>(std::malloc(capacity));
    if (buffer == nullptr) ThrowOutOfMemoryException(kFile, 1361);
    std::size_t used = 0;
    const char* src = m_psz;
    for (;;) {
        const char* hit = std::strstr(src, oldText);
        std::size_t chunk = hit ? static_cast<std::size_t>(hit - src) : std::strlen(src);
        // Room for the text before the hit, the replacement and a terminator.
        std::size_t need = used + chunk + (hit ? newLen : 0) + 1;
        if (need > capacity) {
            // Doubling keeps the copies few; "a.b.c" with "." to "::" starts at 6 bytes, needs 7
            // at the second hit, grows to 12 and ends as "a::b::c".
            std::size_t grow = capacity * 2 > need ? capacity * 2 : need;
            char* bigger = static_cast<char*>(std::realloc(buffer, grow));
            if (bigger == nullptr) {
                std::free(buffer);
                ThrowOutOfMemoryException(kFile, 1379);
            }
            buffer = bigger;
            capacity = grow;
        }
        std::memcpy(buffer + used, src, chunk);
        used += chunk;
        if (!hit) break;
        std::memcpy(buffer + used, newText, newLen);
        used += newLen;
        // The search goes on after the matched text, so occurrences never overlap.
        src = hit + oldLen;
    }
    buffer[used] = 0;
    CSimpleStringT result(buffer, static_cast<TCount>(std::strlen(buffer)));
    std::free(buffer);
    return result;
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::Trim() {
    // White space is judged by IsSpace, so only ASCII counts.
    TrimRight();
    TrimLeft();
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::TrimLeft() {
    // i counts leading white space; "  ab" gives i=2 and the rest "ab".
    TCount len = GetLength(), i = 0;
    while (i < len && IsSpace(m_psz[i])) ++i;
    if (i == 0) return;
    // All white space leaves the empty string.
    if (i == len) {
        Empty();
        return;
    }
    CSimpleStringT rest(m_psz + i, len - i);
    *this = std::move(rest);
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::TrimRight() {
    TCount len = GetLength(), n = len;
    while (n > 0 && IsSpace(m_psz[n - 1])) --n;
    if (n == len) return;
    if (n == 0) {
        Empty();
        return;
    }
    CSimpleStringT rest(m_psz, n);
    *this = std::move(rest);
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::Format(const TChar* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // va_start needs a matching va_end, so it runs before an exception is passed on.
    try {
        FormatV(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::FormatV(const TChar* fmt, va_list args) {
    // The exact length is measured on a copy of the arguments, then printed once.
    va_list measure;
    // vsnprintf uses up a va_list, so the length is measured on a copy and args stays fresh for
    // the real print.
    va_copy(measure, args);
    // With a null buffer and size 0 vsnprintf returns the length the text would have; a null fmt
    // measures as "", gives 0 and returns below before the second print.
    int n = std::vsnprintf(nullptr, 0, fmt ? fmt : "", measure);
    va_end(measure);
    // A negative result means the arguments could not be formatted.
    if (n < 0) ThrowFormatException();
    if (n == 0) {
        Empty();
        return;
    }
    // Allocate leaves room for the terminator, hence the size of n+1 below.
    TChar* p = Allocate(static_cast<TCount>(n));
    int k = std::vsnprintf(p, static_cast<std::size_t>(n) + 1, fmt, args);
    // The second print must give the measured length; otherwise the new block is freed and this
    // string is left as it was.
    if (k != n) {
        Free(p);
        ThrowFormatException();
    }
    Take(p);
}

template <typename TChar, typename TCount, typename TCounter>
int CSimpleStringT<TChar, TCount, TCounter>::Find(TChar c, int start) const {
    // start may equal the length; the result is an index from the start of the string, or -1.
    if (start < 0 || static_cast<TCount>(start) > GetLength()) return -1;
    const TChar* p = std::strchr(m_psz + start, c);
    return p ? static_cast<int>(p - m_psz) : -1;
}

template <typename TChar, typename TCount, typename TCounter>
int CSimpleStringT<TChar, TCount, TCounter>::Find(const TChar* s, int start) const {
    if (s == nullptr || start < 0 || static_cast<TCount>(start) > GetLength()) return -1;
    const TChar* p = std::strstr(m_psz + start, s);
    return p ? static_cast<int>(p - m_psz) : -1;
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::MakeLower() {
    // Unshared first so other holders keep their case.
    Unshare();
    for (TCount i = 0, n = GetLength(); i < n; ++i)
        m_psz[i] = static_cast<TChar>(std::tolower(static_cast<unsigned char>(m_psz[i])));
}

template <typename TChar, typename TCount, typename TCounter>
void CSimpleStringT<TChar, TCount, TCounter>::MakeUpper() {
    Unshare();
    for (TCount i = 0, n = GetLength(); i < n; ++i)
        m_psz[i] = static_cast<TChar>(std::toupper(static_cast<unsigned char>(m_psz[i])));
}

template <typename TChar, typename TCount, typename TCounter>
int CSimpleStringT<TChar, TCount, TCounter>::Compare(const TChar* s) const {
    // A null argument compares as the empty string.
    return std::strcmp(m_psz, s ? s : "");
}

template <typename TChar, typename TCount, typename TCounter>
int CSimpleStringT<TChar, TCount, TCounter>::CompareNoCase(const TChar* s) const {
    return strcasecmp(m_psz, s ? s : "");
}

template <typename TChar, typename TCount, typename TCounter>
bool CSimpleStringT<TChar, TCount, TCounter>::StartsWith(const TChar* s) const {
    // A null prefix never matches, an empty one always does.
    return s && std::strncmp(m_psz, s, std::strlen(s)) == 0;
}

template <typename TChar, typename TCount, typename TCounter>
bool CSimpleStringT<TChar, TCount, TCounter>::StartsWithNoCase(const TChar* s) const {
    return s && strncasecmp(m_psz, s, std::strlen(s)) == 0;
}

// Explicit instantiation: the member definitions in this file are compiled for this set of types.
template class CSimpleStringT<char, unsigned, std::atomic<unsigned>>;

CSimpleString operator+(const CSimpleString& a, const char* b) {
    // Each operator copies the left side and appends, so its operands are not changed.
    CSimpleString r(a);
    r += b;
    return r;
}
CSimpleString operator+(const char* a, const CSimpleString& b) {
    CSimpleString r(a);
    r += b;
    return r;
}
CSimpleString operator+(const CSimpleString& a, const CSimpleString& b) {
    CSimpleString r(a);
    r += b;
    return r;
}
CSimpleString operator+(const CSimpleString& a, char c) {
    CSimpleString r(a);
    r += c;
    return r;
}
bool operator==(const CSimpleString& a, const CSimpleString& b) {
    // Compares lengths and all bytes, so embedded NULs count here, unlike the char* form below,
    // which stops at the first NUL.
    return a.GetLength() == b.GetLength() && std::memcmp(a.GetBuffer(), b.GetBuffer(), a.GetLength()) == 0;
}
bool operator==(const CSimpleString& a, const char* b) { return std::strcmp(a, b ? b : "") == 0; }
// Ordering by byte value.
bool operator<(const CSimpleString& a, const CSimpleString& b) { return std::strcmp(a, b) < 0; }

void SplitString(const char* text, const char* delimiters, CList<CSimpleString>& list, bool trim) {
    // Null or empty text adds nothing to the list.
    if (text == nullptr || *text == 0) return;
    auto add = [&](const char* begin, const char* end) {
        // Empty pieces between adjacent delimiters are dropped; the check comes before the trim,
        // so a piece of only white space still adds an empty string when trim is set.
        if (end <= begin) return;
        CSimpleString piece(begin, static_cast<unsigned>(end - begin));
        if (trim) piece.Trim();
        list.AddTail(piece);
    };
    const char* start = text;
    const char* p = text;
    for (; *p; ++p) {
        // With null delimiters the whole text becomes one piece; "a, b,,c" with "," and trim gives
        // "a", "b" and "c".
        if (delimiters && std::strchr(delimiters, *p)) {
            add(start, p);
            start = p + 1;
        }
    }
    // The piece after the last delimiter, or the whole text when there was none.
    add(start, p);
}

namespace {
template <bool NoCase>
bool Same(char a, char b) {
    // Case is folded byte by byte with tolower, so only what the C locale folds matches.
    if constexpr (NoCase)
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    else
        return a == b;
}

// Greedy match with one backtrack point (the last star): linear in the text for each
// pattern position, so patterns with many stars cannot blow up.
template <bool NoCase>
bool MatchFrom(const char* t, const char* p) {
    const char* starPattern = nullptr;  // pattern just after the last star seen
    const char* starText = nullptr;     // text position that star currently stops at
    while (*t) {
        if (*p == '*') {
            // A star first matches nothing: the pattern moves past it and the text position is
            // remembered.
            starPattern = ++p;
            starText = t;
        } else if (*p != 0 && (*p == '?' || Same<NoCase>(*p, *t))) {
            ++p;
            ++t;
        } else if (starPattern != nullptr) {
            p = starPattern;
            // On a mismatch the last star takes one more text character and matching restarts
            // after it; earlier stars are never revisited.
            t = ++starText;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == 0;
}

template <bool NoCase>
bool Match(const char* text, const char* pattern) {
    // A null text or pattern never matches.
    if (text == nullptr || pattern == nullptr) return false;
    // A text that itself holds '*' or '?' never matches any pattern.
    if (std::strpbrk(text, "*?") != nullptr) return false;
    return MatchFrom<NoCase>(text, pattern);
}
}  // namespace

bool MatchWildcard(const char* text, const char* pattern) { return Match<false>(text, pattern); }
bool MatchWildcardNoCase(const char* text, const char* pattern) { return Match<true>(text, pattern); }

}  // namespace KVL
