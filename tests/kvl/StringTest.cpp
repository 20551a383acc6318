// Strings: shared empty text, substrings, trimming, replacing, formatting, splitting and
// wildcards.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

using KVL::CSimpleString;

namespace {

// Every empty result, whether built, cut by Mid, trimmed, formatted or appended, reports
// IsSharedEmpty.
TEST(String, EmptyResultsShareTheEmptyText) {
    EXPECT_TRUE(CSimpleString("").IsSharedEmpty());
    EXPECT_TRUE(CSimpleString(nullptr).IsSharedEmpty());
    // Mid starting exactly at the end (6 in a 6-character text) is allowed and gives the shared
    // empty text.
    EXPECT_TRUE(CSimpleString("abcdef").Mid(6, 5).IsSharedEmpty());
    CSimpleString blank("   ");
    blank.Trim();
    EXPECT_TRUE(blank.IsSharedEmpty());
    CSimpleString formatted("x");
    formatted.Format("%s", "");
    EXPECT_TRUE(formatted.IsSharedEmpty());
    CSimpleString joined;
    joined += "";
    EXPECT_TRUE(joined.IsSharedEmpty());
}

TEST(String, CopiesAreDeepAndStopAtAnEmbeddedNul) {
    CSimpleString a("abc");
    CSimpleString b(a);
    // Changing the copy leaves a as it was.
    b.SetAt(0, 'x');
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "xbc");
    CSimpleString& same = a;
    a = same;  // self-assignment keeps the text
    EXPECT_STREQ(a, "abc");
    // The copy keeps length 5 but takes only the bytes before the first NUL, leaving the rest
    // zero; a text that starts with NUL copies as the shared empty text.
    CSimpleString withNul("ab\0cd", 5);
    CSimpleString copy(withNul);
    EXPECT_EQ(copy.GetLength(), 5u);
    EXPECT_EQ(std::string(copy.GetBuffer(), 5), std::string("ab\0\0\0", 5));
    CSimpleString leadingNul("\0x", 2);
    CSimpleString copyOfLeadingNul(leadingNul);
    EXPECT_TRUE(copyOfLeadingNul.IsSharedEmpty());
}

// A copy shares the text until either string changes it; every change leaves the other as
// it was, whichever of the two is changed, and in any thread.
TEST(String, CopiesShareTheTextUntilEitherChangesIt) {
    using Change = void (*)(CSimpleString&);
    // Each way of changing a string that the sharing checks cover; each one must give the changed
    // string its own text.
    const Change changes[] = {
        [](CSimpleString& s) { s.SetAt(0, 'x'); },      [](CSimpleString& s) { s.MakeUpper(); },
        [](CSimpleString& s) { s.MakeLower(); },        [](CSimpleString& s) { s += "tail"; },
        [](CSimpleString& s) { s.Append("\0z", 2); },   [](CSimpleString& s) { s.Trim(); },
        [](CSimpleString& s) { s.Reserve(100); },       [](CSimpleString& s) { s = "other"; },
        [](CSimpleString& s) { s.Format("%d", 1); },    [](CSimpleString& s) { s.Empty(); },
    };
    // Applies each change once to the copy and once to the original, so sharing is checked in both
    // directions.
    for (bool changeCopy : {true, false}) {
        for (std::size_t i = 0; i < std::size(changes); ++i) {
            CSimpleString original(" Mixed Text ");
            CSimpleString copy(original);
            // Right after copying, both strings use one text.
            EXPECT_TRUE(copy.SharesTextWith(original));
            CSimpleString& changed = changeCopy ? copy : original;
            CSimpleString& kept = changeCopy ? original : copy;
            changes[i](changed);
            EXPECT_EQ(std::string(kept.GetBuffer(), kept.GetLength()), " Mixed Text ") << i;
            EXPECT_FALSE(changed.SharesTextWith(kept)) << i;
        }
    }
    // A string being built (room kept for appends) is copied: an append to one would
    // otherwise write into the room of both.
    CSimpleString built("ab");
    // The append leaves spare room, so the copy takes its own text at once instead of sharing.
    built += "c";
    CSimpleString copy(built);
    EXPECT_FALSE(copy.SharesTextWith(built));
    copy += "d";
    built += "e";
    EXPECT_STREQ(copy, "abcd");
    EXPECT_STREQ(built, "abce");
    // Copies made, changed and dropped in several threads at once leave the text whole.
    const CSimpleString shared(std::string(1 << 16, 'q').c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int round = 0; round < 2000; ++round) {
                CSimpleString mine(shared);
                if (round % 2) mine.SetAt(round % 100, 'r');
                CSimpleString again = mine;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::string(shared.GetBuffer()), std::string(1 << 16, 'q'));
}

