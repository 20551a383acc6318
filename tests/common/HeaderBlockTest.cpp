// The header block bound: where a block ends as its bytes come in pieces, the refusal of
// mail files whose block is over the limit, and the line block that keeps header lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "MailTestSupport.h"
#include "common/HeaderBlock.h"
#include "common/HeaderLines.h"
#include "common/Message.h"
#include "kvl/CFile.h"

namespace {

// One row of the table: the meter must report the same ended flag and size for its input however
// the input is split into pieces.
struct MeterCase {
    const char* name;
    std::string input;
    bool ended;        // by a line of its own, before the data ends
    std::size_t size;  // bytes of the block, the ending line with them (all of it when not ended)
    bool below = false;  // measured below lines written on top of it
};

const MeterCase kMeterCases[] = {
    {"empty line ends it", "Subject: a\r\n\r\nbody", true, 14},
    {"no header at all", "\r\nbody", true, 2},
    {"LF line ends", "A: 1\n\nbody", true, 6},
    {"a blank continuation line is no end", "A: 1\r\n \r\n\r\nb", true, 11},
    {"a first line of blanks continues nothing", " \r\nA: 1\r\n\r\n", true, 3},
    {"below lines on top a first line of blanks continues them", " \r\nA: 1\r\n\r\n", true, 11, true},
    {"below lines on top a first line of text is no field", "\t\r\n x\r\n\r\nbody", true, 9, true},
    {"white space other than blanks ends it", "A: 1\r\n\t\r\n\v\f \r\nbody", true, 14},
    {"a line that starts with a CR and holds text", "A: 1\r\n\rX: y\r\n\r\nb", true, 15},
    {"the data ends in the block", "A: 1\r\nB: 2", false, 10},
    {"the data ends in a blank line", "A: 1\r\n\r", false, 7},
    {"a body line of blanks after the end", "A: 1\r\n\r\n \r\n\r\n", true, 8},
};

// Feeds the input in the given pieces.
CHeaderBlockMeter Measure(const std::string& input, const std::vector<std::size_t>& pieces, std::size_t limit,
                          bool below) {
    CHeaderBlockMeter meter(limit, below);
    std::size_t at = 0;
    // Pieces may be zero bytes long and must add up to the input size, as every split the test
    // builds does.
    for (std::size_t piece : pieces) {
        meter.Put(input.data() + at, piece);
        at += piece;
    }
    // Finish closes a block the data never ended, so GetSize then counts every byte put, as the
    // unended rows expect.
    if (!meter.IsEnded()) meter.Finish();
    return meter;
}

}  // namespace

TEST(HeaderBlockMeter, FindsTheEndInAnyPiecesAsTheMailReaderDoes) {
    // A fixed seed gives the same random splits on every run.
    std::mt19937 random(7);
    for (const auto& c : kMeterCases) {
        // Each row is tried as one piece and as one-byte pieces, so an ending CR LF is also seen
        // split across two Puts.
        std::vector<std::vector<std::size_t>> splits = {{c.input.size()}, std::vector<std::size_t>(c.input.size(), 1)};
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> pieces;
            for (std::size_t left = c.input.size(); left > 0;) {
                // A draw of 0 adds a zero-byte piece; the loop still ends once nonzero draws use
                // up what is left.
                std::size_t n = std::min<std::size_t>(left, random() % 5);
                pieces.push_back(n);
                left -= n;
            }
            splits.push_back(pieces);
        }
        for (const auto& pieces : splits) {
            // Ended is checked without Finish, so it is true only where the ending line itself was
            // seen.
            CHeaderBlockMeter whole(1 << 20, c.below);
            whole.Put(c.input.data(), c.input.size());
            EXPECT_EQ(whole.IsEnded(), c.ended) << c.name;
            CHeaderBlockMeter meter = Measure(c.input, pieces, 1 << 20, c.below);
            EXPECT_EQ(meter.GetSize(), c.size) << c.name << " in " << pieces.size() << " pieces";
        }
        // The mail reader takes the rest for the body, with a field on top where it is below one.
        if (c.ended && (c.below || c.input.find(':') < c.size)) {
            // This line plays the lines on top, so the reader takes a blank first line as
            // continuing a field, as the meter does with below set.
            std::string top = c.below ? "Received: from a by b; Mon, 1 Jan 2024 00:00:00 +0000\r\n" : "";
            std::string text = top + c.input;
            CMail mail;
            ASSERT_TRUE(mail.ReadFromMemory(text.data(), text.size(), false)) << c.name;
            std::string body(reinterpret_cast<const char*>(mail.m_body.GetData()), ByteCount(mail.m_body));
            // The body must start exactly where the meter put the end, so reader and meter agree
            // on the same byte.
            EXPECT_EQ(body, c.input.substr(c.size)) << c.name;
        }
    }
}

