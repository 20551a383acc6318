// The pooled account: logins checked against the user database, the mailbox name rules,
// LIST patterns, subscriptions and the folder operations.
#include <sys/stat.h>
#include <unistd.h>

#include "StoreFixture.h"
#include "common/AccountRemoval.h"
#include "corvelle/IMAP4MailboxView.h"

namespace {

using StoreAccountTest = StoreTest;

// Runs LIST for the pattern, failing the test if List returns false, and gives back the response
// lines.
std::string List(CIMAP4Account* account, const char* pattern) {
    KVL::CString out;
    EXPECT_TRUE(account->List(pattern, out));
    return out.GetBuffer();
}

}  // namespace

// The fixture's Login pools alice with one reference. Failed Acquire calls add none, and each one
// reports its reason in error.
TEST_F(StoreAccountTest, LoginsFollowTheUserDatabase) {
    int error = -1;
    CIMAP4Account* first = Login();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CIMAP4Account::Acquire("alice", "wrong", nullptr, error), nullptr);
    EXPECT_EQ(error, CAccount::wrongPassword);
    EXPECT_EQ(first->GetRefCount(), 1);
    EXPECT_EQ(CIMAP4Account::Acquire("nobody", "secret", nullptr, error), nullptr);
    EXPECT_EQ(error, CAccount::unknownAccount);
    EXPECT_EQ(CIMAP4Account::Acquire("", "secret", nullptr, error), nullptr);
    EXPECT_EQ(error, CAccount::unknownAccount);

    // A new password takes effect while the account is pooled; the old one stops working.
    Write("spool/alice/password", "changed\n");
    // The password is checked again on each Acquire, even while the account is pooled.
    EXPECT_EQ(CIMAP4Account::Acquire("alice", "secret", nullptr, error), nullptr);
    EXPECT_EQ(error, CAccount::wrongPassword);
    // A successful Acquire hands out the pooled object again and adds a reference.
    CIMAP4Account* second = CIMAP4Account::Acquire("alice", "changed", nullptr, error);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->GetRefCount(), 2);
    if (second) second->Release();

    // So does a disabled account.
    Write("spool/alice/config", "IMAP4.Enable: 0\n");
    // The config is read again too, so a pooled account is refused once it disables the service.
    EXPECT_EQ(CIMAP4Account::Acquire("alice", "changed", nullptr, error), nullptr);
    EXPECT_EQ(error, CAccount::serviceDisabled);

    EXPECT_EQ(CIMAP4Account::FindPooled("alice"), first);
    first->Release();
    first->Release();
    // After these releases alice leaves the pool, and the pool is empty.
    EXPECT_EQ(CIMAP4Account::FindPooled("alice"), nullptr);
    EXPECT_EQ(CIMAP4Account::GetPoolCount(), 0);
}

// Names are checked against alice's folder. bob gets a folder of his own, and two symbolic links
// lead into it from alice's: one at the top and one inside Real.
TEST_F(StoreAccountTest, MailboxNameRules) {
    MakeAccount("bob", "pw", "");
    ASSERT_TRUE(GetUsers().Scan());
    CIMAP4Account* account = Login();
    ASSERT_EQ(::symlink(PathOf("spool/bob").c_str(), Box("Elsewhere").c_str()), 0);
    MakeFolder("spool/alice/Real");
    ASSERT_EQ(::symlink(PathOf("spool/bob").c_str(), Box("Real/Link").c_str()), 0);
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {
        {"INBOX", true},        {"inbox", true},        {"Sent", true},          {"Sent/2024", true},
        {"a b & \"q\"", true},  {"&AOQ-rger", true},    {"INBOX/Sub", true},     {".hidden", true},
        {"", false},            {"..", false},          {"../bob", false},       {"Sent/../../bob", false},
        {".", false},           {"a/./b", false},       {"/etc", false},         {"Sent/", false},
        {"a//b", false},        {"a\\b", false},        {"tab\there", false},    {"bell\a", false},
        {"del\x7f", false},     {"Inbox/Sub", false},   {"iNBOX/x", false},      {"config", false},
        {"Config", false},      {"flags", false},       {"Sent/flags", false},   {"password", false},
        {"subscriptions", false}, {"7.eml", false},     {"x.EML", false},        {"a/b.tmp", false},
        {"AutoReplied", false},
        {"Elsewhere", false},   {"Elsewhere/x", false}, {"Real/Link", false},    {"Real/Link/y", false},
    };
    // In these cases INBOX matches in any case only as the whole first part ("inbox", but not
    // "Inbox/Sub"). Refused are the account's own file names, .eml and .tmp names in any case,
    // AutoReplied, control characters, backslashes, empty, "." and ".." parts, and any path
    // through a link. GetMailboxFolder agrees with CheckMailboxName each time.
    for (const auto& c : cases) {
        EXPECT_EQ(account->CheckMailboxName(c.name) == CIMAP4Account::resultOk, c.accepted) << c.name;
        KVL::CString folder;
        EXPECT_EQ(account->GetMailboxFolder(c.name, folder), c.accepted) << c.name;
    }
    // A name of 256 characters is refused.
    std::string longName(256, 'x');
    EXPECT_NE(account->CheckMailboxName(longName.c_str()), CIMAP4Account::resultOk);
    // A refused name reaches no folder operation and no other account.
    EXPECT_EQ(account->DeleteMailbox("../bob"), CIMAP4Account::resultInvalidName);
    EXPECT_EQ(account->CreateMailbox("../bob/x"), CIMAP4Account::resultInvalidName);
    EXPECT_EQ(account->RenameMailbox("Real", "../bob/Real"), CIMAP4Account::resultInvalidName);
    // Opening through the link fails, and bob's password file is still there afterwards.
    EXPECT_EQ(CIMAP4Mailbox::Open(account, "Elsewhere", false), nullptr);
    EXPECT_TRUE(KVL::CFile::Exists(PathOf("spool/bob/password").c_str()));
    account->Release();
}

