// The word database: both file layouts, expiry, refused files, counts and probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sys/stat.h>

#include "SpamTestMail.h"
#include "spam/SpamFilter.h"
#include "spam/WordDB.h"

namespace {

// Appends v as four little-endian bytes, lowest first: 300 gives 0x2C 0x01 0x00 0x00. The cast to
// unsigned lets negative values through as their two's-complement bytes, so -1 becomes four 0xFF
// bytes.
void Int32(std::string& out, std::int32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
}

// Builds one word record: length, word bytes, spam count, ham count and, only when day is 0 or
// more, a two-byte little-endian day. Leaving day out gives the older layout's record.
void Record(std::string& out, const std::string& word, int spam, int ham, int day = -1) {
    Int32(out, static_cast<std::int32_t>(word.size()));
    out += word;
    Int32(out, spam);
    Int32(out, ham);
    if (day >= 0) {
        out += static_cast<char>(day & 0xFF);
        out += static_cast<char>((day >> 8) & 0xFF);
    }
}

// The current header is twelve zero bytes, the six-byte magic and three counts (spam mails, ham
// mails, records), 30 bytes in all, so the first record starts at offset 30.
std::string CurrentHeader(int spams, int hams, int count) {
    std::string out(12, '\0');
    out += "QKWB75";
    Int32(out, spams);
    Int32(out, hams);
    Int32(out, count);
    return out;
}

// Every database these tests build has m_pOut cleared by this constructor.
struct CQuietDB : CWordDB {
    CQuietDB() { m_pOut = nullptr; }
};

}  // namespace

TEST(WordDB, SavesAndLoadsTheCurrentLayout) {
    CTestFolder dir;
    CQuietDB db;
    db.m_strPath = dir.Path("kl_worddb");
    db.m_nSpams = 3;
    db.m_nHams = 2;
    db.AddSpamWord("money");
    db.AddSpamWord("money");
    db.AddHamWord("meeting");
    ASSERT_TRUE(db.Save());
    std::string bytes = ReadFile(dir.Path("kl_worddb"));
    EXPECT_EQ(bytes.substr(0, 18), std::string(12, '\0') + "QKWB75");
    // 30 header bytes, then per record 14 fixed bytes (length, two counts, day) plus the word: 5
    // for money, 7 for meeting.
    EXPECT_EQ(bytes.size(), 30u + 14 + 5 + 14 + 7);

    CQuietDB again;
    ASSERT_TRUE(again.Load(dir.Path("kl_worddb").c_str()));
    EXPECT_FALSE(again.IsRefused());
    EXPECT_EQ(again.m_nSpams, 3);
    EXPECT_EQ(again.m_nHams, 2);
    ASSERT_NE(again.Find("money"), nullptr);
    EXPECT_EQ(again.Find("money")->m_nSpam, 2);
    EXPECT_EQ(again.Find("meeting")->m_nHam, 1);
    EXPECT_EQ(again.Find("meeting")->m_wDay, CWordDB::Today());
    // Load keeps the path it read, so a later Save without setting m_strPath writes back to the
    // same file.
    EXPECT_EQ(again.m_strPath, dir.Path("kl_worddb"));
}

TEST(WordDB, FailedSaveIsReportedAndLeavesNothingBehind) {
    CTestFolder dir;
    CQuietDB db;
    EXPECT_FALSE(db.Save());  // no path
    db.m_strPath = dir.Path("missing/kl_worddb");
    EXPECT_FALSE(db.Save());
    // A path that is a folder cannot be replaced; the temporary file is removed again.
    ASSERT_EQ(mkdir(dir.Path("kl_worddb").c_str(), 0700), 0);
    WriteFile(dir.Path("kl_worddb/keep"), "x");
    db.m_strPath = dir.Path("kl_worddb");
    EXPECT_FALSE(db.Save());
    // After the failed saves the test folder must hold only the kl_worddb folder; a second entry
    // would be a leftover temporary file.
    EXPECT_EQ(std::system(("test $(ls '" + dir.Get() + "' | wc -l) = 1").c_str()), 0);
}

// The older layout has no zero bytes and no magic: just spam mails, ham mails and record count,
// then records without a day.
TEST(WordDB, ReadsTheOlderLayoutAndSavesTheCurrentOne) {
    CTestFolder dir;
    std::string old;
    Int32(old, 7);
    Int32(old, 5);
    Int32(old, 2);
    Record(old, "viagra", 6, 0);
    Record(old, "lunch", 0, 4);
    old += "trailing bytes are ignored";
    WriteFile(dir.Path("old"), old);
    CQuietDB db;
    // A day this late would drop every word if expiry ran, so finding the words proves the older
    // layout skips it.
    db.m_wExpireDay = 65000;  // not applied to the older layout
    ASSERT_TRUE(db.Load(dir.Path("old").c_str()));
    EXPECT_FALSE(db.IsRefused());
    EXPECT_EQ(db.m_nSpams, 7);
    EXPECT_EQ(db.GetCount(), 2u);
    EXPECT_EQ(db.Find("viagra")->m_wDay, CWordDB::Today());
    ASSERT_TRUE(db.Save());
    EXPECT_EQ(ReadFile(dir.Path("old")).substr(12, 6), "QKWB75");
}

