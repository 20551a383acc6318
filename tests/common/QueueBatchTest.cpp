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

// A batch of a run at work: open, its lock held on a thread of its own until Finish.
class CLiveBatch {
public:
    explicit CLiveBatch(const std::string& queue)
        : m_thread([this, queue] {
              CQueueBatch batch(queue.c_str());
              batch.Open({"", "live@remote.test", ""});
              m_opened.set_value(std::string(batch.GetFolder()));
              m_done.get_future().wait();
          }),
          m_strFolder(m_opened.get_future().get()) {}
    void Finish() {
        m_done.set_value();
        m_thread.join();
    }
    const std::string& GetFolder() const { return m_strFolder; }

private:
    std::promise<std::string> m_opened;
    std::promise<void> m_done;
    std::thread m_thread;
    std::string m_strFolder;
};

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
    // batch: the batch folder the Message-ID is taken for (none: counted at once).
    CPostRecord::Result Take(const char* id, const std::string& batch = "") {
        CPostRecord record(PathOf("news.posted").c_str(), 30, 200);
        return record.Take(id, "ann@example.test", "ann@example.test", CRecordClock(),
                           batch.empty() ? nullptr : batch.c_str());
    }
    std::string BatchPath(const std::string& name) const { return Batches() + "/" + name; }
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
    // Taken by a run before the record named batches; then one taken for its batch, and one
    // whose batch is another's.
    ASSERT_EQ(Take("taken@remote.test"), CPostRecord::Result::distribute);
    ASSERT_EQ(Take("new@remote.test", BatchPath("3")), CPostRecord::Result::distribute);
    ASSERT_EQ(Take("other@remote.test", BatchPath("9")), CPostRecord::Result::distribute);
    CQueueBatch::SJob whole{record.c_str(), "whole%1@remote.test\t", "/in/w.eml"};
    std::string wholeFolder = Leftover("1", "job.whole", {record.c_str(), "whole%251@remote.test%09", "/in/w.eml"},
                                       {"20000.eml", "20001.eml"});
    Leftover("2", "job.taken", {record.c_str(), "taken@remote.test", "/in/t.eml"}, {"30000.eml", "30001.eml.tmp"});
    Leftover("3", "job.new", {record.c_str(), "new@remote.test", "/in/n.eml"}, {"40000.eml"});
    Leftover("5", "job.new", {record.c_str(), "other@remote.test", "/in/o.eml"}, {});
    // One whose run died before it noted its job.
    MakeFolder(std::string("queue/") + CQueueBatch::kFolderName + "/4");
    // A batch of a run at work (its lock held elsewhere) is left alone.
    CLiveBatch live(Queue());
    std::string liveFolder = live.GetFolder();

    std::vector<CQueueBatch::SJob> finished = CQueueBatch::Recover(Queue().c_str());
    EXPECT_EQ(Names(Batches()), (std::set<std::string>{liveFolder.substr(liveFolder.rfind('/') + 1)}));
    live.Finish();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0] == whole);
    EXPECT_EQ(Names(Queue()), (std::set<std::string>{"20000.eml", "20001.eml"}));
    EXPECT_TRUE(Names(Batches()).empty());
    // The posts whose batches were undone may be run again; one taken for another batch
    // stays taken.
    EXPECT_EQ(Take("taken@remote.test"), CPostRecord::Result::distribute);
    EXPECT_EQ(Take("new@remote.test"), CPostRecord::Result::distribute);
    EXPECT_EQ(Take("other@remote.test"), CPostRecord::Result::repeated);
    struct stat st {};
    EXPECT_NE(::lstat(wholeFolder.c_str(), &st), 0);
    EXPECT_EQ(m_log->Count("of a run that stopped midway"), 4);
}

TEST_F(QueueBatchTest, ARecordedPostCountsOnlyWhileItsBatchIsNotLeftUndone) {
    std::string record = PathOf("news.posted");
    CLiveBatch live(Queue());
    // name, what stands at the batch the record names, whether the post counts
    struct Case {
        const char* id;
        std::string batch;
        CPostRecord::Result again;
    };
    const Case cases[] = {
        {"open@remote.test", Leftover("1", "job.new", {record.c_str(), "open@remote.test", ""}, {"1.eml"}),
         CPostRecord::Result::distribute},
        {"whole@remote.test", Leftover("2", "job.whole", {record.c_str(), "whole@remote.test", ""}, {"2.eml"}),
         CPostRecord::Result::repeated},
        {"gone@remote.test", BatchPath("3"), CPostRecord::Result::repeated},
        {"live@remote.test", live.GetFolder(), CPostRecord::Result::repeated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(Take(c.id, c.batch), CPostRecord::Result::distribute);
        EXPECT_EQ(Take(c.id, BatchPath("new")), c.again);
    }
    live.Finish();
    // A batch undone in the run (as an exception leaving the distribution undoes it) has
    // the Message-ID it was taken for forgotten.
    {
        CQueueBatch batch(Queue().c_str());
        ASSERT_TRUE(batch.Open({record.c_str(), "thrown@remote.test", ""}));
        ASSERT_EQ(Take("thrown@remote.test", std::string(batch.GetFolder())), CPostRecord::Result::distribute);
    }
    EXPECT_EQ(Take("thrown@remote.test"), CPostRecord::Result::distribute);
}
