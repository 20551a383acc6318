// The reader of MIME header values with parameters: every spelling RFC 2045 and RFC 2231
// allow, and the malformed ones that read as no parameter.
#include <gtest/gtest.h>

#include <string>

#include "common/MimeParameters.h"

namespace {

// "name=value" of every parameter read, joined by "|"; extended ones as "name*=charset'lang'value".
std::string Listed(const CMimeParameters& read) {
    std::string out;
    for (const SMimeParameter& p : read.List()) {
        if (!out.empty()) out += "|";
        out += p.name + (p.extended ? "*=" + p.charset + "'" + p.language + "'" : "=") + p.value;
    }
    return out;
}

}  // namespace

TEST(MimeParameters, Spellings) {
    struct Case {
        const char* text;
        const char* value;
        const char* listed;
    } cases[] = {
        {"multipart/mixed; boundary=\"=_b\"", "multipart/mixed", "boundary==_b"},
        // Blanks, folds and comments around the tokens and "=".
        {"multipart/mixed; boundary = \"=_b\"", "multipart/mixed", "boundary==_b"},
        {"multipart/mixed; boundary =P", "multipart/mixed", "boundary=P"},
        {"multipart/mixed;boundary=P", "multipart/mixed", "boundary=P"},
        {"multipart/mixed ;\r\n\tboundary\r\n =\r\n \"x\" ; charset=a", "multipart/mixed", "boundary=x|charset=a"},
        {"text/plain (a comment; with a semicolon) ; (c) charset (c) = (c) utf-8 (c)", "text/plain", "charset=utf-8"},
        {"text/plain; charset=(nested (comment) here)utf-8", "text/plain", "charset=utf-8"},
        {"multipart/mixed; boundary==_a=b", "multipart/mixed", "boundary==_a=b"},
        // Quoted strings: quoted pairs, ";" and "(" inside, a fold inside.
        {"a/b; name=\"x\\\"y\\\\z\"", "a/b", "name=x\"y\\z"},
        {"a/b; name=\"a;b(c)\"; n2=v", "a/b", "name=a;b(c)|n2=v"},
        {"a/b; name=\"long\r\n name\"", "a/b", "name=long name"},
        {"a/b; name=\"\"", "a/b", "name="},
        // Names in any case; an unquoted value keeps its inner blanks.
        {"A/B; NaMe=x; CHARSET=Y", "A/B", "name=x|charset=Y"},
        {"a/b; name=my file.txt", "a/b", "name=my file.txt"},
        // RFC 2231: continuations, charsets, both mixed, any order.
        {"a/b; boundary*0=\"=_a\"; boundary*1=\"b\"", "a/b", "boundary==_ab"},
        {"a/b; boundary*1=\"b\"; boundary*0=\"=_a\"", "a/b", "boundary==_ab"},
        {"a/b; name*=utf-8''%E2%82%AC", "a/b", "name*=utf-8''\xE2\x82\xAC"},
        {"a/b; name*=iso-8859-1'de'%e9t%E9", "a/b", "name*=iso-8859-1'de'\xE9t\xE9"},
        {"a/b; name*0*=utf-8''%E2%82; name*1*=%AC; name*2=\".txt\"", "a/b", "name*=utf-8''\xE2\x82\xAC.txt"},
        {"a/b; name*0=\"a%20\"; name*1*=%20b", "a/b", "name=a%20 b"},
        {"a/b; NAME*0=a; Name*1=b", "a/b", "name=ab"},
        {"a/b; name*=\"utf-8''%41\"", "a/b", "name*=utf-8''A"},
        // Written twice: the first plain one counts, over an RFC 2231 form too.
        {"a/b; name=one; name=two", "a/b", "name=one"},
        {"a/b; name*=utf-8''x; name=plain", "a/b", "name=plain"},
        {"a/b; name*=utf-8''x; name*=utf-8''y", "a/b", "name*=utf-8''x"},
        // Malformed: what does not read is no parameter; the others still are.
        {"a/b; name=\"unclosed; charset=x", "a/b", ""},
        {"a/b; name=\"a\"junk; charset=x", "a/b", "charset=x"},
        {"a/b; name; charset=x", "a/b", "charset=x"},
        {"a/b; =x; charset=y", "a/b", "charset=y"},
        {"a/b; name=; charset=y", "a/b", "name=|charset=y"},
        {"a/b; name*0=a; name*2=c", "a/b", ""},
        {"a/b; name*1=b; charset=x", "a/b", "charset=x"},
        {"a/b; name*0=a; name*0=b", "a/b", ""},
        {"a/b; name*0=a; name*01=b", "a/b", "name=a"},
        {"a/b; name*=utf-8''x; name*0=y", "a/b", ""},
        {"a/b; name*=utf-8''%E2%8", "a/b", ""},
        {"a/b; name*=utf-8''%ZZ; charset=x", "a/b", "charset=x"},
        {"a/b; name*=no-quotes", "a/b", ""},
        {"a/b; name*0*=%41; name*1=b", "a/b", ""},
        {"a/b; name*x=1; name**=2; charset=c", "a/b", "charset=c"},
        {"a/b; name*1000=z; name*0=a", "a/b", "name=a"},
        {"", "", ""},
        {";;;", "", ""},
        {"text/plain (unclosed comment; charset=x", "text/plain", ""},
    };
    for (const auto& c : cases) {
        CMimeParameters read(c.text);
        EXPECT_EQ(read.Value(), c.value) << c.text;
        EXPECT_EQ(Listed(read), c.listed) << c.text;
    }
}

TEST(MimeParameters, MediaTypeAndFind) {
    CMimeParameters read("Multipart / Mixed (c); BOUNDARY*0=x; boundary*1=y");
    EXPECT_EQ(read.MediaType(), "multipart/mixed");
    ASSERT_NE(read.Find("Boundary"), nullptr);
    EXPECT_EQ(read.Find("boundary")->value, "xy");
    EXPECT_EQ(read.Find("charset"), nullptr);
    for (const char* text : {"text", "/plain", "text/", "", "; a=b"}) EXPECT_EQ(CMimeParameters(text).MediaType(), "") << text;
}

TEST(MimeParameters, ExtendedValueWrittenBack) {
    // What the IMAP4 server hands on: the charset kept, every byte outside the plain
    // attribute characters as %xx, so that it reads back to the same bytes.
    CMimeParameters read("a/b; name*=utf-8'en'%E2%82%AC%20a%2A%27%25b.txt");
    ASSERT_EQ(read.List().size(), 1u);
    std::string written = EncodeExtendedValue(read.List()[0]);
    EXPECT_EQ(written, "utf-8'en'%E2%82%AC%20a%2A%27%25b.txt");
    EXPECT_EQ(CMimeParameters("a/b; name*=" + written).Find("name")->value, read.List()[0].value);
}