// The limit is inclusive: a word whose day equals m_wExpireDay stays, one a day older is dropped.
TEST(WordDB, ExpiresOldWordsWhileLoading) {
    CTestFolder dir;
    int today = CWordDB::Today();
    std::string bytes = CurrentHeader(1, 1, 3);
    Record(bytes, "older", 1, 0, today - 31);
    Record(bytes, "limit", 1, 0, today - 30);
    Record(bytes, "fresh", 0, 1, today);
    WriteFile(dir.Path("db"), bytes);
    CQuietDB db;
    db.m_wExpireDay = static_cast<std::uint16_t>(today - 30);
    ASSERT_TRUE(db.Load(dir.Path("db").c_str()));
    EXPECT_EQ(db.Find("older"), nullptr);
    EXPECT_NE(db.Find("limit"), nullptr);
    EXPECT_NE(db.Find("fresh"), nullptr);
}

TEST(WordDB, RefusesDamagedFiles) {
    std::string good = CurrentHeader(4, 4, 1);
    Record(good, "money", 1, 0, 100);
    std::string longWord = CurrentHeader(4, 4, 1);
    Record(longWord, "money", 1, 0, 100);
    // Byte 30 is the low byte of the first record's length; 100 points past the end of the 49-byte
    // file (30 + 4 + 5 + 4 + 4 + 2).
    longWord[30] = 100;  // the word's length points past the end
    std::string negative = CurrentHeader(4, 4, 1);
    Record(negative, "money", -3, 0, 100);
    std::string oldCut;
    Int32(oldCut, 3);
    Int32(oldCut, 3);
    Int32(oldCut, 1);
    Record(oldCut, "money", 1, 0);
    // Dropping the last byte cuts the ham count of the only older-layout record.
    oldCut.pop_back();
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"wrong magic", std::string(12, '\0') + "XXXX75" + std::string(12, '\0')},
        {"header cut short", good.substr(0, 20)},
        {"record cut short", good.substr(0, good.size() - 1)},
        {"huge record count", CurrentHeader(4, 4, 0x7FFFFFFF)},
        {"negative record count", CurrentHeader(4, 4, -1)},
        {"negative mail count", CurrentHeader(-4, 4, 0)},
        {"word length past the end", longWord},
        {"negative word count", negative},
        {"older layout cut short", oldCut},
        {"too short for any header", std::string(5, '\0')},
    };
    CTestFolder dir;
    for (const Case& c : cases) {
        WriteFile(dir.Path("db"), c.bytes);
        CQuietDB db;
        // A damaged file still loads successfully, but is marked refused with no words and zero
        // mail counts, and the bytes on disk stay as written.
        EXPECT_TRUE(db.Load(dir.Path("db").c_str())) << c.name;
        EXPECT_TRUE(db.IsRefused()) << c.name;
        EXPECT_EQ(db.GetCount(), 0u) << c.name;
        EXPECT_EQ(db.m_nSpams, 0) << c.name;
        EXPECT_EQ(ReadFile(dir.Path("db")), c.bytes) << c.name;  // loading never writes
    }
    // An empty file is a new, empty database; a missing one does not load.
    WriteFile(dir.Path("empty"), "");
    CQuietDB empty;
    EXPECT_TRUE(empty.Load(dir.Path("empty").c_str()));
    EXPECT_FALSE(empty.IsRefused());
    CQuietDB missing;
    // Only a missing file makes Load return false; an empty one is a fresh database.
    EXPECT_FALSE(missing.Load(dir.Path("missing").c_str()));
}

TEST(WordDB, KeepsOnlyWantedWords) {
    CTestFolder dir;
    std::string bytes = CurrentHeader(9, 8, 2);
    Record(bytes, "money", 1, 0, 100);
    Record(bytes, "lunch", 0, 1, 100);
    WriteFile(dir.Path("db"), bytes);
    // The wanted set filters which records are kept, not the mail counts: m_nSpams stays 9, and a
    // wanted word absent from the file adds nothing.
    CWordDB::WordSet wanted{"lunch", "other"};
    CQuietDB db;
    ASSERT_TRUE(db.Load(dir.Path("db").c_str(), &wanted));
    EXPECT_EQ(db.GetCount(), 1u);
    EXPECT_NE(db.Find("lunch"), nullptr);
    EXPECT_EQ(db.m_nSpams, 9);
}

