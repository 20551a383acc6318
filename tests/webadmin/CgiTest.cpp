// Request parsing, escapes and matching of the page framework.
#include <gtest/gtest.h>

#include "webadmin/Cgi.h"
#include "webadmin/MapEx.h"

// Each case parses one request and looks up one name. A repeated name keeps the later value, so
// "a=1&a=2" gives "2", and a POST's body wins over its query. A piece without "=", or with an
// empty name, stores nothing, while "x=" stores an empty value. "+" becomes a space but "%2B"
// stays a plus, spaces from escapes are not trimmed, and a cut-off escape such as "%4" is kept as
// written.
TEST(CgiRequest, ParsesQueryAndPostedFields) {
    struct Case {
        const char* method;
        const char* query;
        const char* body;
        const char* name;
        const char* expected;  // null: not present
    } cases[] = {
        {"GET", "a=1&a=2", "", "a", "2"},
        {"POST", "a=1", "a=3", "a", "3"},
        {"GET", "x", "", "x", nullptr},
        {"GET", "&&", "", "", nullptr},
        {"GET", "x=", "", "x", ""},
        {"GET", "name=J%C3%BCrgen+M", "", "name", "J\xC3\xBCrgen M"},
        {"GET", "v=ab%4", "", "v", "ab%4"},
        {"GET", "v=%2B+", "", "v", "+ "},
        {"GET", "v=%20x%20", "", "v", " x "},
        {"GET", "v=%zz", "", "v", "\xEF"},
        {"GET", "a=1", "a=3", "a", "1"},  // a GET's body is not read
    };
    for (const Case& c : cases) {
        CCgiRequest request(c.method, c.query, c.body);
        auto it = request.find(c.name);
        if (c.expected == nullptr) {
            EXPECT_EQ(it, request.end()) << c.query;
        } else {
            ASSERT_NE(it, request.end()) << c.query;
            EXPECT_EQ(it->second, c.expected) << c.query;
        }
    }
}

TEST(CgiRequest, PostedFieldsComeFromTheBodyAlone) {
    // GetPosted reads only the body. A field that is only in the query, or any field of a GET,
    // yields the empty string, even when the GET's body carries it.
    EXPECT_EQ(CCgiRequest("POST", "", "password=p%26w").GetPosted("password"), "p&w");
    EXPECT_EQ(CCgiRequest("POST", "password=inurl", "").GetPosted("password"), "");
    EXPECT_EQ(CCgiRequest("POST", "password=inurl", "password=inbody").GetPosted("password"), "inbody");
    EXPECT_EQ(CCgiRequest("GET", "password=inurl", "password=inbody").GetPosted("password"), "");
}

TEST(CgiEscapes, EveryContextGetsItsEscape) {
    // Each context has its own escape. HTML turns both quote kinds into entities. JavaScript
    // writes the quote, backslash, "<" and "/" as \x escapes. UrlEncode writes a space as %20 and
    // escapes CR and LF, and the round trip keeps "+" and "*" unchanged.
    EXPECT_EQ(EscapeHtml("<script>alert('x')</script>&\""), "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;");
    EXPECT_EQ(EscapeJs("a'b\\c</"), "a\\x27b\\x5Cc\\x3C\\x2F");
    EXPECT_EQ(UrlEncode("a b&c=d%\r\n"), "a%20b%26c%3Dd%25%0D%0A");
    EXPECT_EQ(UrlDecode(UrlEncode("x@y.z+*")), "x@y.z+*");
    EXPECT_TRUE(HasControlBytes("a\nb"));
    EXPECT_FALSE(HasControlBytes("a b"));
}

TEST(CgiPaths, JoinAndMatch) {
    // A second part that starts with "/" replaces the base, and a base that ends in "/" gets no
    // second slash.
    EXPECT_EQ(JoinPath("/etc/mail", "aliases"), "/etc/mail/aliases");
    EXPECT_EQ(JoinPath("/etc/mail/", "aliases"), "/etc/mail/aliases");
    EXPECT_EQ(JoinPath("/etc/mail", "/x/aliases"), "/x/aliases");
    EXPECT_TRUE(WildcardMatch("example.com", "*.com"));
    EXPECT_FALSE(WildcardMatch("example.com", "*.COM"));
    EXPECT_TRUE(WildcardMatchNoCase("example.com", "*.COM"));
    // A subject that holds "*" does not match even the pattern "*".
    EXPECT_FALSE(WildcardMatch("a*b", "*"));
}

TEST(StringListEx, TokensAndSortedInsertion) {
    CStringListEx list;
    // Leading and repeated separators give no empty tokens, so only two entries stay.
    list.AddTokens(",example.org; *.example.net", ",; \t");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "example.org");
    EXPECT_EQ(list[1], "*.example.net");
    CStringListEx sorted;
    // AddSorted keeps byte order, so '*' comes before '1' and '1' before 'a', and it drops the
    // second "b@x".
    for (const char* text : {"b@x", "*@x", "a@x", "b@x", "1@x"}) sorted.AddSorted(text);
    EXPECT_EQ(sorted, (CStringListEx{{"*@x", "1@x", "a@x", "b@x"}}));
}
