// Parsed mails and their cache: one parse per mail, room made from unused entries, and
// expunged mails kept until their last user is done.
#include <algorithm>
#include <string>
#include <vector>

#include "StoreFixture.h"
#include "corvelle/IMAP4Mail.h"
#include "kvl/CFileFind.h"

namespace {

// Each test starts with a cache limited to three mails and INBOX holding UIDs 1 to 5.
class StoreMailCacheTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // The count goes into the config before Init, which reads it from there.
        KVL::GetConfig().SetString("MailCache.Count", "3");
        CIMAP4MailCache::Init(KVL::GetConfig());
        for (unsigned uid = 1; uid <= 5; ++uid)
            Write("spool/alice/" + std::to_string(uid) + ".eml", Mail("mail " + std::to_string(uid)));
        m_account = Login();
        m_mailbox = CIMAP4Mailbox::Open(m_account, "INBOX", false);
        ASSERT_NE(m_mailbox, nullptr);
    }
    void TearDown() override {
        // The cache is closed before the mailbox is released, because a cached mail holds a
        // reference to its mailbox, as the expunge test shows.
        CIMAP4MailCache::Close();
        if (m_mailbox) m_mailbox->Release();
        if (m_account) m_account->Release();
        StoreTest::TearDown();
    }
    CIMAP4Account* m_account = nullptr;
    CIMAP4Mailbox* m_mailbox = nullptr;
};

}  // namespace

TEST_F(StoreMailCacheTest, MailsAreParsedOnceAndServeTheirBytes) {
    CIMAP4Mail* first = CIMAP4MailCache::Get(m_mailbox, 2);
    ASSERT_NE(first, nullptr);
    CIMAP4Mail* second = CIMAP4MailCache::Get(m_mailbox, 2);
    EXPECT_EQ(first, second);
    // Each Get adds one use, so two Gets of the same UID return one object counted twice.
    EXPECT_EQ(first->m_nUseCount.load(), 2);
    std::string raw(reinterpret_cast<const char*>(first->GetRawData()), first->GetRawSize());
    EXPECT_EQ(raw, Mail("mail 2"));
    // The header size takes in the empty line that ends it, hence the four extra bytes.
    EXPECT_EQ(first->GetHeaderSize(), raw.find("\r\n\r\n") + 4);
    EXPECT_STREQ(first->m_strSubject, "mail 2");
    EXPECT_EQ(first->GetSize(), raw.size());
    // ContainsText looks at the body only: the empty text always matches, "body mail" is found,
    // and neither the upper-case "BODY" nor the header's "Subject" is.
    EXPECT_TRUE(first->ContainsText(""));
    EXPECT_TRUE(first->ContainsText("body mail"));
    EXPECT_FALSE(first->ContainsText("BODY"));
    EXPECT_FALSE(first->ContainsText("Subject"));  // the body only
    CIMAP4MailCache::Put(first);
    CIMAP4MailCache::Put(second);
    // Both uses returned, the count is back to zero, yet the entry stays cached for the next Get.
    EXPECT_EQ(first->m_nUseCount.load(), 0);
    // A UID with no mail gives null and takes no use.
    EXPECT_EQ(CIMAP4MailCache::Get(m_mailbox, 99), nullptr);
    // A file replaced since it was parsed is parsed again.
    Write("spool/alice/2.eml", Mail("replaced"));
    CIMAP4Mail* again = CIMAP4MailCache::Get(m_mailbox, 2);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->m_strSubject, "replaced");
    CIMAP4MailCache::Put(again);
}

// With the limit at three and UIDs 1 to 3 held, no entry is unused, so none can make room.
TEST_F(StoreMailCacheTest, RoomComesFromUnusedMailsOnly) {
    std::vector<CIMAP4Mail*> used;
    for (unsigned uid = 1; uid <= 3; ++uid) used.push_back(CIMAP4MailCache::Get(m_mailbox, uid));
    // All in use: the cache grows beyond its size for a while.
    CIMAP4Mail* fourth = CIMAP4MailCache::Get(m_mailbox, 4);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(CIMAP4MailCache::GetCount(), 4);
    // Returning UID 2 makes it the only unused entry, so getting UID 5 evicts it and the count
    // stays at four.
    CIMAP4MailCache::Put(used[1]);
    CIMAP4Mail* fifth = CIMAP4MailCache::Get(m_mailbox, 5);
    ASSERT_NE(fifth, nullptr);
    EXPECT_EQ(CIMAP4MailCache::GetCount(), 4);
    EXPECT_EQ(CIMAP4MailCache::Lookup(Box("2.eml").c_str()), nullptr);
    for (CIMAP4Mail* mail : {used[0], used[2], fourth, fifth}) CIMAP4MailCache::Put(mail);
}