// Forgetting a word whose count is already zero leaves zero, forgetting an unknown word creates no
// entry, and a word whose counts reach zero is kept.
TEST(WordDB, CountsNeverGoBelowZero) {
    CQuietDB db;
    db.AddHamWord("hello");
    EXPECT_EQ(db.Find("hello")->m_nSpam, 0);
    EXPECT_EQ(db.Find("hello")->m_nHam, 1);
    db.ForgetSpamWord("hello");
    EXPECT_EQ(db.Find("hello")->m_nSpam, 0);
    db.ForgetHamWord("unknown");
    EXPECT_EQ(db.Find("unknown"), nullptr);
    db.ForgetHamWord("hello");
    EXPECT_EQ(db.Find("hello")->m_nHam, 0);  // the entry stays
}

TEST(WordDB, WordProbabilities) {
    CQuietDB db;
    db.m_nSpams = 10;
    db.m_nHams = 10;
    for (int i = 0; i < 10; ++i) db.AddSpamWord("always");
    db.AddHamWord("meeting");
    db.AddSpamWord("balanced");
    db.AddHamWord("balanced");
    db.AddSpamWord("forgotten");
    db.ForgetSpamWord("forgotten");
    // Worked values with 10 spams and 10 hams: an unknown word gives 0.4; always has spam
    // frequency 10/10 and no hams, clamped to 0.99; meeting only in ham gives 0.01; balanced has
    // 0.1 against a doubled ham frequency 2 x 1/10 = 0.2, giving 1/3; forgotten has both counts
    // zero and falls back to 0.4.
    EXPECT_DOUBLE_EQ(db.GetSpamProbability("never"), 0.4);
    EXPECT_DOUBLE_EQ(db.GetSpamProbability("always"), 0.99);
    EXPECT_DOUBLE_EQ(db.GetSpamProbability("meeting"), 0.01);
    EXPECT_DOUBLE_EQ(db.GetSpamProbability("balanced"), 0.1 / (0.1 + 0.2));  // ham counts double
    EXPECT_DOUBLE_EQ(db.GetSpamProbability("forgotten"), 0.4);
}

TEST(WordDB, CombinedProbabilityDoesNotUnderflow) {
    CQuietDB db;
    db.m_nSpams = 10;
    db.m_nHams = 10;
    for (int i = 0; i < 10; ++i) db.AddSpamWord("spammy");
    db.AddHamWord("hammy");
    // 0.01^400 and 0.99^400 * 0.01^400 are both below the smallest double.
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        words.push_back("spammy");
        words.push_back("hammy");
    }
    // Each spammy and hammy pair cancels (0.99 x 0.01 on both sides), so 800 words must give 0.5
    // rather than the NaN of 0 / 0 from multiplying out.
    double mixed = CombineWordProbabilities(db, words);
    EXPECT_FALSE(std::isnan(mixed));
    EXPECT_NEAR(mixed, 0.5, 1e-9);
    words.push_back("spammy");
    // One unpaired spammy tips the balance to its own 0.99.
    EXPECT_NEAR(CombineWordProbabilities(db, words), 0.99, 1e-9);
    // A short mail gives the plain product formula.
    std::vector<std::string> few{"spammy", "never"};
    // 0.99 x 0.4 = 0.396 and 0.01 x 0.6 = 0.006, so the result is 0.396 / 0.402, about 0.985.
    double sb = 0.99 * 0.4, hb = 0.01 * 0.6;
    EXPECT_NEAR(CombineWordProbabilities(db, few), sb / (sb + hb), 1e-12);
}

TEST(WordDB, DumpAlignsShortWords) {
    CQuietDB db;
    db.m_nSpams = 1;
    db.AddSpamWord("money");
    char* text = nullptr;
    std::size_t size = 0;
    // open_memstream gathers Dump's output in a buffer that fclose completes and the test must
    // free.
    std::FILE* out = open_memstream(&text, &size);
    db.Dump(out);
    std::fclose(out);
    std::string dumped(text, size);
    free(text);
    // The five-letter money is followed by two tabs, then spam count, ham count and day.
    EXPECT_EQ(dumped, "Learned from 1 Spams and 0 Hams:\nmoney\t\t1\t0\t" + std::to_string(CWordDB::Today()) + "\n");
    CQuietDB longer;
    longer.AddHamWord("mortgage");
    out = open_memstream(&text, &size);
    longer.Dump(out);
    std::fclose(out);
    dumped.assign(text, size);
    free(text);
    // The eight-letter mortgage is followed by a single tab before its counts.
    EXPECT_NE(dumped.find("\nmortgage\t0\t1\t"), std::string::npos);
}