// The account starts with INBOX as its only mailbox.
TEST_F(StoreAccountTest, ListWalksTheFolderTree) {
    CIMAP4Account* account = Login();
    EXPECT_EQ(List(account, "*"), "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n");
    // Creating Sent/2024 makes Sent as well, so a second create of Sent reports that it exists,
    // and "inbox" names INBOX.
    ASSERT_EQ(account->CreateMailbox("Sent/2024"), CIMAP4Account::resultOk);
    EXPECT_EQ(account->CreateMailbox("Sent"), CIMAP4Account::resultExists);
    EXPECT_EQ(account->CreateMailbox("inbox"), CIMAP4Account::resultExists);
    MakeFolder("spool/alice/a*b");  // never listed
    MakeFolder("spool/alice/inbox");  // INBOX is listed once
    MakeFolder("spool/alice/Notes.eml");  // no mailbox name
    struct Case {
        const char* pattern;
        const char* lines;
    } cases[] = {
        {"*", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\HasChildren) \"/\" \"Sent\"\r\n"
              "* LIST (\\HasNoChildren) \"/\" \"Sent/2024\"\r\n"},
        {"%", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\HasChildren) \"/\" \"Sent\"\r\n"},
        {"sent/%", "* LIST (\\HasNoChildren) \"/\" \"Sent/2024\"\r\n"},
        {"S*4", "* LIST (\\HasNoChildren) \"/\" \"Sent/2024\"\r\n"},
        {"inbox", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n"},
        {"nothing", ""},
    };
    // "*" crosses "/", "%" stops at it, and matching ignores case, as "sent/%" and "inbox" show.
    for (const auto& c : cases) EXPECT_EQ(List(account, c.pattern), c.lines) << c.pattern;
    EXPECT_TRUE(CIMAP4Account::MatchMailboxPattern("Sent/2024", "*"));
    EXPECT_FALSE(CIMAP4Account::MatchMailboxPattern("Sent/2024", "%"));
    // A name that holds "*" does not match even "*".
    EXPECT_FALSE(CIMAP4Account::MatchMailboxPattern("a*b", "*"));
    struct Match {
        const char* name;
        const char* pattern;
        bool matches;
    } matches[] = {
        {"", "", true},          {"", "*", true},           {"", "%", true},         {"a", "", false},
        {"a/b/c", "a/*", true},  {"a/b/c", "a/%", false},   {"a/b/c", "a/%/%", true}, {"a/b/c", "%/c", false},
        {"a/b/c", "*/c", true},  {"a/b/c", "%*c", true},    {"ab", "a%%b", true},    {"ABC", "a?c", false},
        {"Sent", "SENT", true},  {"Sent", "Sent%", true},   {"Sent", "Sen", false},  {"Sent", "*t*", true},
    };
    // In these cases "?" is an ordinary character, so "ABC" does not match "a?c", and an empty
    // pattern matches only the empty name.
    for (const auto& c : matches)
        EXPECT_EQ(CIMAP4Account::MatchMailboxPattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
    // A pattern made to backtrack answers at once.
    std::string name(1000, 'a'), pattern;
    // Four hundred copies of "*a" against 1000 'a's give a huge number of ways to split the name.
    // With the final "b" the match must fail, and without it it must succeed.
    for (int i = 0; i < 400; ++i) pattern += "*a";
    EXPECT_FALSE(CIMAP4Account::MatchMailboxPattern(name.c_str(), (pattern + "b").c_str()));
    EXPECT_TRUE(CIMAP4Account::MatchMailboxPattern(name.c_str(), pattern.c_str()));
    account->Release();
}