TEST(HeaderBlockMeter, IsOverOnlyPastTheLimitAndAsSoonAsThatCame) {
    // "A: 1\r\n\r\n" is 8 bytes: it fits a limit of 8, the body after it counts for nothing, and
    // the same bytes are over a limit of 7.
    CHeaderBlockMeter fits(8);
    fits.Put("A: 1\r\n\r\nmore body than the limit", 31);
    EXPECT_TRUE(fits.IsEnded());
    EXPECT_FALSE(fits.IsOver());

    CHeaderBlockMeter over(7);
    over.Put("A: 1\r\n\r\n", 8);
    EXPECT_TRUE(over.IsOver());

    // Known before the line that ends it comes.
    CHeaderBlockMeter early(10);
    // Ten bytes with no end yet equal the limit and are not over; the eleventh makes the block
    // over at once, while it is still open.
    early.Put("A: 1234567", 10);
    EXPECT_FALSE(early.IsOver());
    early.Put("8", 1);
    EXPECT_TRUE(early.IsOver());
    EXPECT_FALSE(early.IsEnded());
}

TEST(HeaderLines, KeepTheirOrderThroughChangesAtBothEnds) {
    CHeaderLines lines;
    lines.AddTail("B: 2");
    lines.AddTail(KVL::CString("C: 3"));
    lines.AddHead("A: 1");
    lines.AddTail({"X", ":", " ", "x"});
    lines.AddTail("B: 2");
    EXPECT_EQ(lines.GetCount(), 5);
    // Remove takes out every line equal to the text and returns how many went.
    EXPECT_EQ(lines.Remove(std::string_view("B: 2")), 2);
    std::vector<std::string> seen;
    for (CHeaderLines::CIterator it(lines); it.HasNext(); it.Advance()) seen.emplace_back(it.Current());
    EXPECT_EQ(seen, (std::vector<std::string>{"A: 1", "C: 3", "X: x"}));
    // Index 1 is now "C: 3", leaving "A: 1" and "X: x".
    lines.RemoveAt(1);
    // The copy keeps its two lines after RemoveAll on the original.
    CHeaderLines copy(lines);
    lines.RemoveAll();
    EXPECT_TRUE(lines.IsEmpty());
    ASSERT_EQ(copy.GetCount(), 2);
    EXPECT_STREQ(copy.GetHead(), "A: 1");
    EXPECT_STREQ(copy.GetAt(1), "X: x");
    EXPECT_TRUE(copy.Contains("X: x"));
    // Contains matches whole lines only.
    EXPECT_FALSE(copy.Contains("X: "));
    EXPECT_THROW(copy.GetLine(2), KVL::CIndexOutOfBoundsException);
}

TEST(HeaderLines, FoldedFieldsAreReadWhateverTheirLineEnds) {
    struct Case {
        const char* input;
        const char* line;  // the X-A line as kept
    } cases[] = {
        {"X-A: a\r\n b\r\n\tc\r\n\r\n", "X-A: a\r\n b\r\n\tc"},
        {"X-A: a\n b\n\n", "X-A: a\r\n b"},
        {"X-A: a\r\r\n b\r\n\r\n", "X-A: a\r\n b"},
        {"X-A:  a\r\n b", "X-A:  a\r\n b"},
        {"X-A:\r\n a\r\n\r\n", "X-A:\r\n a"},
    };
    // Whether the input ends lines with CR LF, LF alone or an extra CR before CR LF, the kept line
    // has CR LF between its folds and none at its end; blanks after the colon stay, and a block
    // cut off by the end of the data still gives its field.
    for (const auto& c : cases) {
        CMail mail;
        ASSERT_TRUE(ReadText(mail, c.input)) << c.input;
        EXPECT_STREQ(mail.FindHeader("X-A"), c.line) << c.input;
    }
}

