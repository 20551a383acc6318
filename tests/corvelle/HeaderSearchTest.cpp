// SEARCH's header tests read a field in pieces: whatever the pieces, they answer as the
// whole value would (written, decoded, as addresses), and a field of any length is read
// through without holding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/Encoding.h"
#include "corvelle/IMAP4HeaderSearch.h"
#include "corvelle/IMAP4Text.h"

namespace {

using namespace std::string_literals;

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// The whole value at once: the answer the pieces must give.
bool Reference(std::string_view stored, std::string_view text, unsigned forms) {
    std::string value = UnfoldHeaderValue(stored);
    value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
    if ((forms & CHeaderValueSearch::kWritten) && ContainsNoCase(value, text)) return true;
    if (forms & CHeaderValueSearch::kAddresses)
        for (const CEnvelopeAddress& a : ParseAddressList(value))
            if (ContainsNoCase(a.mailbox + "@" + a.host, text)) return true;
    if (forms & CHeaderValueSearch::kDecoded) {
        KVL::CString decoded = DecodeHeaderText(value.c_str());
        if (ContainsNoCase(std::string_view(decoded.GetBuffer(), decoded.GetLength()), text)) return true;
    }
    return false;
}

template <class Sink>
void PutInPieces(Sink& sink, std::string_view data, std::mt19937& rng, std::size_t largest) {
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng() % largest);
        sink.Put(data.data() + pos, n);
        pos += n;
    }
}

bool Search(std::string_view stored, std::string_view text, unsigned forms, std::mt19937& rng, std::size_t largest) {
    CHeaderValueSearch search(text, forms);
    PutInPieces(search, stored, rng, largest);
    return search.Finish();
}

constexpr unsigned kAll = CHeaderValueSearch::kWritten | CHeaderValueSearch::kDecoded | CHeaderValueSearch::kAddresses;

TEST(IMAP4HeaderSearch, ValuesAnswerAsWrittenDecodedOrAsAddresses) {
    struct Case {
        std::string stored;
        const char* text;
        unsigned forms;
        bool expect;
    } cases[] = {
        {" Hello World\r\n", "o w", CHeaderValueSearch::kWritten, true},
        {" Hello\r\n World\r\n", "hello world", CHeaderValueSearch::kWritten, true},  // unfolded
        {" Hello\r\n World\r\n", "hello  world", CHeaderValueSearch::kWritten, false},
        {"\r\n   lead\r\n", " lead", CHeaderValueSearch::kWritten, false},  // leading blanks go
        {" =?utf-8?Q?caf=C3=A9?= au lait\r\n", "caf\xc3\xa9 au", CHeaderValueSearch::kDecoded, true},
        {" =?utf-8?Q?caf=C3=A9?= au lait\r\n", "caf\xc3\xa9 au", CHeaderValueSearch::kWritten, false},
        {" =?UTF-8?B?aGVsbG8gd29ybGQ=?=\r\n", "LO WO", CHeaderValueSearch::kDecoded, true},
        {" =?utf-8?Q?spaces inside?=\r\n", "s i", CHeaderValueSearch::kDecoded, true},
        {" =?utf-8?B?YQBi?= tail\r\n", "b", CHeaderValueSearch::kDecoded, false},  // the NUL ends it
        {" x\0 =?utf-8?Q?hidden?=\r\n"s, "hidden", CHeaderValueSearch::kDecoded, false},
        {" Joe <joe (work) @ example.org>\r\n", "joe@example.org", kAll, true},
        {" Joe <joe (work) @ example.org>\r\n", "joe@example.org", CHeaderValueSearch::kWritten, false},
        {" \"john smith\"@dom.org\r\n", "john smith@dom.org", kAll, true},
        {" Team: x@a.org, y@b.org;\r\n", "team@", kAll, true},
        {" <@route.org:user@host.org>\r\n", "user@host.org", kAll, true},
        {" <@route.org:user@host.org>\r\n", "route.org:user", kAll, true},  // as written
        {" plain\r\n", "plain@", kAll, true},  // an address without a host
        {" anything\r\n", "", CHeaderValueSearch::kDecoded, true},
    };
    std::mt19937 rng(1);
    for (const Case& c : cases) {
        for (std::size_t largest : {1, 3, 1000}) {
            EXPECT_EQ(Search(c.stored, c.text, c.forms, rng, largest), c.expect) << c.stored << " / " << c.text;
            EXPECT_EQ(Reference(c.stored, c.text, c.forms), c.expect) << c.stored << " / " << c.text;
        }
    }
}