TEST_F(StoreMailCacheTest, CachedMailsStayWithinTheByteBound) {
    // Two mails that hold more than the bound together (file bytes and parsed body each).
    std::string body(CIMAP4MailCache::kMaxBytes / 4 + 4096, 'x');
    // CRLF at 76, 154 and so on makes lines of 76 bytes plus CRLF. Each mail then counts over a
    // quarter of the bound twice, as file bytes and as parsed body, so two exceed kMaxBytes.
    for (std::size_t i = 76; i < body.size(); i += 78) body.replace(i, 2, "\r\n");
    Write("spool/alice/1.eml", Mail("large one") + body);
    Write("spool/alice/2.eml", Mail("large two") + body);
    CIMAP4Mail* one = CIMAP4MailCache::Get(m_mailbox, 1);
    ASSERT_NE(one, nullptr);
    CIMAP4MailCache::Put(one);
    EXPECT_NE(CIMAP4MailCache::Lookup(Box("1.eml").c_str()), nullptr);
    CIMAP4Mail* two = CIMAP4MailCache::Get(m_mailbox, 2);
    ASSERT_NE(two, nullptr);
    // Loading the second large mail pushes out the first, which is unused, to stay within the byte
    // bound.
    EXPECT_EQ(CIMAP4MailCache::Lookup(Box("1.eml").c_str()), nullptr);
    EXPECT_LE(CIMAP4MailCache::GetBytes(), CIMAP4MailCache::kMaxBytes);
    // While in use a mail stays, whatever it holds.
    CIMAP4Mail* again = CIMAP4MailCache::Get(m_mailbox, 1);
    ASSERT_NE(again, nullptr);
    // Both are in use, so both stay, even above the byte bound.
    EXPECT_EQ(CIMAP4MailCache::GetCount(), 2);
    CIMAP4MailCache::Put(two);
    CIMAP4MailCache::Put(again);
    // Once both are returned, one is evicted to bring the bytes back under the bound.
    EXPECT_EQ(CIMAP4MailCache::GetCount(), 1);
    EXPECT_LE(CIMAP4MailCache::GetBytes(), CIMAP4MailCache::kMaxBytes);
}

TEST_F(StoreMailCacheTest, AnExpungedMailStaysWhileItIsRead) {
    CIMAP4Mail* reading = CIMAP4MailCache::Get(m_mailbox, 3);
    ASSERT_NE(reading, nullptr);
    m_mailbox->SetFlags(3, kFlagDeleted);
    std::vector<unsigned> expunged;
    // The UID range 3 to 3 removes just that mail, which is still held by a reader.
    ASSERT_TRUE(m_mailbox->Expunge(3, 3, expunged));
    EXPECT_EQ(expunged, (std::vector<unsigned>{3}));
    EXPECT_EQ(CIMAP4MailCache::Lookup(Box("3.eml").c_str()), nullptr);
    // An expunged mail in use leaves the lookup but is counted as invalidated until its last Put.
    EXPECT_EQ(CIMAP4MailCache::GetInvalidatedCount(), 1);
    // The session reading it still has every byte.
    EXPECT_STREQ(reading->m_strSubject, "mail 3");
    CIMAP4MailCache::Put(reading);
    EXPECT_EQ(CIMAP4MailCache::GetInvalidatedCount(), 0);
    // A mail in the cache holds its mailbox.
    CIMAP4Mail* held = CIMAP4MailCache::Get(m_mailbox, 1);
    CIMAP4MailCache::Put(held);
    m_mailbox->Release();
    // The pointer is cleared so TearDown does not release the mailbox a second time.
    m_mailbox = nullptr;
    // The pool still holds INBOX after the test's own release, because the cached mail 1 holds it;
    // only Close lets it go.
    EXPECT_EQ(CIMAP4Mailbox::GetPoolCount(), 1);
    CIMAP4MailCache::Close();
    EXPECT_EQ(CIMAP4Mailbox::GetPoolCount(), 0);
}

TEST_F(StoreMailCacheTest, AParsedMailIsSavedAsANewMailWithItsFlags) {
    m_mailbox->SetFlags(4, kFlagSeen | kFlagFlagged);
    CIMAP4Mail* mail = CIMAP4MailCache::Get(m_mailbox, 4);
    ASSERT_NE(mail, nullptr);
    MakeFolder("spool/alice/Archive");
    CIMAP4Mailbox* archive = CIMAP4Mailbox::Open(m_account, "Archive", false);
    ASSERT_NE(archive, nullptr);
    // Save writes the parsed mail into another mailbox, keeping the flags it had in INBOX and
    // adding Recent. The mail stays in use until Save returns.
    unsigned uid = archive->Save(mail);
    CIMAP4MailCache::Put(mail);
    ASSERT_EQ(uid, 1u);
    EXPECT_EQ(archive->GetFlags(1), kFlagSeen | kFlagFlagged | kFlagRecent);
    std::string saved = Read("spool/alice/Archive/1.eml");
    EXPECT_NE(saved.find("Subject: mail 4\r\n"), std::string::npos);
    EXPECT_NE(saved.find("body mail 4"), std::string::npos);
    // The archive starts empty, so the saved mail takes UID 1 and NextUID moves to 2.
    EXPECT_EQ(ConfigValue("Archive", "NextUID"), "2");
    std::vector<std::string> names;
    KVL::CFileFind find(Box("Archive/*").c_str());
    while (find.FindNext()) {
        if (!find.IsDirectory()) names.push_back(find.GetFileName().GetBuffer());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.eml", "config", "flags"}));  // nothing hidden left
    archive->Release();
}
