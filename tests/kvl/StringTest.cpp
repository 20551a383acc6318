// Strings: substrings, trimming, replacing, formatting, splitting and wildcards.
#include <gtest/gtest.h>

#include "kvl/CList.h"
#include "kvl/CSimpleString.h"

using KVL::CSimpleString;

TEST(String, EmptyResultsShareTheEmptyText) {
    EXPECT_TRUE(CSimpleString("").IsSharedEmpty());
    EXPECT_TRUE(CSimpleString("abcdef").Mid(6, 5).IsSharedEmpty());
    CSimpleString blank("   ");
    blank.Trim();
    EXPECT_TRUE(blank.IsSharedEmpty());
}

TEST(String, Substrings) {
    CSimpleString s("abcdef");
    EXPECT_STREQ(s.Mid(2), "cdef");
    EXPECT_STREQ(s.Mid(2, 100), "cdef");
    EXPECT_THROW(s.Mid(7), KVL::CIndexOutOfBoundsException);
    EXPECT_STREQ(s.Right(10), "abcdef");
    EXPECT_STREQ(s.Right(0), "");
    EXPECT_STREQ(CSimpleString("abc").LeftOf(':'), "abc");
    EXPECT_STREQ(CSimpleString("abc").RightOf(':'), "");
    EXPECT_STREQ(CSimpleString("a::b::c").RightOf("::"), "b::c");
}

TEST(String, ReplaceDoesNotRescanInsertedText) {
    EXPECT_STREQ(CSimpleString("aaaa").Replace("aa", "a"), "aa");
    EXPECT_STREQ(CSimpleString("axb").Replace("x", "xx"), "axxb");
}

TEST(String, FormatMeasuresExactly) {
    CSimpleString s;
    s.Format("%s/%d", "ab", 7);
    EXPECT_STREQ(s, "ab/7");
    s.Format("%lld|%f", 1234567890123LL, 1e300);
    EXPECT_TRUE(s.StartsWith("1234567890123|1000000"));
}

TEST(String, SplitAndWildcards) {
    KVL::CList<CSimpleString> list;
    KVL::SplitString("a,,b , c", ",", list, true);
    ASSERT_EQ(list.GetCount(), 3);
    EXPECT_STREQ(list.GetAt(1), "b");
    EXPECT_TRUE(KVL::MatchWildcard("abc.def", "*.def"));
    EXPECT_FALSE(KVL::MatchWildcard("a*c", "*"));
    EXPECT_TRUE(KVL::MatchWildcard("", "*"));
    EXPECT_FALSE(KVL::MatchWildcard("abc", "a?"));
    EXPECT_TRUE(KVL::MatchWildcardNoCase("ABC", "a*c"));
}