TEST(String, IndexChecks) {
    CSimpleString s("abc");
    EXPECT_EQ(s[2], 'c');
    // Index 3 is the terminator's position and -1 lies below the text; both throw and read
    // nothing.
    EXPECT_THROW(s[3], KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(s[-1], KVL::CIndexOutOfBoundsException);
    EXPECT_THROW(s.SetAt(3, 'x'), KVL::CIndexOutOfBoundsException);
}

TEST(String, Substrings) {
    CSimpleString s("abcdef");
    // A count past the end is cut to the text; only a start past the length throws.
    EXPECT_STREQ(s.Mid(2), "cdef");
    EXPECT_STREQ(s.Mid(2, 100), "cdef");
    EXPECT_STREQ(s.Mid(1, 2), "bc");
    EXPECT_THROW(s.Mid(7), KVL::CIndexOutOfBoundsException);
    // Right cuts a count above the length to the whole text.
    EXPECT_STREQ(s.Right(10), "abcdef");
    EXPECT_STREQ(s.Right(2), "ef");
    EXPECT_STREQ(s.Right(0), "");
    // LeftOf gives the whole text when the character is missing and RightOf gives empty; both
    // split at the first occurrence.
    EXPECT_STREQ(CSimpleString("abc").LeftOf(':'), "abc");
    EXPECT_STREQ(CSimpleString(":abc").LeftOf(':'), "");
    EXPECT_STREQ(CSimpleString("ab:c:d").LeftOf(':'), "ab");
    EXPECT_STREQ(CSimpleString("abc").RightOf(':'), "");
    EXPECT_STREQ(CSimpleString("abc:").RightOf(':'), "");
    EXPECT_STREQ(CSimpleString("ab:c:d").RightOf(':'), "c:d");
    // A multi-character delimiter splits at its first occurrence, and an empty or null delimiter
    // gives empty.
    EXPECT_STREQ(CSimpleString("a::b::c").RightOf("::"), "b::c");
    EXPECT_STREQ(CSimpleString("a::b").RightOf(""), "");
    EXPECT_STREQ(CSimpleString("a::b").RightOf(static_cast<const char*>(nullptr)), "");
}

TEST(String, Appending) {
    CSimpleString s("ab");
    // Appending an empty string or a null pointer changes nothing.
    s += CSimpleString();
    s += static_cast<const char*>(nullptr);
    EXPECT_STREQ(s, "ab");
    s += "cd";
    s += 'e';
    s += CSimpleString("f");
    EXPECT_STREQ(s, "abcdef");
    EXPECT_EQ(s.GetLength(), 6u);
    // operator+ takes a C string on the left and a char on the right.
    EXPECT_STREQ("<" + s + ">", "<abcdef>");
    EXPECT_STREQ(s + '!', "abcdef!");
}

// Appending keeps room for more: a long text built piece by piece (a POP3 listing, a
// line read a byte at a time) moves its bytes a logarithmic number of times.
TEST(String, AppendsAreAmortised) {
    // Growing the room in step with the length keeps moves near log2 of the final size: 2^20
    // one-byte appends allow about 20 doublings, and 100000 pieces of 21 bytes about 21, both
    // within 24.
    struct Case {
        const char* piece;
        int times, mostMoves;
    } cases[] = {{"x", 1 << 20, 24}, {"+OK 12345 17a9-uidl\r\n", 100000, 24}};
    for (const auto& c : cases) {
        CSimpleString s;
        std::string expected;
        int moves = 0;
        const char* block = s.GetBuffer();
        for (int i = 0; i < c.times; ++i) {
            // A one-character piece goes through the char append, longer pieces through the
            // C-string append.
            if (c.piece[1] == 0) s += c.piece[0];
            else s += c.piece;
            // A new buffer address counts as one move of the text.
            if (s.GetBuffer() != block) {
                ++moves;
                block = s.GetBuffer();
            }
        }
        for (int i = 0; i < c.times; ++i) expected += c.piece;
        EXPECT_EQ(std::string(s.GetBuffer(), s.GetLength()), expected);
        EXPECT_LE(moves, c.mostMoves) << c.piece;
        EXPECT_GE(s.GetAllocLength(), s.GetLength());
        // The room is at least the length and never above twice it, so growth does not overshoot.
        EXPECT_LE(s.GetAllocLength(), 2 * s.GetLength());
        CSimpleString copy(s);  // a copy is sized exactly
        EXPECT_EQ(copy.GetAllocLength(), copy.GetLength());
    }
    // Appending a string to itself, and a text from inside itself, in place and not.
    CSimpleString twice("ab");
    // Each round doubles the text: 2 bytes become 64 after five rounds.
    for (int i = 0; i < 5; ++i) twice += twice;
    EXPECT_EQ(twice.GetLength(), 64u);
    EXPECT_STREQ(twice.Mid(60), "abab");
    // Appends the "ab" found at offset 62 of its own buffer; the source must be read before any
    // move, giving 66 bytes that end in "ababab".
    twice += twice.GetBuffer() + 62;
    EXPECT_STREQ(twice.Mid(60), "ababab");
    CSimpleString cut("abc");
    cut += "def";
    // A NUL at index 1 makes the visible text "a"; the next append starts at that NUL, so the
    // length becomes 2 and "def" is gone.
    cut.SetAt(1, 0);  // a text cut short by a NUL: appending starts at the NUL
    cut += "Z";
    EXPECT_EQ(cut.GetLength(), 2u);
    EXPECT_STREQ(cut, "aZ");
}

TEST(String, Trimming) {
    struct Case {
        const char* in;
        const char* both;
        const char* left;
        const char* right;
    } cases[] = {
        {"  a b \t\r\n", "a b", "a b \t\r\n", "  a b"},
        {"   ", "", "", ""},
        {"ab", "ab", "ab", "ab"},
        {"\v\fx\xA0", "x\xA0", "x\xA0", "\v\fx\xA0"},  // bytes from 0x80 up are no white space
    };
    // Each trim runs on its own copy; \v and \f count as white space, 0xA0 does not.
    for (const auto& c : cases) {
        CSimpleString both(c.in), left(c.in), right(c.in);
        both.Trim();
        left.TrimLeft();
        right.TrimRight();
        EXPECT_STREQ(both, c.both) << c.in;
        EXPECT_STREQ(left, c.left) << c.in;
        EXPECT_STREQ(right, c.right) << c.in;
    }
    CSimpleString same("ab");
    // Taken before Trim to show the block is not replaced when nothing changes.
    const char* block = same;
    same.Trim();
    EXPECT_EQ(static_cast<const char*>(same), block);  // unchanged strings keep their block
}

// Replace continues after each inserted text and never scans it again: "aaaa" with "aa" to "a"
// gives "aa", and each "x" put back by "yx" is skipped. An empty search text leaves the string as
// it was.
TEST(String, ReplaceDoesNotRescanInsertedText) {
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* out;
    } cases[] = {
        {"aaaa", "aa", "a", "aa"},       {"axb", "x", "xx", "axxb"}, {"abc", "x", "y", "abc"},
        {"a.b.c", ".", "", "abc"},       {"abc", "", "y", "abc"},    {"%u@d", "%", ".", ".u@d"},
        {"xxxx", "x", "yx", "yxyxyxyx"},
    };
    for (const auto& c : cases) EXPECT_STREQ(CSimpleString(c.text).Replace(c.from, c.to), c.out) << c.text;
}