TEST(IMAP4HeaderSearch, PiecesAnswerAsTheWholeValue) {
    // Values made of the bytes that matter to the grammars, fed in random pieces.
    const std::string alphabet = std::string("=?QBqbxa _@<>(),:;\"\\\r\n\t", 24) + std::string(1, '\0');
    const std::string words[] = {"=?u?Q?a_b?=", "=?u?B?eA==?=", "=?", "?=", "a@b", "<", ">"};
    std::mt19937 rng(7);
    for (int round = 0; round < 30000; ++round) {
        std::string stored;
        for (int n = rng() % 12; n > 0; --n) {
            if (rng() % 3 == 0) stored += words[rng() % std::size(words)];
            else stored += alphabet[rng() % alphabet.size()];
        }
        std::string text;
        for (int n = rng() % 4; n > 0; --n) text += "xXaAb_ @?="[rng() % 10];
        for (unsigned forms : {1u, 2u, 4u}) {
            ASSERT_EQ(Search(stored, text, forms, rng, 1 + rng() % 6), Reference(stored, text, forms))
                << "value [" << stored << "] text [" << text << "] forms " << forms;
        }
        // The decoded text itself, byte for byte.
        std::string value = UnfoldHeaderValue(stored);
        std::string decoded;
        CStringSink sink(decoded);
        CHeaderTextDecoder decoder(sink);
        PutInPieces(decoder, std::string_view(value.c_str()), rng, 5);
        decoder.Finish();
        KVL::CString whole = DecodeHeaderText(value.c_str());
        ASSERT_EQ(decoded, std::string(whole.GetBuffer(), whole.GetLength())) << value;
    }
}

TEST(IMAP4HeaderSearch, LongValuesAreReadThrough) {
    std::mt19937 rng(3);
    // One 8 MB value: a match at its very end, across every piece edge on the way.
    std::string value = " " + std::string(8 << 20, 'x') + "NeedLE\r\n";
    EXPECT_TRUE(Search(value, "needle", kAll, rng, 65536));
    // Words that never end, each started again inside the last: text, found as written.
    std::string open = " ";
    while (open.size() < (4u << 20)) open += "=?a?Q?x";
    open += "?= tail\r\n";
    EXPECT_TRUE(Search(open, "x=?a", CHeaderValueSearch::kDecoded, rng, 65536));
    EXPECT_TRUE(Search(open, "tail", CHeaderValueSearch::kDecoded, rng, 65536));
    // Marks that start no word, one after another.
    std::string marks = " ";
    while (marks.size() < (4u << 20)) marks += "=x=?";
    EXPECT_TRUE(Search(marks + "end\r\n", "=?end", CHeaderValueSearch::kDecoded, rng, 65536));
    // The longest text a client can send, over a field folded every few bytes and over a
    // field of the same letter: read through in one pass, not once per piece or letter.
    std::string folded = " ";
    while (folded.size() < (4u << 20)) folded += "ab\r\n ";
    std::string text;
    while (text.size() < 65000) text += "ab ";
    EXPECT_FALSE(Search(folded + "\r\n", text + "zz", kAll, rng, 65536));
    EXPECT_TRUE(Search(folded + "\r\n", text, CHeaderValueSearch::kWritten, rng, 65536));
    std::string same = " " + std::string(4u << 20, 'a') + "\r\n";
    EXPECT_FALSE(Search(same, std::string(65000, 'a') + "b", kAll, rng, 65536));
    // An address longer than a part is kept is still matched as written.
    std::string address = " <" + std::string(CHeaderValueSearch::kMaxAddressPart + 10, 'a') + "@host.org>\r\n";
    EXPECT_TRUE(Search(address, "aaa@host.org", kAll, rng, 4096));
    EXPECT_FALSE(Search(address, "aaa@host.orgz", kAll, rng, 4096));
}

TEST(IMAP4HeaderSearch, FieldsAreSplitAsStored) {
    struct CCollect : CHeaderFieldReader::IVisitor {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string value;
        CStringSink sink{value};
        IByteSink* StartField(std::string_view name) override {
            fields.emplace_back(std::string(name), std::string());
            value.clear();
            return name == "Skip" ? nullptr : &sink;
        }
        bool EndField() override {
            fields.back().second = value;
            return fields.back().first != "Stop";
        }
    };
    const std::string header =
        "Subject: one\r\n two\r\n"
        "Skip: x\r\n"
        "Fold\r\n : name over a fold\r\n"
        "no colon here\r\n"
        "X-Empty:\r\n"
        "To \t: spaced\r\n"
        "Stop: here\r\n"
        "After: never\r\n"
        "\r\n";
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Subject", " one\r\n two\r\n"}, {"Skip", ""}, {"Fold\r\n", " name over a fold\r\n"},
        {"X-Empty", "\r\n"}, {"To", " spaced\r\n"}, {"Stop", " here\r\n"}};
    std::mt19937 rng(5);
    for (std::size_t largest : {1, 2, 7, 1000}) {
        CCollect collect;
        CHeaderFieldReader reader(collect);
        PutInPieces(reader, header, rng, largest);
        reader.Finish();
        EXPECT_TRUE(reader.IsDone());
        EXPECT_EQ(collect.fields, want) << largest;
    }
}

}  // namespace
