// The MIME structure found in one pass over pieces of any size equals a parse of the whole
// mail at once, for mails whose boundaries, line ends and headers fall on piece edges.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include <string>
#include <string_view>

#include "common/MessagePart.h"
#include "common/MimeHeaderEnd.h"
#include "corvelle/IMAP4MimeScanner.h"

namespace {

// A parse of the whole mail in memory, entity by entity, as FETCH did before it read mails
// in pieces: the reference the scanner must agree with.
std::size_t ReferenceBodyStart(std::string_view data, std::size_t start, std::size_t end, unsigned depth) {
    if (depth > 0) {
        // A part's header ends at its empty line or before a line that is no field.
        CMimeHeaderEnd headerEnd;
        headerEnd.Put(data.data() + start, end - start);
        headerEnd.Finish();
        return start + static_cast<std::size_t>(headerEnd.GetBodyStart());
    }
    if (end - start >= 2 && data.compare(start, 2, "\r\n") == 0) return start + 2;
    if (end - start >= 1 && data[start] == '\n') return start + 1;
    for (std::size_t i = start; i < end; ++i) {
        if (data[i] != '\n') continue;
        if (i + 1 < end && data[i + 1] == '\n') return i + 2;
        if (i + 2 < end && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
    }
    return end;
}

std::size_t ReferenceLines(std::string_view body) {
    std::size_t n = 0;
    for (char c : body) n += c == '\n';
    return n + (!body.empty() && body.back() != '\n');
}

void Reference(std::string_view data, std::size_t start, std::size_t end, CMimeEntity& entity, unsigned depth,
               bool digest, bool message) {
    entity.start = start;
    entity.end = end;
    entity.bodyStart = ReferenceBodyStart(data, start, end, depth);
    ApplyMimeHeader(entity, data.substr(start, entity.bodyStart - start), digest, message);
    entity.lines = ReferenceLines(data.substr(entity.bodyStart, end - entity.bodyStart));
    if (depth >= kMaxMimeDepth) return;
    if (entity.IsMultipart()) {
        std::string boundary;
        for (const auto& p : entity.params)
            if (p.name == "boundary") boundary = p.value;
        if (boundary.empty()) return;
        std::string delimiter = "--" + boundary;
        std::size_t partStart = std::string::npos;
        for (std::size_t pos = entity.bodyStart; pos < end;) {
            std::size_t lineEnd = data.find('\n', pos);
            if (lineEnd == std::string_view::npos || lineEnd >= end) lineEnd = end;
            std::string_view line = data.substr(pos, lineEnd - pos);
            if (line.substr(0, delimiter.size()) == delimiter) {
                std::string_view rest = line.substr(delimiter.size());
                bool closing = rest.substr(0, 2) == "--";
                if (closing) rest.remove_prefix(2);
                while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
                    rest.remove_suffix(1);
                if (rest.empty()) {
                    if (partStart != std::string::npos) {
                        std::size_t partEnd = pos;
                        if (partEnd > partStart && data[partEnd - 1] == '\n') --partEnd;
                        if (partEnd > partStart && data[partEnd - 1] == '\r') --partEnd;
                        if (entity.parts.size() >= kMaxMimeParts) return;
                        entity.parts.emplace_back();
                        Reference(data, partStart, partEnd, entity.parts.back(), depth + 1, entity.subtype == "DIGEST",
                                  false);
                    }
                    if (closing) return;
                    partStart = lineEnd < end ? lineEnd + 1 : end;
                }
            }
            pos = lineEnd + 1;
        }
        if (partStart != std::string::npos && entity.parts.size() < kMaxMimeParts) {
            entity.parts.emplace_back();
            Reference(data, partStart, end, entity.parts.back(), depth + 1, entity.subtype == "DIGEST", false);
        }
    } else if (entity.IsMessage()) {
        entity.message = std::make_unique<CMimeEntity>();
        Reference(data, entity.bodyStart, end, *entity.message, depth + 1, false, true);
    }
}

std::string Describe(const CMimeEntity& e) {
    std::string out = e.type + "/" + e.subtype + " " + std::to_string(e.start) + " " + std::to_string(e.bodyStart) +
                      " " + std::to_string(e.end) + " lines " + std::to_string(e.lines);
    for (const auto& field : e.fields) out += " [" + field.first + ": " + field.second + "]";
    for (const CMimeEntity& part : e.parts) out += " (" + Describe(part) + ")";
    if (e.message) out += " {" + Describe(*e.message) + "}";
    return out;
}

std::string Scan(std::string_view mail, std::size_t piece) {
    CMimeEntity root;
    CMimeScanner scanner(root);
    for (std::size_t i = 0; i < mail.size(); i += piece) scanner.Put(mail.data() + i, std::min(piece, mail.size() - i));
    scanner.Finish();
    return Describe(root);
}

const char* const kMails[] = {
    // Parts, a message/rfc822 part, a nested multipart and an epilogue.
    "Subject: a\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
    "Content-Type: text/plain\r\n\r\nhello\r\n--b1\r\nContent-Type: message/rfc822\r\n\r\n"
    "From: x@y\r\nSubject: inner\r\n\r\ninner\r\n--b1\r\nContent-Type: multipart/alternative; boundary=b2\r\n\r\n"
    "--b2\r\n\r\none\r\n--b2\r\nContent-Type: text/html\r\n\r\n<p>\r\n--b2--\r\n--b1--\r\nepilogue\r\n",
    // An outer delimiter inside a nested part ends it; no closing delimiters; text at the end.
    "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n"
    "--i\r\n\r\nx\r\n--o\r\n\r\nlast\r\nno end",
    // LF line ends, blanks after a delimiter, a delimiter at the very end without its line end.
    "Content-Type: multipart/mixed; boundary=z\n\n--z \t\nA: b\n\nbody\n--zz\n--z\n\nmore\n--z",
    // A part whose header runs into the next delimiter; an empty part; a header-only mail part.
    "Content-Type: multipart/mixed; boundary=q\r\n\r\n--q\r\nA: b\r\n\r\n--q\r\n--q\r\n\r\n\r\n--q--",
    // A digest: parts are messages by default.
    "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nFrom: a@b\r\nSubject: one\r\n\r\nx\r\n"
    "--d\r\nContent-Type: text/plain\r\n\r\ny\r\n--d--\r\n",
    // A message/rfc822 part without a body, a mail without an empty line, an empty mail.
    "Content-Type: message/rfc822\r\n\r\n",
    "Subject: only a header\r\nX: y\r\n",
    "",
    "\r\n\r\nbody",
    "\nbody\n",
    // A part's header ends before a line that is no field: the body begins with it, and
    // the field-like lines after it are body; a message inside begins with it too; the
    // body of a multipart begins with its first delimiter line; a last line begun.
    "Content-Type: multipart/mixed; boundary=h\r\n\r\n--h\r\nfirst line text\r\nContent-Type: text/html\r\n"
    "\r\nbody\r\n--h\r\nContent-Type: message/rfc822\r\nno field\r\nSubject: s\r\n\r\nx\r\n"
    "--h\r\nContent-Type: multipart/mixed; boundary=in\r\n--in\r\nContent-Type: text/html\r\n\r\ninner\r\n--in--\r\n"
    "--h\nX: 1\n\rodd\n--h\r\nContent-Type: message/rfc822\r\n--h\r\nX: 2\r\nFrom a@b\r\n: e\r\nlast",
    // The message inside a message/rfc822 mail is read as a part; the mail's own header
    // still runs to its empty line.
    "Content-Type: message/rfc822\r\nno field\r\n\r\nSubject: in\r\n<p>\r\nContent-Type: text/html\r\n\r\nx",
    // A digest part is a message only without a Content-Type field.
    "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\nContent-Type: garbage\r\n\r\nSubject: g\r\n\r\n"
    "--d\r\nContent-Type:\r\n\r\nSubject: e\r\n\r\n--d\r\nContent-Type: \r\n\r\nx\r\n--d\r\n\r\nSubject: m\r\n\r\n--d--",
};

}  // namespace

TEST(CMimeScanner, PiecesOfEverySizeGiveTheWholeMailsStructure) {
    for (const char* text : kMails) {
        std::string_view mail(text);
        CMimeEntity reference;
        Reference(mail, 0, mail.size(), reference, 0, false, true);
        std::string want = Describe(reference);
        for (std::size_t piece = 1; piece <= mail.size() + 1; ++piece)
            ASSERT_EQ(Scan(mail, piece), want) << "piece " << piece << " of\n" << mail;
    }
}

TEST(CMimeScanner, APartsHeaderEndsBeforeALineThatIsNoField) {
    auto types = [](const CMimeEntity& e) {
        std::string out;
        for (const CMimeEntity& part : e.parts) out += part.type + "/" + part.subtype + " ";
        return out;
    };
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        std::string_view mail = kMails[std::size(kMails) - 3];
        CMimeEntity root;
        CMimeScanner scanner(root);
        for (std::size_t i = 0; i < mail.size(); i += piece) scanner.Put(mail.data() + i, std::min(piece, mail.size() - i));
        scanner.Finish();
        EXPECT_EQ(types(root), "TEXT/PLAIN MESSAGE/RFC822 MULTIPART/MIXED TEXT/PLAIN MESSAGE/RFC822 TEXT/PLAIN ");
        ASSERT_EQ(root.parts.size(), 6u);
        EXPECT_EQ(root.parts[0].bodyStart, root.parts[0].start);
        EXPECT_EQ(root.parts[0].lines, 4u);
        EXPECT_EQ(types(root.parts[2]), "TEXT/HTML ");
        ASSERT_TRUE(root.parts[1].message);
        EXPECT_EQ(root.parts[1].message->bodyStart, root.parts[1].bodyStart);
        EXPECT_TRUE(root.parts[1].message->fields.empty());
        EXPECT_EQ(root.parts[5].bodyStart, root.parts[5].start + 21);  // "X: 2", "From a@b", ": e"
        EXPECT_EQ(root.parts[5].lines, 1u);

        mail = kMails[std::size(kMails) - 1];
        CMimeEntity digest;
        CMimeScanner digestScanner(digest);
        for (std::size_t i = 0; i < mail.size(); i += piece)
            digestScanner.Put(mail.data() + i, std::min(piece, mail.size() - i));
        digestScanner.Finish();
        EXPECT_EQ(types(digest), "TEXT/PLAIN TEXT/PLAIN TEXT/PLAIN MESSAGE/RFC822 ");
    }
}