// Each subscription is one line of the subscriptions file, with ',' written as "$k", '$' as "$$"
// and '#' as "$h". A repeated subscription is accepted but stored once, and "inbox" is stored as
// INBOX.
TEST_F(StoreAccountTest, SubscriptionsKeepEveryCharacter) {
    CIMAP4Account* account = Login();
    EXPECT_TRUE(account->Subscribe("a,b$c"));
    EXPECT_TRUE(account->Subscribe("a,b$c"));
    EXPECT_TRUE(account->Subscribe("News#1"));
    EXPECT_TRUE(account->Subscribe("inbox"));
    EXPECT_EQ(Read("spool/alice/subscriptions"), "a$kb$$c\nNews$h1\nINBOX\n");
    KVL::CString out;
    EXPECT_TRUE(account->ListSubscriptions("*", out));
    // LSUB marks with \Noselect each subscribed name that has no mailbox; INBOX exists, so it gets
    // none.
    EXPECT_STREQ(out, "* LSUB (\\Noselect) \"/\" \"a,b$c\"\r\n* LSUB (\\Noselect) \"/\" \"News#1\"\r\n"
                      "* LSUB () \"/\" \"INBOX\"\r\n");
    // Unsubscribing a name never subscribed fails, and the other lines stay as they were.
    EXPECT_FALSE(account->Unsubscribe("never"));
    EXPECT_TRUE(account->Unsubscribe("News#1"));
    EXPECT_EQ(Read("spool/alice/subscriptions"), "a$kb$$c\nINBOX\n");
    // Older files stay readable: "$" before another letter is dropped, "#" starts a comment.
    EXPECT_STREQ(CIMAP4Account::UnescapeSubscriptionName("x$qy$"), "xy");
    account->Release();

    // An account without the file gets it once from the older config key.
    MakeAccount("carol", "pw", "Subscribed: a,b\n");
    ASSERT_TRUE(GetUsers().Scan());
    CIMAP4Account* carol = Login("carol", "pw");
    ASSERT_NE(carol, nullptr);
    // The older key "Subscribed: a,b" becomes two lines of the file at login.
    EXPECT_EQ(Read("spool/carol/subscriptions"), "a\nb\n");
    carol->Release();
}

TEST_F(StoreAccountTest, DeleteAndRenameNeverTouchWhatTheClientDidNotName) {
    CIMAP4Account* account = Login();
    ASSERT_EQ(account->CreateMailbox("Work/Old"), CIMAP4Account::resultOk);
    // Delete refuses a mailbox with children, a missing one and INBOX, each with its own result.
    EXPECT_EQ(account->DeleteMailbox("Work"), CIMAP4Account::resultHasChildren);
    EXPECT_EQ(account->DeleteMailbox("Missing"), CIMAP4Account::resultNotFound);
    EXPECT_EQ(account->DeleteMailbox("INBOX"), CIMAP4Account::resultInvalidName);

    // A selected mailbox is neither deleted nor renamed under its session.
    CIMAP4MailboxWrapper* view = CIMAP4MailboxWrapper::Create(account, "Work/Old", true);
    ASSERT_NE(view, nullptr);
    // Copying the account's password file into the selected mailbox returns a nonzero UID, so the
    // folder holds a mail (1.eml) when the delete is tried.
    ASSERT_NE(view->Copy(Box("password").c_str(), 0), 0u);
    unsigned firstValidity = view->GetMailbox()->GetUIDValidity();
    EXPECT_EQ(account->DeleteMailbox("Work/Old"), CIMAP4Account::resultInUse);
    // Renaming the parent is refused too while its child is selected.
    EXPECT_EQ(account->RenameMailbox("Work", "Play"), CIMAP4Account::resultInUse);
    // Deleting the view ends the selection, so later deletes are not refused as in use.
    delete view;

    // A file that is no mail keeps the folder: nothing of it is removed.
    Write("spool/alice/Work/Old/notes.txt", "mine");
    // The delete fails as a whole: even 1.eml stays.
    EXPECT_EQ(account->DeleteMailbox("Work/Old"), CIMAP4Account::resultFailed);
    EXPECT_TRUE(KVL::CFile::Exists(Box("Work/Old/1.eml").c_str()));
    ::unlink(Box("Work/Old/notes.txt").c_str());

    EXPECT_EQ(account->DeleteMailbox("Work/Old"), CIMAP4Account::resultOk);
    EXPECT_FALSE(KVL::CDirectory::Exists(Box("Work/Old").c_str()));
    // Made again under the same name: no trace of the old one, a greater UIDVALIDITY.
    ASSERT_EQ(account->CreateMailbox("Work/Old"), CIMAP4Account::resultOk);
    CIMAP4Mailbox* again = CIMAP4Mailbox::Open(account, "Work/Old", false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetCount(), 0);
    // The new mailbox gets a greater UIDVALIDITY than the deleted one, and a UIDValidity.High
    // value is now kept.
    EXPECT_GT(again->GetUIDValidity(), firstValidity);
    again->Release();
    EXPECT_NE(ConfigValue("", "UIDValidity.High"), "");

    // RENAME moves the folder with its children, never over an existing one.
    ASSERT_EQ(account->CreateMailbox("Play"), CIMAP4Account::resultOk);
    // Renaming onto an existing mailbox or into the mailbox's own subtree is refused. Renaming to
    // Archive/2025 makes the missing parent and moves Old along.
    EXPECT_EQ(account->RenameMailbox("Work", "Play"), CIMAP4Account::resultExists);
    EXPECT_EQ(account->RenameMailbox("Work", "Work/Inner"), CIMAP4Account::resultInvalidName);
    EXPECT_EQ(account->RenameMailbox("Work", "Archive/2025"), CIMAP4Account::resultOk);
    EXPECT_TRUE(KVL::CDirectory::Exists(Box("Archive/2025/Old").c_str()));
    EXPECT_FALSE(KVL::CDirectory::Exists(Box("Work").c_str()));

    // RENAME INBOX moves its mails and leaves INBOX empty.
    ASSERT_NE(Deliver(Box(), Mail("inbox mail")), 0u);
    // The mail moves to Saved, and INBOX no longer holds it.
    EXPECT_EQ(account->RenameMailbox("INBOX", "Saved"), CIMAP4Account::resultOk);
    EXPECT_EQ(Read("spool/alice/Saved/1.eml"), Mail("inbox mail"));
    EXPECT_FALSE(KVL::CFile::Exists(Box("1.eml").c_str()));
    account->Release();
}