TEST(String, FormatMeasuresExactly) {
    CSimpleString s;
    s.Format("%s/%d", "ab", 7);
    EXPECT_STREQ(s, "ab/7");
    EXPECT_EQ(s.GetLength(), 4u);
    // "%5.2s" takes two characters and pads them to width 5.
    s.Format("%5.2s", "abcdef");
    EXPECT_STREQ(s, "   ab");
    // Formats a length estimate would refuse on a 64-bit system.
    s.Format("%lld|%f|%llu", 1234567890123LL, 1e300, 18446744073709551615ULL);
    EXPECT_TRUE(s.StartsWith("1234567890123|1000000"));
    EXPECT_TRUE(std::string(s).size() > 300);
    EXPECT_TRUE(std::string(s).ends_with("|18446744073709551615"));
    std::string big(5000, 'q');
    s.Format("<%s>", big.c_str());
    EXPECT_EQ(s.GetLength(), 5002u);
}

// Pieces between neighbouring delimiters that are empty are dropped, but one that only becomes
// empty by trimming stays, as in "a,  ,c"; an empty or null text gives no pieces, and every
// character in delimiters separates.
TEST(String, Split) {
    struct Case {
        const char* text;
        const char* delimiters;
        bool trim;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b , c", ",", true, {"a", "b", "c"}},
        {"a,,b , c", ",", false, {"a", "b ", " c"}},
        {"a,  ,c", ",", true, {"a", "", "c"}},
        {",a,", ",", true, {"a"}},
        {"", ",", true, {}},
        {nullptr, ",", true, {}},
        {"<a@b>, c@d; e@f", ",;<>", true, {"a@b", "c@d", "e@f"}},
    };
    for (const auto& c : cases) {
        KVL::CStringList list;
        KVL::SplitString(c.text, c.delimiters, list, c.trim);
        std::vector<std::string> got;
        for (int i = 0; i < list.GetCount(); ++i) got.push_back(std::string(list.GetAt(i)));
        EXPECT_EQ(got, c.pieces) << (c.text ? c.text : "(null)");
    }
}