TEST(CMimeScanner, AHeaderOverTheKeptSizeEndsBeforeItsLineAllTheSame) {
    // A part's header over the bytes kept of it runs into its first delimiter line, or into a
    // line of text in which a delimiter begins on a piece edge.
    std::string head = "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                       "Content-Type: multipart/mixed; boundary=in\r\nX-Pad: " +
                       std::string(CMimeScanner::kMaxHeaderKept + 10, 'p') + "\r\n";
    std::string tail = "--in\r\nContent-Type: text/html\r\n\r\ninner\r\n--in--\r\n--o--\r\n";
    for (const std::string& line : {std::string(), std::string("a b ")}) {
        std::string mail = head + line + tail;
        CMimeEntity reference;
        Reference(mail, 0, mail.size(), reference, 0, false, true);
        for (std::size_t piece : {std::size_t{4096}, CBodyFile::kPiece, head.size() + line.size()})
            EXPECT_EQ(Scan(mail, piece), Describe(reference)) << line << piece;
    }
}

TEST(CMimeScanner, DelimitersAndLineEndsAcrossLargePieces) {
    // Parts ending one byte before, at and after 64 KiB piece edges, with CR LF split there.
    for (std::size_t shift = 0; shift < 6; ++shift) {
        std::string mail = "Content-Type: multipart/mixed; boundary=edge\r\n\r\n--edge\r\n\r\n";
        mail += std::string(CBodyFile::kPiece - mail.size() - 4 + shift, 'a');
        mail += "\r\n--edge\r\nContent-Type: text/plain\r\n\r\n";
        mail += std::string(CBodyFile::kPiece - 3, 'b');
        mail += "\r\n--edge--\r\n";
        CMimeEntity reference;
        Reference(mail, 0, mail.size(), reference, 0, false, true);
        EXPECT_EQ(Scan(mail, CBodyFile::kPiece), Describe(reference)) << shift;
        EXPECT_EQ(Scan(mail, 8192), Describe(reference)) << shift;
        EXPECT_EQ(reference.parts.size(), 2u);
    }
}

