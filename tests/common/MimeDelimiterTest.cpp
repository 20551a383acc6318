// Delimiter lines, read in pieces split anywhere, and the walk of parts over memory and
// over a body file, which must find the same parts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/BodyFile.h"
#include "common/MimeDelimiter.h"

namespace {

using EKind = CDelimiterLine::EKind;

// The line read whole, then split at every point: the same kind and length each time.
void ExpectLine(const std::string& line, EKind kind, std::size_t length) {
    for (std::size_t split = 0; split <= line.size(); ++split) {
        CDelimiterLine reader("--b");
        std::size_t taken = reader.Put(line.data(), split);
        if (!reader.IsDecided()) taken += reader.Put(line.data() + split, line.size() - split);
        reader.Finish();
        EXPECT_EQ(reader.GetKind(), kind) << "split at " << split;
        if (reader.IsDelimiter()) {
            EXPECT_EQ(reader.GetLength(), length) << "split at " << split;
            EXPECT_EQ(taken, length) << "split at " << split;
        }
    }
}

std::vector<std::string> Parts(const IMimeBytes& bytes, std::uint64_t size, const std::string& body,
                               std::string* preamble = nullptr) {
    std::vector<std::string> parts;
    SMimeRange before{IMimeBytes::npos, 0};
    WalkMultipart(bytes, 0, size, "--b", 1000, [&](const SMimeRange& r) {
        parts.push_back(body.substr(r.offset, r.length));
        return true;
    }, &before);
    if (preamble != nullptr) *preamble = before.offset == IMimeBytes::npos ? "(none)" : body.substr(0, before.length);
    return parts;
}

}  // namespace

TEST(MimeDelimiter, LineKinds) {
    struct Case {
        const char* line;
        EKind kind;
        std::size_t length;  // of a delimiter line, with its line end
    } cases[] = {
        {"--b\r\nrest", EKind::delimiter, 5},
        {"--b  \r\nrest", EKind::delimiter, 7},
        {"--b\t \t\r\n", EKind::delimiter, 8},
        {"--b\nrest", EKind::delimiter, 4},
        {"--b \nrest", EKind::delimiter, 5},
        {"--b", EKind::delimiter, 3},  // the end of the text ends the line
        {"--b  ", EKind::delimiter, 5},
        {"--b--\r\nepilogue", EKind::close, 7},
        {"--b-- \t\r\n", EKind::close, 9},
        {"--b--", EKind::close, 5},
        {"--bc\r\n", EKind::text, 0},  // another boundary that begins like this one
        {"--b x\r\n", EKind::text, 0},
        {"--b-\r\n", EKind::text, 0},
        {"--b---\r\n", EKind::text, 0},
        {"--b-- x\r\n", EKind::text, 0},
        {"--b\rx\n", EKind::text, 0},
        {"-b\r\n", EKind::text, 0},
        {"--", EKind::text, 0},
        {"", EKind::text, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ExpectLine(c.line, c.kind, c.length);
    }
    CDelimiterLine none;
    none.Put("--\r\n", 4);
    none.Finish();
    EXPECT_EQ(none.GetKind(), EKind::text);
}

// Padding after a delimiter is no part of the part; a close delimiter ends the walk; a
// delimiter line's line end may be a LF alone.
TEST(MimeDelimiter, WalkFindsThePartsInMemoryAndInAFile) {
    struct Case {
        const char* name;
        std::string body;
        std::string preamble;
        std::vector<std::string> parts;
    } cases[] = {
        {"plain", "pre\r\n--b\r\nA: 1\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n", "pre", {"A: 1\r\n\r\none", "\r\ntwo"}},
        {"padded", "pre\r\n--b  \r\nA: 1\r\n\r\none\r\n--b\t\r\n\r\ntwo\r\n--b-- \r\n", "pre",
         {"A: 1\r\n\r\none", "\r\ntwo"}},
        {"not delimiters", "--b\r\nx\r\n--bc\r\n--b x\r\n x--b\r\n--b\r\ny\r\n--b--", "",
         {"x\r\n--bc\r\n--b x\r\n x--b", "y"}},
        {"epilogue after the close", "--b\r\none\r\n--b--\r\n--b\r\nlater\r\n--b--\r\n", "", {"one"}},
        {"LF alone", "pre\n--b \none\n--b--\n", "pre", {"one"}},
        // A part no delimiter line follows runs to the end, also an empty one.
        {"unclosed", "--b\r\none\r\n--b\r\ntwo\r\n", "", {"one", "two\r\n"}},
        {"unclosed, delimiter line last", "--b\r\none\r\n--b\r\n", "", {"one", ""}},
        {"unclosed, delimiter last", "--b\r\none\r\n--b", "", {"one", ""}},
        {"none", "--bc\r\ntext\r\n", "(none)", {}},
    };
    char path[] = "/tmp/mimewalkXXXXXX";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string preamble;
        CMimeMemoryBytes memory(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size());
        EXPECT_EQ(Parts(memory, c.body.size(), c.body, &preamble), c.parts);
        EXPECT_EQ(preamble, c.preamble);

        // The same body at the end of a file, behind more than a piece of other bytes: every
        // search crosses the pieces the file is read in.
        std::string lead(CBodyFile::kPiece + 7, 'z');
        std::string text = lead + c.body;
        std::strcpy(path, "/tmp/mimewalkXXXXXX");
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        CBodyFile file(fd, lead.size(), c.body.size());
        close(fd);
        unlink(path);
        EXPECT_EQ(Parts(CMimeFileBytes(file), c.body.size(), c.body), c.parts);
    }
}