// * matches any run, including an empty one, and ? exactly one character; "ab" fails "*b*b"
// because the text has only one b, and the no-case form folds ASCII letters only.
TEST(String, Wildcards) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
        bool matchNoCase;
    } cases[] = {
        {"abc.def", "*.def", true, true},
        {"a*c", "*", false, false},
        {"a?c", "a?c", false, false},
        {"", "*", true, true},
        {"", "", true, true},
        {"", "?", false, false},
        {"abc", "a?", false, false},
        {"abc", "a?c", true, true},
        {"ABC", "a*c", false, true},
        {"abc", "abc*", true, true},
        {"abc", "**a**b**c**", true, true},
        {"abcabd", "*abd", true, true},
        {"mississippi", "m*iss*ppi", true, true},
        {"mississippi", "m*iss*ppx", false, false},
        {"user@example.org", "*@*.org", true, true},
        {"user@example.org", "*@*.ORG", false, true},
        {"ab", "*b*b", false, false},
        {"\xC4x", "\xE4*", false, false},  // only ASCII letters fold
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KVL::MatchWildcard(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
        EXPECT_EQ(KVL::MatchWildcardNoCase(c.text, c.pattern), c.matchNoCase) << c.text << " ~ " << c.pattern;
    }
}

// 5000 'a's against 40 stars and a final "*b": the match must end, false without the b and true
// once it is appended.
TEST(String, WildcardWithManyStarsDoesNotBacktrackWithoutEnd) {
    std::string text(5000, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "*b";
    EXPECT_FALSE(KVL::MatchWildcard(text.c_str(), pattern.c_str()));
    text += 'b';
    EXPECT_TRUE(KVL::MatchWildcard(text.c_str(), pattern.c_str()));
}

TEST(String, SearchAndCase) {
    CSimpleString s("Hello World");
    // Find with a start index searches from there, so the second 'o' is found at 7; -1 means not
    // found.
    EXPECT_EQ(s.Find('o'), 4);
    EXPECT_EQ(s.Find('o', 5), 7);
    EXPECT_EQ(s.Find("World"), 6);
    EXPECT_EQ(s.Find("x"), -1);
    EXPECT_TRUE(s.StartsWithNoCase("hello"));
    EXPECT_EQ(s.CompareNoCase("HELLO WORLD"), 0);
    s.MakeLower();
    EXPECT_STREQ(s, "hello world");
}

}  // namespace