TEST(CMimeScanner, DeepNestingAndManyPartsStopAtTheirBounds) {
    std::string mail;
    for (unsigned depth = 0; depth < kMaxMimeDepth + 3; ++depth)
        mail += "Content-Type: multipart/mixed; boundary=n" + std::to_string(depth) + "\r\n\r\n--n" +
                std::to_string(depth) + "\r\n";
    mail += "\r\ndeepest\r\n";
    std::string many = "Content-Type: multipart/mixed; boundary=m\r\n\r\n";
    for (unsigned i = 0; i < kMaxMimeParts + 5; ++i) many += "--m\r\n\r\n" + std::to_string(i) + "\r\n";
    for (const std::string& text : {mail, many}) {
        CMimeEntity reference;
        Reference(text, 0, text.size(), reference, 0, false, true);
        EXPECT_EQ(Scan(text, 7), Describe(reference));
        EXPECT_EQ(Scan(text, text.size()), Describe(reference));
    }
}

TEST(CMimeScanner, TheTopHeaderAloneStopsEarly) {
    std::string mail = "From: a@b\r\nSubject: s\r\n\r\n" + std::string(100000, 'x');
    CMimeEntity root;
    CMimeScanner scanner(root, true);
    scanner.Put(mail.data(), 30);
    EXPECT_TRUE(scanner.IsDone());
    scanner.Finish();
    ASSERT_EQ(root.fields.size(), 2u);
    EXPECT_EQ(root.fields[1].second, "s");
}

