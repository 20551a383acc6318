// Replies read whole, one byte at a time and in random pieces come out the same.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "smtpclient/SMTPReplyReader.h"

namespace {

struct Case {
    const char* bytes;
    int code;
    const char* text;
};

const Case kCases[] = {
    {"220 hello\r\n", 220, "220 hello\n"},
    {"250-sink\r\n250-SIZE 100\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n", 250,
     "250-sink\n250-SIZE 100\n250-STARTTLS\n250 AUTH PLAIN\n"},
    {"250\r\n", 250, "250\n"},
    {"354 go\n", 354, "354 go\n"},
    {"\r\n451-x\n\n451 y\r\n", 451, "451-x\n451 y\n"},
};

int FeedInPieces(CSMTPReplyReader& reader, const std::string& bytes, std::mt19937& random, bool single) {
    std::size_t at = 0;
    int pieces = 0;
    while (at < bytes.size() && !reader.IsComplete()) {
        std::size_t n = single ? 1 : 1 + random() % (bytes.size() - at);
        reader.Feed(bytes.data() + at, static_cast<int>(n));
        at += n;
        ++pieces;
    }
    return pieces;
}

TEST(ReplyReader, WholeOneByteAtATimeAndRandomPieces) {
    std::mt19937 random(7);
    for (const Case& c : kCases) {
        for (int mode = 0; mode < 3; ++mode) {
            CSMTPReplyReader reader;
            if (mode == 0) EXPECT_TRUE(reader.Feed(c.bytes, static_cast<int>(std::string(c.bytes).size())));
            else FeedInPieces(reader, c.bytes, random, mode == 1);
            EXPECT_EQ(reader.GetCode(), c.code) << c.bytes << " mode " << mode;
            EXPECT_STREQ(reader.GetText(), c.text) << c.bytes << " mode " << mode;
        }
    }
}

TEST(ReplyReader, UnfinishedReplies) {
    const char* unfinished[] = {"250-more to come\r\n", "250 no line end yet", "hello there", ""};
    for (const char* bytes : unfinished) {
        CSMTPReplyReader reader;
        EXPECT_FALSE(reader.Feed(bytes, static_cast<int>(std::string(bytes).size()))) << bytes;
        EXPECT_EQ(reader.GetCode(), 0);
    }
    // A partial line carries over to the next piece.
    CSMTPReplyReader reader;
    EXPECT_FALSE(reader.Feed("250-a\r\n25", 9));
    EXPECT_TRUE(reader.Feed("0 b\r\n", 5));
    EXPECT_STREQ(reader.GetTranscript(), "<<< 250-a\n<<< 250 b\n");
}

// What is no reply ends the reply at once, in whatever pieces it comes: nothing more
// would make it one.
TEST(ReplyReader, TextThatIsNoReply) {
    const std::string malformed[] = {"hello there\r\n", "abc\r\n", "25\r\n", "2500 x\r\n", "25a ok\r\n",
                                     "250-ok\r\nhello\r\n", "\r\n250-ok\n 250 x\n",
                                     "250-" + std::string(CSMTPReplyReader::kMaxReply, 'x')};
    std::mt19937 random(11);
    for (const std::string& bytes : malformed) {
        for (int mode = 0; mode < 3; ++mode) {
            CSMTPReplyReader reader;
            if (mode == 0) EXPECT_TRUE(reader.Feed(bytes.data(), static_cast<int>(bytes.size())));
            else FeedInPieces(reader, bytes, random, mode == 1);
            EXPECT_TRUE(reader.IsComplete()) << bytes.substr(0, 40) << " mode " << mode;
            EXPECT_TRUE(reader.IsMalformed()) << bytes.substr(0, 40) << " mode " << mode;
            EXPECT_EQ(reader.GetCode(), 0);
        }
    }
    for (const Case& c : kCases) {
        CSMTPReplyReader reader;
        reader.Feed(c.bytes, static_cast<int>(std::string(c.bytes).size()));
        EXPECT_FALSE(reader.IsMalformed()) << c.bytes;
    }
}

}  // namespace
