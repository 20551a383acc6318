// The record of mail files served but not removed: what it records comes back after a
// restart, stands only for the file it was made for, and goes with the file.
#include <cstdio>
#include <string>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "../kvl/TempFolder.h"
#include "ServedFiles.h"

namespace {

class ServedFilesTest : public TempFolderTest {
protected:
    std::string Record() const { return PathOf("servedfiles"); }
    bool Exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
};

TEST_F(ServedFilesTest, WhatIsRecordedHoldsOverARestartForThatFileOnly) {
    // Names with a blank, a percent sign and a line end, as a file dropped in by hand may have.
    const std::vector<std::string> names = {"sent.eml", "a b%20c.eml", "line\nend.eml"};
    for (const std::string& name : names) WriteRaw(name, "mail");
    WriteRaw("part.eml", "mail to three");
    {
        CServedFiles served(Record());
        for (const std::string& name : names) EXPECT_TRUE(served.AddServed(PathOf(name).c_str()));
        EXPECT_TRUE(served.AddRecipients(PathOf("part.eml").c_str(), {"<a@x.test>"}));
        EXPECT_TRUE(served.AddRecipients(PathOf("part.eml").c_str(), {"<b c@x.test>"}));
        EXPECT_FALSE(served.AddServed(PathOf("never.eml").c_str()));
    }
    CServedFiles restarted(Record());
    restarted.Load();
    EXPECT_EQ(restarted.GetCount(), names.size() + 1);
    for (const std::string& name : names) EXPECT_TRUE(restarted.IsServed(PathOf(name).c_str())) << name;
    EXPECT_FALSE(restarted.IsServed(PathOf("part.eml").c_str()));
    EXPECT_EQ(restarted.ServedRecipients(PathOf("part.eml").c_str()),
              (std::set<std::string>{"<a@x.test>", "<b c@x.test>"}));

    // Another file under a recorded name (a new inode) is no file served: the record goes.
    ASSERT_EQ(::unlink(PathOf("sent.eml").c_str()), 0);
    WriteRaw("other", "another mail");
    ASSERT_EQ(::rename(PathOf("other").c_str(), PathOf("sent.eml").c_str()), 0);
    EXPECT_FALSE(restarted.IsServed(PathOf("sent.eml").c_str()));
    EXPECT_EQ(restarted.GetCount(), names.size());
}

TEST_F(ServedFilesTest, ASweepRemovesTheFilesServedWholeAndTheRecordWithThem) {
    WriteRaw("sent.eml", "mail");
    WriteRaw("part.eml", "mail");
    WriteRaw("gone.eml", "mail");
    CServedFiles served(Record());
    served.AddServed(PathOf("sent.eml").c_str());
    served.AddServed(PathOf("gone.eml").c_str());
    served.AddRecipients(PathOf("part.eml").c_str(), {"<a@x.test>"});
    ASSERT_EQ(::unlink(PathOf("gone.eml").c_str()), 0);
    served.Sweep(100);
    EXPECT_FALSE(Exists(PathOf("sent.eml")));
    // A file served in part waits for its other recipients.
    EXPECT_TRUE(Exists(PathOf("part.eml")));
    EXPECT_EQ(served.GetCount(), 1u);
    // The agent rewrote or removed it: nothing is left, nor is the record's file.
    served.Forget(PathOf("part.eml").c_str());
    EXPECT_EQ(served.GetCount(), 0u);
    EXPECT_FALSE(Exists(Record()));
}

TEST_F(ServedFilesTest, ARecordThatCannotBeWrittenIsKeptAndWrittenLater) {
    WriteRaw("part.eml", "mail");
    std::string folder = PathOf("cfg");  // missing for now
    CServedFiles served(folder + "/servedfiles");
    EXPECT_TRUE(served.AddRecipients(PathOf("part.eml").c_str(), {"<a@x.test>"}));
    EXPECT_EQ(served.ServedRecipients(PathOf("part.eml").c_str()), std::set<std::string>{"<a@x.test>"});
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    served.Sweep(100);
    CServedFiles restarted(folder + "/servedfiles");
    restarted.Load();
    EXPECT_EQ(restarted.ServedRecipients(PathOf("part.eml").c_str()), std::set<std::string>{"<a@x.test>"});
}

TEST_F(ServedFilesTest, EachRecordIsAppendedAndALastLineCutShortIsPassedOver) {
    for (const char* name : {"a.eml", "b.eml", "c.eml"}) WriteRaw(name, "mail");
    CServedFiles served(Record());
    ASSERT_TRUE(served.AddServed(PathOf("a.eml").c_str()));
    struct stat first {}, second {};
    ASSERT_EQ(::stat(Record().c_str(), &first), 0);
    ASSERT_TRUE(served.AddServed(PathOf("b.eml").c_str()));
    ASSERT_EQ(::stat(Record().c_str(), &second), 0);
    // The same file, one line longer: the earlier record is not written again.
    EXPECT_EQ(second.st_ino, first.st_ino);
    std::string text = ReadRaw("servedfiles");
    EXPECT_NE(text.substr(0, static_cast<std::size_t>(first.st_size)).find("a.eml\n"), std::string::npos);
    EXPECT_EQ(text.find('\n', static_cast<std::size_t>(first.st_size)), text.size() - 1);

    // A kill in the middle of an append leaves a line without its end.
    for (const char* cut : {"part 1 2", "whole 1 2 3 4 /x", "+ <c@x.te"}) {
        SCOPED_TRACE(cut);
        WriteRaw("servedfiles", text + cut);
        CServedFiles restarted(Record());
        restarted.Load();
        EXPECT_EQ(restarted.GetCount(), 2u);
        ASSERT_TRUE(restarted.AddRecipients(PathOf("c.eml").c_str(), {"<c@x.test>"}));
        CServedFiles again(Record());
        again.Load();
        // The part cut short is gone: the new record's line follows the earlier ones.
        std::string now = ReadRaw("servedfiles");
        ASSERT_EQ(now.compare(0, text.size(), text), 0);
        std::string added = now.substr(text.size(), now.find('\n', text.size()) - text.size());
        EXPECT_EQ(added.compare(0, 5, "part "), 0) << added;
        EXPECT_EQ(added.substr(added.size() - 5), "c.eml") << added;
        EXPECT_TRUE(again.IsServed(PathOf("b.eml").c_str()));
        EXPECT_EQ(again.ServedRecipients(PathOf("c.eml").c_str()), std::set<std::string>{"<c@x.test>"});
    }
}

TEST_F(ServedFilesTest, TwoRecordersOfOneFileKeepEachOthersRecords) {
    for (const char* name : {"a.eml", "b.eml", "c.eml"}) WriteRaw(name, "mail");
    CServedFiles first(Record()), second(Record());
    first.AddServed(PathOf("a.eml").c_str());
    second.AddServed(PathOf("b.eml").c_str());
    first.AddRecipients(PathOf("c.eml").c_str(), {"<c@x.test>"});
    // The second one's file goes, and with it its last record: the record is written anew.
    ASSERT_EQ(::unlink(PathOf("b.eml").c_str()), 0);
    second.Forget(PathOf("b.eml").c_str());
    CServedFiles restarted(Record());
    restarted.Load();
    EXPECT_EQ(restarted.GetCount(), 2u);
    EXPECT_TRUE(restarted.IsServed(PathOf("a.eml").c_str()));
    EXPECT_EQ(restarted.ServedRecipients(PathOf("c.eml").c_str()), std::set<std::string>{"<c@x.test>"});
}

// Something else put at the record's name (a link, a FIFO) is replaced by the record, as a
// save always did, rather than keeping every later record in memory only; a link's target
// is left as it was.
TEST_F(ServedFilesTest, ALinkOrFifoAtTheRecordsNameIsReplacedByTheRecord) {
    WriteRaw("a.eml", "mail");
    struct Case {
        const char* name;
        bool fifo;
    } cases[] = {{"link", false}, {"fifo", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Record().c_str());
        WriteRaw("target", "kept");
        if (c.fifo) ASSERT_EQ(::mkfifo(Record().c_str(), 0600), 0);
        else ASSERT_EQ(::symlink(PathOf("target").c_str(), Record().c_str()), 0);
        {
            CServedFiles served(Record());
            served.Load();  // refused, without waiting for a writer of the FIFO
            EXPECT_TRUE(served.AddServed(PathOf("a.eml").c_str()));
        }
        struct stat st {};
        ASSERT_EQ(::lstat(Record().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadRaw("target"), "kept");
        CServedFiles restarted(Record());
        restarted.Load();
        EXPECT_TRUE(restarted.IsServed(PathOf("a.eml").c_str()));
    }
}

}  // namespace