TEST(CHeaderFieldSelector, PiecesOfEverySizeSelectTheSameLines) {
    const std::string header =
        "Subject: one\r\n  folded\r\nX-A:b\r\nTo : x@y\r\n\rodd: z\r\nno colon\r\n\tcont\r\nFROM:\tq\r\n"
        "\r\nBody: not a field\r\n";
    const std::vector<std::string> names = {"subject", "to", "From", "odd"};
    for (bool wanted : {true, false}) {
        std::string whole = SelectHeaderFields(header, names, wanted);
        EXPECT_EQ(whole, wanted ? "Subject: one\r\n  folded\r\nTo : x@y\r\nFROM:\tq\r\n\r\n"
                                : "X-A:b\r\n\rodd: z\r\n\r\n");
        for (std::size_t piece = 1; piece <= header.size(); ++piece) {
            std::string out;
            CStringSink sink(out);
            CHeaderFieldSelector selector(names, wanted, sink);
            for (std::size_t i = 0; i < header.size() && !selector.IsDone(); i += piece)
                selector.Put(header.data() + i, std::min(piece, header.size() - i));
            selector.Finish();
            ASSERT_EQ(out, whole) << piece;
        }
    }
    // A header without its empty line, its last line without a line end.
    EXPECT_EQ(SelectHeaderFields("To: a\r\nSubject: b", {"subject"}, true), "Subject: b\r\n");
    EXPECT_EQ(SelectHeaderFields("\r\nSubject: b\r\n", {"subject"}, true), "\r\n");
}
