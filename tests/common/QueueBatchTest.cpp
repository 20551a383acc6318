// A list program's queue files reach the queue all together or not at all, also when the
// run that wrote them stopped midway.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "MailFolder.h"
#include "common/PostRecord.h"
#include "common/QueueBatch.h"

using ECommit = CQueueBatch::ECommit;

class QueueBatchTest : public MailFolderTest {
protected:
    void SetUp() override {
        MailFolderTest::SetUp();
        MakeFolder("queue");
    }
    std::string Queue() const { return PathOf("queue"); }
    std::string Batches() const { return PathOf(std::string("queue/") + CQueueBatch::kFolderName); }
    static std::set<std::string> Names(const std::string& folder) {
        std::set<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.') names.insert(entry->d_name);
            ::closedir(dir);
        }
        return names;
    }
    // A batch as a run that died left it: its folder with these files, no lock held.
    std::string Leftover(const std::string& name, const std::string& state, const CQueueBatch::SJob& job,
                         const std::set<std::string>& files) {
        ::mkdir(Batches().c_str(), 0700);
        std::string folder = std::string(CQueueBatch::kFolderName) + "/" + name;
        MakeFolder("queue/" + folder);
        Write("queue/" + folder + "/" + state, "record: " + std::string(job.strRecordPath) +
                                                   "\nmessage-id: " + std::string(job.strMessageId) +
                                                   "\nmail: " + std::string(job.strMailPath) + "\n");
        for (const std::string& file : files) Write("queue/" + folder + "/" + file, "X-Envelope-To: a@x\r\n\r\nb\r\n");
        return PathOf("queue/" + folder);
    }
    CPostRecord::Result Take(const char* id) {
        CPostRecord record(PathOf("news.posted").c_str(), 30, 200);
        return record.Take(id, "ann@example.test", "ann@example.test", CRecordClock());
    }
};

TEST_F(QueueBatchTest, FilesReachTheQueueOnlyWhenTheBatchIsCommitted) {
    CQueueBatch batch(Queue().c_str());
    ASSERT_TRUE(batch.Open({"", "m1@remote.test", "/in/m.eml"}));
    for (const char* name : {"10000.eml", "10001.eml", "10002.eml"}) {
        std::ofstream(std::string(batch.PathOf(name))) << "X-Envelope-To: a@x\r\n\r\nb\r\n";
        batch.Add(name);
    }
    EXPECT_TRUE(Names(Queue()).empty());
    // A name another writer took meanwhile is never overwritten.
    Write("queue/10001.eml", "another mail");
    ASSERT_EQ(batch.Commit(), ECommit::queued);
    EXPECT_EQ(Names(Queue()), (std::set<std::string>{"10000.eml", "10001.eml", "10001-1.eml", "10002.eml"}));
    EXPECT_EQ(Read("queue/10001.eml"), "another mail");
    batch.Close();
    EXPECT_TRUE(Names(Batches()).empty());
}

TEST_F(QueueBatchTest, AnAbandonedBatchLeavesNothing) {
    {
        CQueueBatch batch(Queue().c_str());
        ASSERT_TRUE(batch.Open({"", "", ""}));
        std::ofstream(std::string(batch.PathOf("1.eml"))) << "x";
        batch.Add("1.eml");
        // Gone with the object unless committed.
    }
    EXPECT_TRUE(Names(Queue()).empty());
    EXPECT_TRUE(Names(Batches()).empty());
}

TEST_F(QueueBatchTest, RecoveryQueuesWholeBatchesAndUndoesTheOthers) {
    std::string record = PathOf("news.posted");
    ASSERT_EQ(Take("taken@remote.test"), CPostRecord::Result::distribute);
    ASSERT_EQ(Take("new@remote.test"), CPostRecord::Result::distribute);
    CQueueBatch::SJob whole{record.c_str(), "whole%1@remote.test\t", "/in/w.eml"};
    std::string wholeFolder = Leftover("1", "job.whole", {record.c_str(), "whole%251@remote.test%09", "/in/w.eml"},
                                       {"20000.eml", "20001.eml"});
    Leftover("2", "job.taken", {record.c_str(), "taken@remote.test", "/in/t.eml"}, {"30000.eml", "30001.eml.tmp"});
    Leftover("3", "job.new", {record.c_str(), "new@remote.test", "/in/n.eml"}, {"40000.eml"});
    // One whose run died before it noted its job.
    MakeFolder(std::string("queue/") + CQueueBatch::kFolderName + "/4");
    // A batch of a run at work (its lock held elsewhere) is left alone.
    std::promise<std::string> opened;
    std::promise<void> done;
    std::thread live([&] {
        CQueueBatch batch(Queue().c_str());
        batch.Open({"", "live@remote.test", ""});
        opened.set_value(std::string(batch.GetFolder()));
        done.get_future().wait();
    });
    std::string liveFolder = opened.get_future().get();

    std::vector<CQueueBatch::SJob> finished = CQueueBatch::Recover(Queue().c_str());
    EXPECT_EQ(Names(Batches()), (std::set<std::string>{liveFolder.substr(liveFolder.rfind('/') + 1)}));
    done.set_value();
    live.join();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0] == whole);
    EXPECT_EQ(Names(Queue()), (std::set<std::string>{"20000.eml", "20001.eml"}));
    EXPECT_TRUE(Names(Batches()).empty());
    // The post whose batch was undone may be run again; the one not yet taken stays taken.
    EXPECT_EQ(Take("taken@remote.test"), CPostRecord::Result::distribute);
    EXPECT_EQ(Take("new@remote.test"), CPostRecord::Result::repeated);
    struct stat st {};
    EXPECT_NE(::lstat(wholeFolder.c_str(), &st), 0);
    EXPECT_EQ(m_log->Count("of a run that stopped midway"), 3);
}