class HeaderBlockFile : public MailTest {
protected:
    // A mail file whose header block (through its empty line) is exactly size bytes: one
    // field, or fields of about fieldSize bytes; fields gets the fields after the envelope.
    std::string MakeMail(std::size_t size, std::size_t fieldSize, std::string* pFields = nullptr) {
        // The two envelope lines are 34 and 32 bytes, 66 in all, and count toward the size.
        std::string head = "X-Envelope-From: <a@example.org>\r\nX-Envelope-To: <b@example.org>\r\n";
        std::string fields;
        // The 2 is the empty line ending the block; size must be at least 68.
        std::size_t left = size - head.size() - 2;
        while (left > 0) {
            std::size_t n = std::min(left, fieldSize);
            // Each field is exactly n bytes ("X-F: " 5, n - 7 letters, CR LF 2), the smallest,
            // "X-F: a\r\n", being 8. A remainder of 1 to 7 could make no field, so this one
            // shrinks to leave 8: with 1005 left and fields of 1000 it takes 997, then a last
            // field of 8.
            if (left - n > 0 && left - n < 8) n = left - 8;  // the last field needs room for its name
            std::string field = "X-F: " + std::string(n - 7, 'a') + "\r\n";
            fields += field;
            left -= n;
        }
        if (pFields != nullptr) *pFields = fields;
        return head + fields + "\r\n" + "body\r\n";
    }
};

TEST_F(HeaderBlockFile, ABlockOverTheLimitIsRefusedUnreadByEveryReaderOfAFile) {
    const std::size_t limit = CMessage::kMaxHeaderBlockRead;
    // A field size of the limit makes the block one long field; 1000 makes many.
    for (std::size_t fieldSize : {limit, std::size_t{1000}}) {
        std::string fields;
        std::string fits = MakeMail(limit, fieldSize, &fields);
        Write("fits.eml", fits);
        Write("over.eml", MakeMail(limit + 1, fieldSize));
        // Readers 0 and 1 are Load with its flag true and false, reader 2 is LoadKeepingBody; each
        // must refuse the same file.
        for (int reader = 0; reader < 3; ++reader) {
            SCOPED_TRACE(::testing::Message() << "field size " << fieldSize << ", reader " << reader);
            auto load = [&](CMail& mail, const std::string& name) {
                std::string path = PathOf(name);
                return reader == 0 ? mail.Load(path.c_str(), true)
                                   : reader == 1 ? mail.Load(path.c_str(), false) : mail.LoadKeepingBody(path.c_str());
            };
            CMail whole;
            ASSERT_TRUE(load(whole, "fits.eml"));
            EXPECT_FALSE(whole.IsHeaderTooLarge());
            // Only what was read: no Date of today, no From and To made from the envelope.
            whole.m_strDate.Empty();
            whole.m_strFromAddress.Empty();
            whole.m_strTo.Empty();
            EXPECT_TRUE(Headers(whole, CMessage::modeNoEnvelope) == fields + "\r\n");

            CMail refused;
            // Reset so that EFBIG can only come from this load.
            errno = 0;
            EXPECT_FALSE(load(refused, "over.eml"));
            EXPECT_EQ(errno, EFBIG);
            EXPECT_TRUE(refused.IsHeaderTooLarge());
            EXPECT_TRUE(refused.m_lstHeaders.IsEmpty());
            EXPECT_TRUE(refused.m_lstRecipients.IsEmpty());
        }
    }
    // Two field sizes times three readers give six refusals.
    EXPECT_EQ(m_log->Count("over.eml\" not read: its header block is larger than", 3), 6);
}

TEST_F(HeaderBlockFile, ALargeBodyAfterASmallBlockIsNoHeader) {
    std::string mail = "X-Envelope-From: <a@example.org>\r\nSubject: s\r\n\r\n";
    std::string body;
    while (body.size() <= CMessage::kMaxHeaderBlockRead) body += "0123456789 no empty line in this body\r\n";
    Write("m.eml", mail + body);
    CMail whole, kept;
    ASSERT_TRUE(whole.Load(PathOf("m.eml").c_str(), false));
    // The whole body is kept: the limit applies only to the small block before it.
    EXPECT_EQ(ByteCount(whole.m_body), body.size());
    ASSERT_TRUE(kept.LoadKeepingBody(PathOf("m.eml").c_str()));
    EXPECT_STREQ(kept.m_strSubject, "s");
}

