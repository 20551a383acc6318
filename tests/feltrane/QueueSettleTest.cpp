// Whether a queue file is whole: a file renamed in is taken at once, one held open by a
// writer is not, and one seen being written is taken once it is still.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "QueueSettle.h"
#include "kvl/CDirectory.h"

namespace {

class QueueSettleTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/queuesettletest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { KVL::CDirectory::Delete(m_dir.c_str()); }
    std::string Path(const char* name) { return m_dir + "/" + name; }
    // The file's data last changed this many seconds from now (negative: in the past).
    void SetModified(const std::string& path, int seconds) {
        struct timespec times[2] = {{std::time(nullptr), 0}, {std::time(nullptr) + seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    std::string m_dir;
};

TEST_F(QueueSettleTest, RenamedInIsTakenAtOnce) {
    std::string temp = Path("a.eml.tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\r\n", 3), 3);
    ::close(fd);
    ASSERT_EQ(::rename(temp.c_str(), Path("a.eml").c_str()), 0);
    CQueueSettle settle;
    EXPECT_EQ(settle.Look("a.eml", Path("a.eml")), CQueueSettle::State::still);
    EXPECT_EQ(settle.GetWatchedCount(), 0u);
    EXPECT_EQ(settle.Look("gone.eml", Path("gone.eml")), CQueueSettle::State::gone);
    ASSERT_EQ(::mkfifo(Path("fifo.eml").c_str(), 0600), 0);
    EXPECT_EQ(settle.Look("fifo.eml", Path("fifo.eml")), CQueueSettle::State::gone);
}

TEST_F(QueueSettleTest, AFileIsTakenOnceItsWriterIsDone) {
    std::string path = Path("b.eml");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "X-Envelope-To: a@b\r\n", 20), 20);
    CQueueSettle settle;
    // Held open by its writer: never taken, whatever its time.
    SetModified(path, -3600);
    EXPECT_EQ(settle.Look("b.eml", path), CQueueSettle::State::changing);
    EXPECT_EQ(settle.GetWatchedCount(), 1u);
    // More written, then closed: one more look shows it still.
    ASSERT_EQ(::write(fd, "\r\nbody\r\n", 8), 8);
    ::close(fd);
    EXPECT_EQ(settle.Look("b.eml", path), CQueueSettle::State::changing);
    EXPECT_EQ(settle.Look("b.eml", path), CQueueSettle::State::still);
    EXPECT_EQ(settle.GetWatchedCount(), 0u);
}

TEST_F(QueueSettleTest, FilesGoneFromTheFolderAreForgotten) {
    std::string path = Path("c.eml");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    CQueueSettle settle;
    EXPECT_EQ(settle.Look("c.eml", path), CQueueSettle::State::changing);
    settle.Keep({"a.eml", "c.eml"});
    EXPECT_EQ(settle.GetWatchedCount(), 1u);
    settle.Keep({"a.eml", "d.eml"});
    EXPECT_EQ(settle.GetWatchedCount(), 0u);
    ::close(fd);
}

}  // namespace
