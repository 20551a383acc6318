// Mailbox size and wildcard file lists.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MailTestSupport.h"
#include "common/FileList.h"

using FileListTest = MailTest;

// The expected 3507 is 1000 + 2000 + 500 + 7: config fails the pattern, and box.eml is entered as
// a folder, so only its 4.eml adds bytes; an empty log shows the walk met no error.
TEST_F(FileListTest, FolderSizeCountsMatchingFilesInTheWholeTree) {
    MakeFolder("acct");
    Write("acct/1.eml", std::string(1000, 'a'));
    Write("acct/2.eml", std::string(2000, 'b'));
    Write("acct/config", std::string(5000, 'c'));
    MakeFolder("acct/sub");
    Write("acct/sub/3.eml", std::string(500, 'd'));
    MakeFolder("acct/box.eml");  // a folder matching the pattern adds nothing itself
    Write("acct/box.eml/4.eml", std::string(7, 'e'));
    EXPECT_EQ(GetFolderSize(PathOf("acct").c_str(), "*.eml"), 3507u);
    EXPECT_EQ(m_log->Lines().size(), 0u);
}

TEST_F(FileListTest, FolderSizeDoesNotFollowLinks) {
    MakeFolder("acct");
    MakeFolder("elsewhere");
    Write("elsewhere/big.eml", std::string(100000, 'x'));
    Write("acct/1.eml", std::string(10, 'a'));
    // One link leads out to a large file and one loops back to acct itself; a total of 10 shows
    // neither is followed, so the loop cannot make the walk recurse.
    ASSERT_EQ(symlink(PathOf("elsewhere").c_str(), PathOf("acct/link").c_str()), 0);
    ASSERT_EQ(symlink(PathOf("acct").c_str(), PathOf("acct/loop").c_str()), 0);
    std::uint64_t size = GetFolderSize(PathOf("acct").c_str(), "*.eml");
    EXPECT_EQ(size, 10u);
}

// A mailbox beyond 4 GiB must not wrap (sparse files: no real disk use).
TEST_F(FileListTest, FolderSizeIsSixtyFourBit) {
    MakeFolder("acct");
    for (const char* name : {"acct/1.eml", "acct/2.eml"}) {
        int fd = open(PathOf(name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Each file is set to 3 GiB without writing data, so two of them total 6 GiB, more than a
        // 32-bit count can hold.
        ASSERT_EQ(ftruncate(fd, 3LL << 30), 0);
        close(fd);
    }
    EXPECT_EQ(GetFolderSize(PathOf("acct").c_str(), "*.eml"), 6ULL << 30);
}

TEST_F(FileListTest, MissingFolderLogsOnceAndCountsZero) {
    // A missing folder gives 0 and exactly one log line at level 3, naming both where the
    // exception was thrown and where it was caught.
    EXPECT_EQ(GetFolderSize(PathOf("nothing").c_str(), "*.eml"), 0u);
    auto lines = m_log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_NE(lines[0].text.find("CFileException(SysError=3 (not a directory), LibError=-1) at KVL/CFileFind:"), std::string::npos);
    EXPECT_NE(lines[0].text.find("caught at Common/FileList:"), std::string::npos);
}

TEST_F(FileListTest, FileListCases) {
    Write("a.txt", "a");
    Write("b.txt", "b");
    Write("c.dat", "c");
    KVL::CList<KVL::CString> list;
    EXPECT_TRUE(GetFileList(PathOf("*.txt").c_str(), list));
    std::vector<std::string> got;
    for (int i = 0; i < list.GetCount(); ++i) got.push_back(list.GetAt(i).GetBuffer());
    // Sorting makes the check independent of the order in which matches are found; the entries are
    // full paths.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{PathOf("a.txt"), PathOf("b.txt")}));

    KVL::CList<KVL::CString> empty;
    EXPECT_FALSE(GetFileList(PathOf("*.none").c_str(), empty));
    // The result reports whether the list holds any element, so the two names from the first call
    // make this true despite no new match.
    EXPECT_TRUE(GetFileList(PathOf("*.none").c_str(), list));  // earlier elements count

    testing::internal::CaptureStderr();
    EXPECT_FALSE(GetFileList(PathOf("missing/*.txt").c_str(), empty));
    // A missing folder holds no match: the caller's message says so, the log keeps the rest.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m_log->Count("caught at Common/FileList:", 3), 1);
}
