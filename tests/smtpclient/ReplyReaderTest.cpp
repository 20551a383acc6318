// Replies read whole, one byte at a time and in random pieces come out the same; what is
// no reply ends the reply at once in every way.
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
    {"250-\r\n250 x\r\n", 250, "250-\n250 x\n"},
    {"354 go\n", 354, "354 go\n"},
    {"451-x\r451 y\r", 451, "451-x\n451 y\n"},
};

enum class Feeding { whole, byteByByte, randomPieces };
const Feeding kFeedings[] = {Feeding::whole, Feeding::byteByByte, Feeding::randomPieces};

// Feeds bytes as feeding says until the reader has a result or the bytes run out.
void FeedAll(CSMTPReplyReader& reader, const std::string& bytes, Feeding feeding, std::mt19937& random) {
    std::size_t at = 0;
    while (at < bytes.size() && !reader.IsComplete()) {
        std::size_t left = bytes.size() - at;
        std::size_t n = feeding == Feeding::whole ? left : feeding == Feeding::byteByByte ? 1 : 1 + random() % left;
        reader.Feed(bytes.data() + at, static_cast<int>(n));
        at += n;
    }
}

TEST(ReplyReader, WholeOneByteAtATimeAndRandomPieces) {
    std::mt19937 random(7);
    for (const Case& c : kCases) {
        for (Feeding feeding : kFeedings) {
            CSMTPReplyReader reader;
            FeedAll(reader, c.bytes, feeding, random);
            EXPECT_FALSE(reader.IsMalformed()) << c.bytes << " feeding " << static_cast<int>(feeding);
            EXPECT_EQ(reader.GetCode(), c.code) << c.bytes << " feeding " << static_cast<int>(feeding);
            EXPECT_STREQ(reader.GetText(), c.text) << c.bytes << " feeding " << static_cast<int>(feeding);
        }
    }
}

TEST(ReplyReader, UnfinishedReplies) {
    const char* unfinished[] = {"250-more to come\r\n", "250 no line end yet", "25", "250-a\r\n25", ""};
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

// A CR LF split between two receives: the LF that comes with the next reply ends no line.
TEST(ReplyReader, LineEndSplitBetweenReplies) {
    CSMTPReplyReader reader;
    EXPECT_TRUE(reader.Feed("250 ok\r", 7));
    EXPECT_EQ(reader.GetCode(), 250);
    reader.Next();
    EXPECT_TRUE(reader.Feed("\n354 go\r\n", 9));
    EXPECT_FALSE(reader.IsMalformed());
    EXPECT_EQ(reader.GetCode(), 354);
    // On a new connection nothing is pending.
    reader.Reset();
    EXPECT_TRUE(reader.Feed("\n220 x\r\n", 8));
    EXPECT_TRUE(reader.IsMalformed());
}

// What is no reply ends the reply at once, in whatever pieces it comes: nothing more
// would make it one.
TEST(ReplyReader, TextThatIsNoReply) {
    const std::string malformed[] = {
        "hello there\r\n", "hello there", "abc\r\n", "25\r\n", "2500 x\r\n", "25a ok\r\n", "000 x\r\n", "650 x\r\n",
        // An empty line, wherever it comes.
        "\r\n", "\n", "\r\n250 ok\r\n", "250-ok\r\n\r\n", "250-ok\n\n250 x\n", "250-ok\r\n\r\n250 ok\r\n",
        // A line that is no reply line within a reply.
        "250-ok\r\nhello\r\n", "250-ok\n 250 x\n",
        // The lines of one reply carry different codes (the first one's is no answer).
        "250-ok\r\n550 no\r\n", "250-ok\r\n251-ok\r\n250 ok\r\n", "451-a\r\n452 b\r\n",
        "250-" + std::string(CSMTPReplyReader::kMaxReply, 'x')};
    std::mt19937 random(11);
    for (const std::string& bytes : malformed) {
        for (Feeding feeding : kFeedings) {
            CSMTPReplyReader reader;
            FeedAll(reader, bytes, feeding, random);
            EXPECT_TRUE(reader.IsComplete()) << bytes.substr(0, 40) << " feeding " << static_cast<int>(feeding);
            EXPECT_TRUE(reader.IsMalformed()) << bytes.substr(0, 40) << " feeding " << static_cast<int>(feeding);
            EXPECT_EQ(reader.GetCode(), 0);
        }
    }
}

// More than the reply in the same piece: the server is out of step (a reply of its own
// that comes later is read as the next reply).
TEST(ReplyReader, MoreThanTheReply) {
    const std::string beyond[] = {"250 ok\r\n250 more\r\n", "250 ok\r\n\r\n", "250 ok\n\n", "220 go\r\nx"};
    for (const std::string& bytes : beyond) {
        CSMTPReplyReader reader;
        EXPECT_TRUE(reader.Feed(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_TRUE(reader.IsMalformed()) << bytes;
    }
}

// A reply that turns bad is judged at the byte that makes it so: the transcript shows what
// came of the bad line.
TEST(ReplyReader, BadLineIsShownInTheTranscript) {
    CSMTPReplyReader reader;
    EXPECT_TRUE(reader.Feed("250-ok\r\n55", 10));
    EXPECT_TRUE(reader.IsMalformed());
    EXPECT_STREQ(reader.GetTranscript(), "<<< 250-ok\n<<< 5\n");
    reader.Reset();
    EXPECT_TRUE(reader.Feed("250-ok\r\n\r\n", 10));
    EXPECT_STREQ(reader.GetTranscript(), "<<< 250-ok\n<<< \n");
}

}  // namespace
