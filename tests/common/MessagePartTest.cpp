// MIME entities: header fields and lines, parameters, bodies, multipart walking.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/MessagePart.h"

namespace {

// Copies the body bytes by count, so NUL bytes take part in comparisons.
std::string Body(const CMessagePart& part) {
    return std::string(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
}

// Passes the text's bytes with their length, so embedded NULs reach the parser.
bool ParseText(CMessagePart& part, const std::string& text) {
    return part.Parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Collects the raw lines kept in m_lstHeaders. As the first test shows, the Content-* fields the
// part takes into its own members are not among them.
std::vector<std::string> Headers(const CMessagePart& part) {
    std::vector<std::string> lines;
    for (int i = 0; i < part.m_lstHeaders.GetCount(); ++i) lines.emplace_back(part.m_lstHeaders.GetAt(i).GetBuffer());
    return lines;
}

}  // namespace

// Content-* fields are taken into members, other fields are kept in order as whole lines with
// their folds, and the body's lone LF becomes CR LF.
TEST(MessagePart, ParsesFieldsHeadersAndBody) {
    CMessagePart part;
    ASSERT_TRUE(ParseText(part,
                          "Content-Type: text/plain; charset=\"utf-8\"; name=\"a b.txt\"\r\n"
                          "X-One: 1\r\n"
                          "Content-Transfer-Encoding: quoted-printable\r\n"
                          "X-Folded: first\r\n"
                          "\tsecond\r\n"
                          "  third\r\n"
                          "x-one: 2\r\n"
                          "Content-Description: desc\r\n"
                          "Content-Language: de\r\n"
                          "\r\n"
                          "line 1\r\nline 2\n"));
    // The quotes around a parameter value are removed.
    EXPECT_STREQ(part.m_strCharset, "utf-8");
    EXPECT_STREQ(part.m_strName, "a b.txt");
    EXPECT_STREQ(part.m_strBoundary, "");
    EXPECT_STREQ(part.m_strContentTransferEncoding, "quoted-printable");
    EXPECT_STREQ(part.m_strContentDescription, "desc");
    EXPECT_STREQ(part.m_strContentLanguage, "de");
    // X-One and x-one are both kept: names that differ only in case are separate lines.
    EXPECT_EQ(Headers(part), (std::vector<std::string>{"X-One: 1", "X-Folded: first\r\n\tsecond\r\n  third", "x-one: 2"}));
    EXPECT_EQ(Body(part), "line 1\r\nline 2\r\n");
    // FindHeader matches the name with its letter case and returns the whole line, or an empty
    // string when nothing matches.
    EXPECT_STREQ(part.FindHeader("X-One"), "X-One: 1");
    EXPECT_STREQ(part.FindHeader("x-one"), "x-one: 2");
    EXPECT_STREQ(part.FindHeader("X-Two"), "");
}

// SetContentType keeps the raw value and fills boundary, charset and name from whole parameter
// names in any case. A boundary is taken only for a multipart type, and the first case gives no
// charset for one. Folds, blanks around "=", numbered pieces and percent-encoded values are
// accepted, and filename never fills name.
TEST(MessagePart, ContentTypeParameters) {
    struct Case {
        const char* type;
        const char* boundary;
        const char* charset;
        const char* name;
    } cases[] = {
        {"multipart/mixed; boundary=\"b1\"; charset=utf-8", "b1", "", ""},
        {"text/plain; name=\"x.txt\"; charset=us-ascii", "", "us-ascii", "x.txt"},
        {"application/octet-stream; filename=\"f.bin\"", "", "", ""},  // no "name" parameter
        // The media type decides, not the word "multipart" anywhere in the value.
        {"text/plain; name=\"multipart.txt\"", "", "", "multipart.txt"},
        {"multipart/alternative; boundary=\"a;b\"", "a;b", "", ""},
        // Parameter names match whole: a longer name ending in "boundary" is another one.
        {"multipart/mixed; x-boundary=\"evil\"; boundary=\"real\"", "real", "", ""},
        {"multipart/mixed; name=\"boundary=evil\"; boundary=real", "real", "", ""},
        {"multipart/mixed;boundary=tight", "tight", "", ""},
        {"multipart/mixed;\tboundary=tab", "tab", "", ""},
        {"text/plain; xcharset=bad; charset=good; filename=x; name=n", "", "good", "n"},
        {"multipart/mixed; boundary=\r\n \"folded\"", "folded", "", ""},
        // Blanks around "=" and RFC 2231 continuations, as every MIME reader takes them.
        {"multipart/mixed; boundary = \"=_b\"", "=_b", "", ""},
        {"multipart/mixed; boundary =P", "P", "", ""},
        {"multipart/mixed; boundary*0=\"=_a\"; boundary*1=\"b\"", "=_ab", "", ""},
        {"multipart/mixed; boundary*=us-ascii''%3D_x", "=_x", "", ""},
        {"text/plain; charset*=''utf-8; name*0*=utf-8''%E2%82%AC; name*1=.txt", "", "utf-8", "\xE2\x82\xAC.txt"},
        {"Multipart/Mixed; BOUNDARY=CaSe", "CaSe", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        CMessagePart part;
        part.SetContentType(c.type);
        // The raw value is stored unchanged, whatever is taken from it.
        EXPECT_STREQ(part.m_strContentType, c.type);
        EXPECT_STREQ(part.m_strBoundary, c.boundary) << c.type;
        EXPECT_STREQ(part.m_strCharset, c.charset) << c.type;
        EXPECT_STREQ(part.m_strName, c.name) << c.type;
    }
}

// A file name is taken only for an attachment, in any letter case. A comment before the parameters
// is skipped, numbered pieces are joined, and a backslash escapes a quote.
TEST(MessagePart, ContentDisposition) {
    struct Case {
        const char* value;
        const char* file;
    } cases[] = {
        {"attachment; filename=\"r.pdf\"", "r.pdf"},
        {"ATTACHMENT; filename=x.doc", "x.doc"},
        {"inline; filename=\"i.png\"", ""},
        {"attach", ""},
        {"attachment (c) ; filename*0=\"a \"; filename*1=b.txt", "a b.txt"},
        {"attachment; filename=\"a\\\"b\"", "a\"b"},
    };
    for (const auto& c : cases) {
        CMessagePart part;
        part.SetContentDisposition(c.value);
        EXPECT_STREQ(part.m_strFileName, c.file) << c.value;
    }
}

// Every edge case parses. A NUL at the start of a line ends the header, NUL bytes are dropped from
// the body, and lone CR or LF become CR LF.
TEST(MessagePart, HeaderBlockEdges) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::string body;
    } cases[] = {
        {"ends with the empty line", "A: 1\r\n\r\n", true, ""},
        {"no header", "\r\nbody", true, "body"},
        {"no empty line", "A: 1\r\n", true, ""},
        {"no line end", "A: 1", true, ""},
        {"empty", "", true, ""},
        {"a NUL line begins the body", std::string("A: 1\r\n\0xx\r\nbody", 15), true, "xx\r\nbody"},
        {"lone line ends in body", std::string("A: 1\r\n\r\n\rx\ny\0z", 14), true, "\r\nx\r\nyz"},
    };
    // The last case is 14 bytes: "A: 1", two line ends, "\rx\ny", a NUL and "z". Its body comes
    // out as "\r\nx\r\nyz".
    for (const auto& c : cases) {
        CMessagePart part;
        EXPECT_EQ(ParseText(part, c.text), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(Body(part), c.body) << c.name;
        }
    }
}

TEST(MessagePart, TheHeaderEndsBeforeALineThatIsNoField) {
    // The body begins with that line, with no empty line in front of it: a field-like line
    // after it is body text. "From " lines, continuations and an empty name stay header.
    struct Case {
        const char* text;
        const char* type;
        std::vector<std::string> headers;
        const char* body;
    } cases[] = {
        {"first line text\r\nContent-Type: text/html\r\n\r\nbody", "", {},
         "first line text\r\nContent-Type: text/html\r\n\r\nbody"},
        {"X-A: 1\r\nno colon here\r\nContent-Type: text/html\r\n\r\nbody", "", {"X-A: 1"},
         "no colon here\r\nContent-Type: text/html\r\n\r\nbody"},
        {"From a@b Mon\r\n\tfolded\r\n: empty name\r\nContent-Type: text/html\r\n\r\nbody", "text/html",
         {": empty name"}, "body"},
        {"Content-Type: text/html\nX-A: 1\n\rodd\r\n", "text/html", {"X-A: 1"}, "\r\nodd\r\n"},
        {"Content-Type: text/html\r\nX-A: 1", "text/html", {"X-A: 1"}, ""},
        {"Content-Type: text/html\r\nlast", "text/html", {}, "last"},
    };
    // In the third case the "From " line and its fold are dropped, ": empty name" stays a header
    // line, and the Content-Type after it is read. In the fourth, "\rodd" is no field, so it
    // starts the body with its CR made CR LF.
    for (const Case& c : cases) {
        CMessagePart part;
        ASSERT_TRUE(ParseText(part, c.text)) << c.text;
        EXPECT_STREQ(part.m_strContentType, c.type) << c.text;
        EXPECT_EQ(Headers(part), c.headers) << c.text;
        EXPECT_EQ(Body(part), c.body) << c.text;
    }
}

// A lone LF or CR becomes CR LF and a NUL is dropped: the nine bytes "a\nb\rc\0d\r\n" become
// "a\r\nb\r\ncd\r\n".
TEST(MessagePart, NormalizeLineEnds) {
    CMessagePart part;
    std::string in("a\nb\rc\0d\r\n", 9);
    AssignBytes(part.m_body, in.data(), in.size());
    ASSERT_TRUE(part.NormalizeLineEnds());
    EXPECT_EQ(Body(part), "a\r\nb\r\ncd\r\n");
    // A body that is already normal keeps its buffer, so the second call must leave the data
    // pointer as it was.
    const std::uint8_t* before = part.m_body.GetData();
    ASSERT_TRUE(part.NormalizeLineEnds());
    EXPECT_EQ(part.m_body.GetData(), before);  // already normal: untouched
}

namespace {

// A multipart body with a preamble, three parts and an epilogue. The CR LF before each delimiter
// belongs to the delimiter, so no part's body ends in one.
const char kMultipart[] =
    "preamble\r\n"
    "--XYZ\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first\r\n"
    "--XYZ\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "\r\n"
    "--XYZ\r\n"
    "\r\n"
    "third, no headers\r\n"
    "--XYZ--\r\n"
    "epilogue\r\n";

}  // namespace

// Index 0 is the preamble and 1 to 3 are the parts. The epilogue after the closing delimiter is no
// part, so index 4 fails.
TEST(MessagePart, GetPartWalksTheParts) {
    CMessagePart mail;
    mail.SetContentType("multipart/mixed; boundary=XYZ");
    AssignBytes(mail.m_body, kMultipart, sizeof(kMultipart) - 1);
    CMessagePart p0, p1, p2, p3, p4;
    ASSERT_TRUE(mail.GetPart(0, p0));  // the preamble: a part with no header
    EXPECT_EQ(Body(p0), "preamble");
    ASSERT_TRUE(mail.GetPart(1, p1));
    EXPECT_STREQ(p1.m_strContentType, "text/plain");
    EXPECT_EQ(Body(p1), "first");
    ASSERT_TRUE(mail.GetPart(2, p2));  // an empty body parses
    EXPECT_STREQ(p2.m_strContentType, "text/html");
    EXPECT_EQ(Body(p2), "");
    ASSERT_TRUE(mail.GetPart(3, p3));
    EXPECT_EQ(Body(p3), "third, no headers");
    EXPECT_FALSE(mail.GetPart(4, p4));
    // A part taken straight from the top-level body has depth 1.
    EXPECT_EQ(p1.GetDepth(), 1u);

    // ForEachPart passes each part but not the preamble, and returns how many it visited: 3 here.
    std::vector<std::string> bodies;
    EXPECT_EQ(mail.ForEachPart([&](CMessagePart& part) {
        bodies.push_back(Body(part));
        return true;
    }), 3u);
    EXPECT_EQ(bodies, (std::vector<std::string>{"first", "", "third, no headers"}));

    // A part without a multipart type has no parts at all.
    CMessagePart plain;
    EXPECT_FALSE(plain.GetPart(1, p4));
}

TEST(MessagePart, DelimiterQuirks) {
    // Delimiters count only at the start of a line; blanks after one are padding of its
    // line, and the part begins on the next line with its own header.
    CMessagePart mail;
    mail.SetContentType("multipart/mixed; boundary=b");
    // "pre x--b" is mid-line, so it belongs to the preamble, and "--b  " opens part 1. "text --b
    // inside" is body text, and "--b--" closes the body with no line end after it, so no part 2
    // follows.
    const char body[] = "pre x--b\r\n--b  \r\nA: 1\r\n\r\ntext --b inside\r\n--b--";
    AssignBytes(mail.m_body, body, sizeof(body) - 1);
    CMessagePart part;
    ASSERT_TRUE(mail.GetPart(1, part));
    EXPECT_EQ(Headers(part), (std::vector<std::string>{"A: 1"}));
    EXPECT_EQ(Body(part), "text --b inside");
    EXPECT_FALSE(mail.GetPart(2, part));
}

// FindInBuffer returns the start for an empty or null needle and a match only if it ends within
// the limit. It stops at a NUL byte in the haystack.
TEST(MessagePart, FindInBuffer) {
    const std::uint8_t hay[] = "abcabd\0abd";
    EXPECT_EQ(FindInBuffer(hay, "", 3), hay);
    EXPECT_EQ(FindInBuffer(hay, nullptr, 3), hay);
    // "abd" occupies offsets 3 to 5, so it needs a limit of 6; with 5 it does not fit.
    EXPECT_EQ(FindInBuffer(hay, "abd", 6), hay + 3);
    EXPECT_EQ(FindInBuffer(hay, "abd", 5), nullptr);  // must fit inside the limit
    EXPECT_EQ(FindInBuffer(hay, "abcabdX", 6), nullptr);
    // hay + 6 is the NUL, so the "abd" after it is never reached.
    EXPECT_EQ(FindInBuffer(hay + 6, "abd", 4), nullptr);  // stops at NUL
}

TEST(MessagePart, NestingAndPartCountAreBounded) {
    // A multipart nested far deeper than the limit: walking stops at the limit.
    std::string entity = "\r\ninner";
    // The entity is built from the inside out, wrapped once per level from kMaxMimeDepth + 9 down
    // to 0. The outermost boundary is therefore "L0X", and the nesting runs ten levels past the
    // limit.
    for (unsigned level = kMaxMimeDepth + 10; level-- > 0;) {
        std::string b = "L" + std::to_string(level) + "X";
        entity = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + entity + "\r\n--" + b +
                 "--\r\n";
    }
    CMessagePart top;
    ASSERT_TRUE(ParseText(top, entity));
    unsigned depth = 0;
    // The std::function lets the lambda pass itself to ForEachPart at each level while recording
    // the greatest depth seen.
    std::function<bool(CMessagePart&)> descend = [&](CMessagePart& part) {
        depth = std::max(depth, part.GetDepth());
        part.ForEachPart(descend);
        return true;
    };
    top.ForEachPart(descend);
    // Walking reaches depth kMaxMimeDepth and no further.
    EXPECT_EQ(depth, kMaxMimeDepth);

    std::string many;
    // Because the body starts with a delimiter, its preamble is empty, and kMaxMimeParts + 50
    // parts of "x" follow.
    for (unsigned i = 0; i < kMaxMimeParts + 50; ++i) many += "--b\r\n\r\nx\r\n";
    CMessagePart wide;
    wide.SetContentType("multipart/mixed; boundary=b");
    AssignBytes(wide.m_body, many.data(), many.size());
    // ForEachPart stops after kMaxMimeParts parts; GetPart reaches index kMaxMimeParts but not one
    // past it.
    EXPECT_EQ(wide.ForEachPart([](CMessagePart&) { return true; }), kMaxMimeParts);
    CMessagePart part;
    EXPECT_TRUE(wide.GetPart(kMaxMimeParts, part));
    EXPECT_FALSE(wide.GetPart(kMaxMimeParts + 1, part));
}

// ConvertTo8Bit decodes the quoted-printable escapes, removes the soft break "=\r\n", marks the
// part 8bit and adds a header line saying so.
TEST(MessagePart, ConvertTo8Bit) {
    CMessagePart part;
    const char body[] = "caf=C3=A9 =\r\nok\r\n";
    AssignBytes(part.m_body, body, sizeof(body) - 1);
    part.ConvertTo8Bit();
    EXPECT_STREQ(part.m_strContentTransferEncoding, "8bit");
    EXPECT_EQ(Body(part), "caf\xc3\xa9 ok\r\n");
    EXPECT_TRUE(part.FindHeader("X-MIME-Autoconverted").StartsWith("X-MIME-Autoconverted: from quoted-printable to 8bit by "));
}

TEST(MessagePart, CopyIsDeep) {
    CMessagePart a;
    ASSERT_TRUE(ParseText(a, "Content-Type: text/plain; charset=x\r\nX: y\r\n\r\nbody"));
    // Changes made to a after the copy must not reach b: its charset, header lines and body are
    // its own.
    CMessagePart b(a);
    a.AddHeaderLine("Z: 1");
    a.m_body.SetSize(0);
    EXPECT_STREQ(b.m_strCharset, "x");
    EXPECT_EQ(Headers(b), std::vector<std::string>{"X: y"});
    EXPECT_EQ(Body(b), "body");
}

// RemoveHeader removes the first line with the name, matched with case, and every other line
// identical to it. Both "X-Tag: one" lines go, while "X-Tag: two" and "x-tag: one" stay.
TEST(MessagePart, RemoveHeaderTakesTheFirstLineOfThatNameAndItsTwins) {
    CMessagePart part;
    ASSERT_TRUE(ParseText(part, "X-Tag: one\r\nX-Other: 1\r\nX-Tag: two\r\nX-Tag: one\r\nx-tag: one\r\n\r\nbody"));
    part.RemoveHeader("X-Tag");
    EXPECT_EQ(Headers(part), (std::vector<std::string>{"X-Other: 1", "X-Tag: two", "x-tag: one"}));
    part.RemoveHeader("X-Missing");
    // The missing name changes nothing, and "x-other" does not match "X-Other", so three lines
    // remain.
    part.RemoveHeader("x-other");  // the name is matched with its letter case
    EXPECT_EQ(Headers(part).size(), 3u);
}
