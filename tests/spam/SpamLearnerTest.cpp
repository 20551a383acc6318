// Learning and forgetting: each mail counted once under the kind it was learned as, moved
// when learned as the other kind, forgotten exactly; the list of learned mails on disk.
#include <gtest/gtest.h>

#include "SpamTestMail.h"
#include "spam/LearnedMails.h"
#include "spam/SpamLearner.h"
#include "spam/WordDB.h"

namespace {

// Keeps one word database and one learned-mail list across Learn calls, so a test sees how
// successive learns and forgets add up.
struct CLearnRun {
    CWordDB db;
    CLearnedMails mails;
    CLearnRun() { db.m_pOut = nullptr; }
    CSpamLearner::EResult Learn(const std::string& text, EMailKind kind, bool forget = false) {
        CMail mail;
        ReadTestMail(mail, text);
        // A fresh learner for each call, bound to the shared db and mails; word counts are read
        // from db only after ApplyWords has run.
        CSpamLearner learner(db, mails, forget);
        CSpamLearner::EResult result = learner.LearnMail(mail, kind);
        learner.ApplyWords();
        return result;
    }
    // -1 tells a word that was never stored from one whose count fell to zero.
    int Spam(const char* word) const { return db.Find(word) ? db.Find(word)->m_nSpam : -1; }
    int Ham(const char* word) const { return db.Find(word) ? db.Find(word)->m_nHam : -1; }
};

const char* const kOffer = "Message-ID: <offer@x.test>\nSubject: cheap offer\n\nmoney\n";
using R = CSpamLearner::EResult;

}  // namespace

TEST(SpamLearner, LearnsOnceForgetsOnce) {
    CLearnRun run;
    EXPECT_EQ(run.Learn(kOffer, EMailKind::spam), R::learned);
    // A second learn of the same Message-ID as the same kind is skipped, so every count stays at
    // one.
    EXPECT_EQ(run.Learn(kOffer, EMailKind::spam), R::skipped);
    EXPECT_EQ(run.db.m_nSpams, 1);
    EXPECT_EQ(run.Spam("money"), 1);
    EXPECT_EQ(run.Spam("cheap"), 1);
    // A mail is forgotten only as the kind it was learned as; asking to forget it as ham leaves it
    // learned.
    EXPECT_EQ(run.Learn(kOffer, EMailKind::ham, true), R::skipped);  // not learned as ham
    EXPECT_EQ(run.Learn(kOffer, EMailKind::spam, true), R::forgotten);
    EXPECT_EQ(run.Learn(kOffer, EMailKind::spam, true), R::skipped);
    EXPECT_EQ(run.db.m_nSpams, 0);
    EXPECT_EQ(run.Spam("money"), 0);
    EXPECT_EQ(run.mails.GetCount(), 0u);
    EXPECT_EQ(run.Learn(kOffer, EMailKind::ham), R::learned);  // forgotten, so free again
    EXPECT_EQ(run.db.m_nHams, 1);
}

TEST(SpamLearner, LearningAsTheOtherKindMovesTheMail) {
    CLearnRun run;
    run.Learn(kOffer, EMailKind::spam);
    // Relearning moves the mail: m_nSpams goes 1 to 0, m_nHams 0 to 1, and the count for "money"
    // moves from spam to ham.
    EXPECT_EQ(run.Learn(kOffer, EMailKind::ham), R::relearned);
    EXPECT_EQ(run.db.m_nSpams, 0);
    EXPECT_EQ(run.db.m_nHams, 1);
    EXPECT_EQ(run.Spam("money"), 0);
    EXPECT_EQ(run.Ham("money"), 1);
    EXPECT_EQ(*run.mails.Find("offer@x.test"), EMailKind::ham);
    EXPECT_EQ(run.Learn(kOffer, EMailKind::spam, true), R::skipped);
    EXPECT_EQ(run.Learn(kOffer, EMailKind::ham, true), R::forgotten);
    EXPECT_EQ(run.db.m_nHams, 0);
    EXPECT_EQ(run.Ham("money"), 0);
}

TEST(SpamLearner, MailsWithoutMessageIdAreKeyedByContent) {
    CLearnRun run;
    // Without a Message-ID the key comes from the content, so the two subjects give two keys and
    // two learned mails.
    EXPECT_EQ(run.Learn("Subject: first offer\n\nmoney\n", EMailKind::spam), R::learned);
    EXPECT_EQ(run.Learn("Subject: second offer\n\nmoney\n", EMailKind::spam), R::learned);
    EXPECT_EQ(run.Learn("Subject: first offer\n\nmoney\n", EMailKind::spam), R::skipped);
    EXPECT_EQ(run.db.m_nSpams, 2);
    CMail mail;
    ReadTestMail(mail, "Subject: first offer\n\nmoney\n");
    std::string key = CLearnedMails::MailKey(mail);
    // "md5:" followed by the 32 hex digits of an MD5 digest gives 36 characters.
    EXPECT_EQ(key.substr(0, 4), "md5:");
    EXPECT_EQ(key.size(), 36u);
}

TEST(SpamLearner, OldEntriesWithoutKindAndCountFloors) {
    CTestFolder dir;
    // Mixes an old entry with no kind ending in CR LF, tab-separated entries with a kind, and a
    // trailing blank line.
    WriteFile(dir.Path("kl_maildb"), "old@x.test\r\nnew@x.test\tspam\nham@x.test\tham\n\n");
    CLearnRun run;
    ASSERT_TRUE(run.mails.Load(dir.Path("kl_maildb")));
    EXPECT_EQ(*run.mails.Find("old@x.test"), EMailKind::unknown);
    EXPECT_EQ(*run.mails.Find("new@x.test"), EMailKind::spam);
    EXPECT_EQ(*run.mails.Find("ham@x.test"), EMailKind::ham);

    // An old entry is learned already (of either kind) and may be forgotten as either kind;
    // the mail count stays at zero.
    const char* old = "Message-ID: <old@x.test>\nSubject: x\n\nmoney\n";
    // An entry without a kind counts as learned, so learning it again as either kind is skipped.
    EXPECT_EQ(run.Learn(old, EMailKind::ham), R::skipped);
    EXPECT_EQ(run.Learn(old, EMailKind::ham, true), R::forgotten);
    // Forgetting a mail that was never counted leaves m_nHams at zero rather than below it.
    EXPECT_EQ(run.db.m_nHams, 0);
    EXPECT_EQ(run.Learn(kOffer, EMailKind::spam), R::learned);
    ASSERT_TRUE(run.mails.Save());
    // The saved list leaves out the forgotten entry, writes each as address, tab and kind with LF
    // endings, and appends new entries after the loaded ones.
    EXPECT_EQ(ReadFile(dir.Path("kl_maildb")), "new@x.test\tspam\nham@x.test\tham\noffer@x.test\tspam\n");

    CLearnedMails missing;
    // A missing file is not an error: Load returns true with an empty list.
    EXPECT_TRUE(missing.Load(dir.Path("none")));
    EXPECT_EQ(missing.GetCount(), 0u);
}