TEST(HeaderBlockGuard, HandsOnTheMailUntilItsBlockIsPastTheLimit) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t limit;
        bool over;
    } cases[] = {
        {"within, and a body of any size after it", "A: 1\r\n\r\n" + std::string(100, 'b'), 8, false},
        {"one byte past", "A: 12\r\n\r\nb", 8, true},
        {"past before its end comes", "A: " + std::string(100, 'a'), 8, true},
        {"no block at all", "\r\nbody", 1, true},
        {"empty block", "\r\nbody", 2, false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
            std::string out;
            CStringSink sink(out);
            CHeaderBlockGuard guard(sink, c.limit);
            // The last piece is cut short where the input does not divide evenly.
            for (std::size_t at = 0; at < c.input.size(); at += piece)
                guard.Put(c.input.data() + at, std::min(piece, c.input.size() - at));
            // "A: 12\r\n\r\n" is 9 bytes, one past 8; "\r\n" alone is a block of 2, over a limit
            // of 1 and within one of 2.
            EXPECT_EQ(guard.IsOver(), c.over) << c.name << " in pieces of " << piece;
            if (c.over) {
                // Nothing past the limit went on.
                EXPECT_LE(out.size(), c.limit) << c.name << " in pieces of " << piece;
            } else {
                // Within the limit everything passes on, the body of any size too.
                EXPECT_EQ(out, c.input) << c.name << " in pieces of " << piece;
            }
        }
    }
}

TEST_F(HeaderBlockFile, AMailIsWrittenOnlyWithABlockItsReadersTake) {
    // Read at the limit, a mail gets one field more: written exactly at the limit it is
    // saved and read back; one byte more and no file is left, whichever way it is saved.
    const std::size_t limit = CMessage::kMaxHeaderBlockRead;
    // 4096 bytes below the limit leaves room for the field added.
    Write("in.eml", MakeMail(limit - 4096, 1000));
    CMail read;
    ASSERT_TRUE(read.LoadKeepingBody(PathOf("in.eml").c_str()));
    CCountingSink block;
    // Counts the block as written with the envelope, the measure the added field is sized against.
    read.WriteHeaderBlock(block, CMessage::modeEnvelope);
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(::testing::Message() << extra << " byte(s) past the limit");
        // A fresh copy per round, so one round's added field is not in the next.
        CMail mail(read);
        // "X-Added: " (9), field - 11 letters and CR LF (2) make exactly field bytes, so the block
        // becomes limit + extra.
        std::size_t field = limit - block.GetCount() + extra;  // "X-Added: " ... CR LF
        mail.AddHeaderLine(KVL::CString(("X-Added: " + std::string(field - 11, 'x')).c_str()));
        for (bool replace : {true, false}) {
            std::string path = PathOf(replace ? "saved.eml" : "new.eml");
            errno = 0;
            bool saved = replace ? mail.Save(path.c_str(), CMessage::modeEnvelope)
                                 : mail.SaveNew(path.c_str(), CMessage::modeEnvelope);
            std::string name = replace ? "saved.eml" : "new.eml";
            if (extra == 0) {
                ASSERT_TRUE(saved);
                CMail back;
                ASSERT_TRUE(back.Load(path.c_str(), false));
                // A block of exactly limit bytes ends with the last field's CR LF and the empty
                // line, so this CR LF CR LF starts 4 bytes before the limit.
                EXPECT_EQ(Read(name).find("\r\n\r\nbody\r\n"), limit - 4);
                ::unlink(path.c_str());
            } else {
                EXPECT_FALSE(saved);
                EXPECT_EQ(errno, EFBIG);
                // A refused write leaves neither the file nor a .tmp beside it.
                EXPECT_FALSE(KVL::CFile::Exists(path.c_str()));
                EXPECT_FALSE(KVL::CFile::Exists((path + ".tmp").c_str()));
            }
        }
    }
    // Only the two writes past the limit, by Save and SaveNew, are logged.
    EXPECT_EQ(m_log->Count("not written: its header block would be larger than", 3), 2);
}