TEST_F(StoreAccountTest, SessionsOfARemovedAccountWriteNothingIntoOneMadeAgainUnderItsName) {
    CIMAP4Account* old = Login();
    ASSERT_EQ(old->CreateMailbox("Work"), CIMAP4Account::resultOk);
    CIMAP4Mailbox* work = CIMAP4Mailbox::Open(old, "Work", false);
    ASSERT_NE(work, nullptr);
    // Removal detaches alice's folder while the old sessions still hold the account and a mailbox.
    // A new alice is then made under the same name, with its own config and a Work folder.
    ASSERT_EQ(CAccountRemoval::Remove(PathOf("spool").c_str(), "alice", 1000), CAccountRemoval::EResult::detached);
    MakeAccount("alice", "secret", "Password: plain\nNextUID: 1\n");
    MakeFolder("spool/alice/Work");

    // Every change of the old sessions fails; the new account stays as it was made.
    EXPECT_EQ(old->CreateMailbox("Other"), CIMAP4Account::resultFailed);
    EXPECT_EQ(old->DeleteMailbox("Work"), CIMAP4Account::resultFailed);
    EXPECT_FALSE(old->Subscribe("Work"));
    EXPECT_EQ(CIMAP4Mailbox::Open(old, "INBOX", false), nullptr);
    work->SetFlags(1, kFlagSeen);
    EXPECT_FALSE(work->SaveFlags());
    EXPECT_EQ(work->Copy(Box("password").c_str(), 0), 0u);
    // The new config is untouched, and none of the files the old sessions would write exist.
    EXPECT_EQ(Read("spool/alice/config"), "Password: plain\nNextUID: 1\n");
    EXPECT_FALSE(KVL::CFile::Exists(Box("Other").c_str()));
    EXPECT_FALSE(KVL::CFile::Exists(Box("Work/flags").c_str()));
    EXPECT_FALSE(KVL::CFile::Exists(Box("subscriptions").c_str()));
    EXPECT_FALSE(KVL::CFile::Exists(Box("Work/config").c_str()));

    // A new login gets the account there now.
    CIMAP4Account* fresh = Login();
    ASSERT_NE(fresh, nullptr);
    // A new login gets a different account object.
    EXPECT_NE(fresh, old);
    CIMAP4Mailbox* box = CIMAP4Mailbox::Open(fresh, "Work", false);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(box, work);  // the old one, still held, is out of the pool
    // The new mailbox accepts a copy where the old one did not.
    EXPECT_NE(box->Copy(Box("password").c_str(), 0), 0u);
    // Every reference taken above is released, the old ones included.
    box->Release();
    work->Release();
    fresh->Release();
    old->Release();
}
