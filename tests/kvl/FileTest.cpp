// Files, text files, folder search, folder operations and paths.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "kvl/CDirectory.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CTextFile.h"

using KVL::CFile;
using KVL::CFileException;
using KVL::CTextFile;

namespace {
// Runs fn and returns the (library, system) error of the CFileException it raises.
template <typename Fn>
std::pair<int, unsigned> ErrorOf(Fn fn) {
    // Only a CFileException is caught; any other exception passes through to the test.
    try {
        fn();
    } catch (const CFileException& e) {
        return {e.GetLibError(), e.GetSysError()};
    }
    // Reached when fn returned normally. It records a non-fatal failure and returns {0, 0}, which
    // matches no expected pair.
    ADD_FAILURE() << "no CFileException";
    return {0, 0};
}
}  // namespace

using FileTest = TempFolderTest;

TEST_F(FileTest, OpenRefusesFlagsWithoutTypeOrCreateWithoutWrite) {
    std::string path = PathOf("x");
    // Both refusals below give the same pair, and neither leaves a file behind.
    CFile f;
    EXPECT_EQ(ErrorOf([&] { f.Open(path.c_str(), CFile::typeText | CFile::modeCreate); }),
              (std::pair<int, unsigned>{22, 160}));
    EXPECT_EQ(ErrorOf([&] { f.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite); }),
              (std::pair<int, unsigned>{22, 160}));
    EXPECT_FALSE(CFile::Exists(path.c_str()));
    // The flag word is given as a raw number here, and the missing file makes the open fail
    // without leaving f open.
    EXPECT_EQ(ErrorOf([&] { f.Open(PathOf("missing").c_str(), 0x8000); }), (std::pair<int, unsigned>{2, 2}));
    EXPECT_FALSE(f.IsOpen());
}

TEST_F(FileTest, ShareModesExcludeEachOtherWithoutTruncating) {
    WriteRaw("cfg", "abc");
    std::string path = PathOf("cfg");
    CFile reader;
    reader.Open(path.c_str(), CFile::typeText | CFile::shareDenyWrite);  // read, others may read
    CFile secondReader;
    secondReader.Open(path.c_str(), 0x4020);
    CFile plain;
    plain.Open(path.c_str(), CFile::typeBinary);  // no share bit: deny none
    CFile writer;
    // Refused while two readers hold deny-write. The numeric and the named flag forms are expected
    // to fail alike.
    EXPECT_EQ(ErrorOf([&] { writer.Open(path.c_str(), 0x4311); }), (std::pair<int, unsigned>{13, 32}));
    EXPECT_EQ(ErrorOf([&] { writer.Open(path.c_str(), CFile::typeText | CFile::modeWrite | CFile::shareDenyWrite); }),
              (std::pair<int, unsigned>{13, 32}));
    EXPECT_EQ(ReadRaw("cfg"), "abc");  // the refused open did not truncate
    reader.Close();
    secondReader.Close();
    // Succeeds once both deny-write readers are closed, even though plain is still open, since it
    // holds no share bit.
    writer.Open(path.c_str(), 0x4311);
    CFile lateReader;
    // The roles are now reversed: the open writer refuses a new reader.
    EXPECT_EQ(ErrorOf([&] { lateReader.Open(path.c_str(), 0x4020); }), (std::pair<int, unsigned>{13, 32}));
    // The writer's successful open emptied the file, unlike its refused opens earlier.
    EXPECT_EQ(ReadRaw("cfg"), "");
}

// Whether a reader's share lock on path is free at once, without waiting.
bool SharesAtOnce(const std::string& path) {
    // LOCK_NB makes flock fail at once instead of waiting when another holder has an exclusive
    // lock. A file that cannot be opened also counts as not free.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool free = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// A writer's file written aside, closed and renamed in while a child started meanwhile still
// holds a copy of its descriptor (as between a spawn and its exec): the writer's lock goes
// with its Close, and readers share the file under its live name at once.
TEST_F(FileTest, CloseLetsGoOfTheShareLockThatAChildsCopyOfTheDescriptorHolds) {
    WriteRaw("cfg", "old");
    std::string path = PathOf("cfg");
    std::string temp = PathOf("cfg.tmp");
    // A flock lock belongs to the open file description, which fork shares with the child. The
    // writer must let go of the lock itself, or the child's copy would keep it alive.
    struct Case {
        const char* name;
        bool text;       // a CTextFile, else a CFile
        bool destroyed;  // let go by its destructor, else by Close
    };
    const Case cases[] = {
        {"file closed", false, false},
        {"file destroyed", false, true},
        {"text file closed", true, false},
        {"text file destroyed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child blocks on this pipe until both write ends close, which happens only after the
        // checks below. This keeps its copy of the descriptor alive through them.
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        pid_t child = -1;
        {
            CFile plain;
            CTextFile text;
            CFile& writer = c.text ? text : plain;
            writer.Open(temp.c_str(), CFile::typeText | CFile::modeFresh | CFile::modeWrite | CFile::shareExclusive);
            writer.Write("new", 3);
            // The child keeps its copy of the descriptor until the pipe ends.
            child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                char b;
                ::close(pipeEnds[1]);
                // read returns 0 once every write end is closed and is retried on EINTR. _exit
                // then ends the child without running the parent's exit handlers or test teardown.
                while (::read(pipeEnds[0], &b, 1) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
            // In the destroyed cases, the writer is let go only when the block ends and its
            // destructor runs.
            if (!c.destroyed) writer.Close();
        }
        // The rename happens only after the writer is gone, as in a write-aside-then-rename
        // update.
        ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
        EXPECT_TRUE(SharesAtOnce(path));
        EXPECT_EQ(ReadRaw("cfg"), "new");
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        // Reaps the child after the pipe closes, so no zombie is left between cases.
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

// A reader that meets a writer's lock held for a moment waits for it rather than failing.
TEST_F(FileTest, AReaderWaitsOutAWritersLockHeldForAMoment) {
    WriteRaw("cfg", "abc");
    std::string path = PathOf("cfg");
    auto writer = std::make_unique<CFile>();
    writer->Open(path.c_str(), CFile::typeText | CFile::modeWrite | CFile::shareExclusive);
    // The lock is released only after about 100 ms.
    std::thread closer([&writer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writer->Close();
    });
    CTextFile reader;
    // Passes only if Open keeps trying at least that long instead of failing at the first refusal.
    EXPECT_NO_THROW(reader.Open(path.c_str(), CFile::typeText | CFile::shareDenyWrite));
    closer.join();
}

TEST_F(FileTest, BinaryFilesAreByteExact) {
    std::string path = PathOf("b");
    // sizeof includes the terminator, giving 9 bytes: CR, LF, an embedded NUL and a trailing CR.
    // Byte 3 is 'b', so Seek(3) then Read(2) yields "b\n" and leaves the position at 5.
    const char data[] = "a\r\nb\n\0c\r";
    {
        CFile f;
        f.Open(path.c_str(), 0x8311);
        f.Write(data, sizeof data);
        f.Close();
    }
    // Every byte comes back unchanged, so the binary type translates no line endings.
    EXPECT_EQ(ReadRaw("b"), std::string(data, sizeof data));
    CFile f;
    f.Open(path.c_str(), CFile::typeBinary);
    char buffer[64];
    EXPECT_EQ(f.Seek(3, 0), 3);
    EXPECT_EQ(f.Read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "b\n");
    EXPECT_EQ(f.GetPosition(), 5);
    // From the end, -1 lands on byte 8, the terminator. The next read gets that 1 byte and sets
    // EOF, and the read after it returns 0.
    EXPECT_EQ(f.Seek(-1, 2), static_cast<long>(sizeof data) - 1);
    EXPECT_FALSE(f.IsEOF());
    EXPECT_EQ(f.Read(buffer, 10), 1);
    EXPECT_TRUE(f.IsEOF());
    EXPECT_EQ(f.Read(buffer, 10), 0);
    // A negative count raises rather than returning a length.
    EXPECT_EQ(ErrorOf([&] { f.Read(buffer, -1); }), (std::pair<int, unsigned>{22, 87}));
}

TEST_F(FileTest, DeleteOnCloseLeavesNoName) {
    std::string path = PathOf("spool.tmp");
    CFile f;
    f.Open(path.c_str(), CFile::typeBinary | CFile::modeCreate | CFile::modeReadWrite | CFile::modeExclusive |
                             CFile::modeDeleteOnClose);
    // The name is already gone right after Open, yet the descriptor still writes and reads back
    // the 5 bytes.
    EXPECT_FALSE(CFile::Exists(path.c_str()));
    f.Write("hello", 5);
    f.Seek(0, 0);
    char buffer[8] = {};
    EXPECT_EQ(f.Read(buffer, 8), 5);
    EXPECT_STREQ(buffer, "hello");
}

TEST_F(FileTest, OpenAtReadsTheFolderHeldOpenAndStatusIsTheOpenFiles) {
    // A folder renamed away and another made at its name: what is held open is what is read.
    ASSERT_EQ(::mkdir(PathOf("box").c_str(), 0700), 0);
    WriteRaw("box/1.eml", "old mail");
    int folder = ::open(PathOf("box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The folder held open is renamed to "gone", and a new "box" with a different 1.eml takes its
    // name.
    ASSERT_EQ(::rename(PathOf("box").c_str(), PathOf("gone").c_str()), 0);
    ASSERT_EQ(::mkdir(PathOf("box").c_str(), 0700), 0);
    WriteRaw("box/1.eml", "the new mail");
    CFile f;
    f.OpenAt(folder, "1.eml", CFile::typeBinary | CFile::modeRead | CFile::modeRegularOnly);
    KVL::CFileStatus status;
    f.GetStatus(status);
    // The size is the held file's 8 bytes ("old mail"), not the 12 of "the new mail".
    EXPECT_EQ(status.m_nSize, 8u);
    char buffer[16] = {};
    EXPECT_EQ(f.Read(buffer, sizeof buffer), 8);
    EXPECT_STREQ(buffer, "old mail");
    // No 2.eml exists yet anywhere, and the library error is the errno itself.
    EXPECT_EQ(ErrorOf([&] { f.OpenAt(folder, "2.eml", CFile::typeBinary | CFile::modeRead); }).first, ENOENT);
    // So are its listing and whether a path names it.
    WriteRaw("box/2.eml", "another new mail");
    std::vector<std::string> names;
    KVL::CFileFind find(folder, "*.eml");
    while (find.FindNext()) names.emplace_back(find.GetFileName());
    // 2.eml now exists only in the new box, so the listing of the held folder shows just 1.eml.
    EXPECT_EQ(names, std::vector<std::string>{"1.eml"});
    // "gone" names the held folder and "box" does not.
    EXPECT_TRUE(KVL::CDirectory::IsOpenAt(folder, PathOf("gone").c_str()));
    EXPECT_FALSE(KVL::CDirectory::IsOpenAt(folder, PathOf("box").c_str()));
    ::close(folder);
}

TEST_F(FileTest, NoFollowRefusesALinkAtTheNameAndKeepsItsTarget) {
    WriteRaw("target", "kept");
    std::string link = PathOf("app.log");
    ASSERT_EQ(::symlink(PathOf("target").c_str(), link.c_str()), 0);
    CFile f;
    int flags = CFile::typeBinary | CFile::modeWrite | CFile::modeAppend | CFile::modeCreate | CFile::modeNoFollow;
    // The library error is ELOOP, and the link's target keeps its content.
    EXPECT_EQ(ErrorOf([&] { f.Open(link.c_str(), flags); }), (std::pair<int, unsigned>{ELOOP, 1921}));
    EXPECT_EQ(ReadRaw("target"), "kept");
    // A plain file is appended to and a new one is made for the owner only.
    f.Open(PathOf("new.log").c_str(), flags, 0600);
    f.Write("x", 1);
    f.Close();
    struct stat st {};
    ASSERT_EQ(::stat(PathOf("new.log").c_str(), &st), 0);
    // Only the permission bits are compared. A umask can only clear bits, so 0600 is expected to
    // come through whole.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, FreshFileNeverWritesThroughWhatStandsAtItsName) {
    WriteRaw("victim", "kept");
    struct Case {
        const char* name;
        int (*plant)(const char* at, const char* victim);
    } cases[] = {
        {"nothing", [](const char*, const char*) { return 0; }},
        {"old temporary file", [](const char* at, const char*) {
             int fd = ::open(at, O_WRONLY | O_CREAT, 0600);
             return fd < 0 ? -1 : ::close(fd);
         }},
        {"symbolic link", [](const char* at, const char* victim) { return ::symlink(victim, at); }},
        {"dangling link", [](const char* at, const char* victim) {
             // This points at victim.new, which the check after the loop shows was never created
             // through the link.
             return ::symlink((std::string(victim) + ".new").c_str(), at);
         }},
        {"hard link", [](const char* at, const char* victim) { return ::link(victim, at); }},
        {"fifo", [](const char* at, const char*) { return ::mkfifo(at, 0666); }},
    };
    // Whatever was planted, the name must end as a regular file with one link holding "new". The
    // victim must stay untouched.
    for (const Case& c : cases) {
        std::string at = PathOf(std::string(c.name) + ".tmp");
        ASSERT_EQ(c.plant(at.c_str(), PathOf("victim").c_str()), 0) << c.name;
        CFile f;
        f.Open(at.c_str(), CFile::typeBinary | CFile::modeFresh | CFile::modeWrite | CFile::shareExclusive, 0600);
        f.Write("new", 3);
        f.Close();
        struct stat st {};
        ASSERT_EQ(::lstat(at.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_nlink, 1u) << c.name;
        EXPECT_EQ(ReadRaw(std::string(c.name) + ".tmp"), "new") << c.name;
    }
    EXPECT_EQ(ReadRaw("victim"), "kept");
    EXPECT_NE(::access(PathOf("victim.new").c_str(), F_OK), 0);

    // A folder, and a temporary file another writer still holds, are refused and kept.
    ASSERT_EQ(::mkdir(PathOf("folder.tmp").c_str(), 0700), 0);
    CFile refused;
    int flags = CFile::typeBinary | CFile::modeFresh | CFile::modeWrite | CFile::shareExclusive;
    // A folder at the name is refused with EISDIR and kept.
    EXPECT_EQ(ErrorOf([&] { refused.Open(PathOf("folder.tmp").c_str(), flags); }).first, EISDIR);
    CFile writer;
    writer.Open(PathOf("busy.tmp").c_str(), flags);
    writer.Write("half", 4);
    // A second fresh open of a name another writer holds is refused with EBUSY and does not
    // disturb the writer's partial content.
    EXPECT_EQ(ErrorOf([&] { refused.Open(PathOf("busy.tmp").c_str(), flags); }).first, EBUSY);
    EXPECT_FALSE(refused.IsOpen());
    // A leftover is removed only when it is a file of ours alone that no writer holds.
    EXPECT_FALSE(CFile::RemoveLeftOver(PathOf("busy.tmp").c_str()));
    writer.Close();
    EXPECT_EQ(ReadRaw("busy.tmp"), "half");
    ASSERT_EQ(::link(PathOf("victim").c_str(), PathOf("linked.tmp").c_str()), 0);
    // Refused because the name shares its file with victim, so removing it is not the file of ours
    // alone.
    EXPECT_FALSE(CFile::RemoveLeftOver(PathOf("linked.tmp").c_str()));
    EXPECT_FALSE(CFile::RemoveLeftOver(PathOf("folder.tmp").c_str()));
    // After the writer's Close the same name qualifies and is removed.
    EXPECT_TRUE(CFile::RemoveLeftOver(PathOf("busy.tmp").c_str()));
    EXPECT_NE(::access(PathOf("busy.tmp").c_str(), F_OK), 0);
    EXPECT_EQ(ReadRaw("victim"), "kept");
    // The plain descriptor form is the same helper.
    ASSERT_EQ(::symlink(PathOf("victim").c_str(), PathOf("raw.tmp").c_str()), 0);
    // Returns a raw descriptor, and the symbolic link at the name is replaced by a new file rather
    // than written through.
    int fd = CFile::CreateFresh(PathOf("raw.tmp").c_str(), O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "raw", 3), 3);
    ::close(fd);
    EXPECT_EQ(ReadRaw("raw.tmp"), "raw");
    // A copy (a backup where links are impossible) replaces a link at its target too.
    ASSERT_EQ(::link(PathOf("victim").c_str(), PathOf("copy.bak").c_str()), 0);
    // The target hard-linked to victim is replaced by a new file, so victim keeps "kept".
    CFile::Copy(PathOf("raw.tmp").c_str(), PathOf("copy.bak").c_str());
    EXPECT_EQ(ReadRaw("copy.bak"), "raw");
    EXPECT_EQ(ReadRaw("victim"), "kept");
}

TEST_F(FileTest, RegularOnlyWritingRefusesAHardLink) {
    WriteRaw("victim", "kept");
    ASSERT_EQ(::link(PathOf("victim").c_str(), PathOf("app.pid").c_str()), 0);
    CFile f;
    int flags = CFile::typeText | CFile::modeCreate | CFile::modeReadWrite | CFile::modeTruncate |
                CFile::shareDenyWrite | CFile::modeRegularOnly;
    // The link count of 2 makes the writing open fail with EMLINK before anything is truncated.
    EXPECT_EQ(ErrorOf([&] { f.Open(PathOf("app.pid").c_str(), flags); }).first, EMLINK);
    EXPECT_EQ(ReadRaw("victim"), "kept");
    // Reading a file with two names is fine.
    f.Open(PathOf("app.pid").c_str(), CFile::typeBinary | CFile::modeRead | CFile::modeRegularOnly);
    f.Close();
}

TEST_F(FileTest, FailedWritesAndClosesRaise) {
    // /dev/full fails every write for lack of space, so the errors below come from the device.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    CFile f;
    f.Open("/dev/full", CFile::typeBinary | CFile::modeWrite);
    // A plain CFile write fails at once.
    EXPECT_EQ(ErrorOf([&] { f.Write("x", 1); }), (std::pair<int, unsigned>{28, 112}));
    CTextFile t;
    t.Open("/dev/full", CFile::typeText | CFile::modeWrite);
    // The text file buffers this line, so the failure shows only at Close.
    t.WriteString("buffered until the close\n");
    EXPECT_EQ(ErrorOf([&] { t.Close(); }).first, 28);
    // The stream is released even though Close raised.
    EXPECT_EQ(t.GetStream(), nullptr);
}

TEST_F(FileTest, TextLinesEndInCrLfOrLf) {
    std::string line300(300, 'x');
    std::string split(126, 'y');  // its CR is the 127th byte, its LF starts the next piece
    // The expected lines below show CRLF reduced to LF, a bare LF kept, an empty line kept, and
    // the last line returned without any ending.
    WriteRaw("t", line300 + "\n" + "a\r\n" + split + "\r\n" + "\n" + "last");
    CTextFile f;
    f.Open(PathOf("t").c_str(), 0x4020);
    KVL::CSimpleString line;
    struct {
        std::string expected;
    } cases[] = {{line300 + "\n"}, {"a\n"}, {split + "\n"}, {"\n"}, {"last"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(f.ReadLine(line));
        EXPECT_EQ(std::string(line), c.expected);
    }
    // Past the end, ReadLine returns false and leaves the line empty.
    EXPECT_FALSE(f.ReadLine(line));
    EXPECT_TRUE(line.IsEmpty());

    WriteRaw("empty", "");
    CTextFile e;
    e.Open(PathOf("empty").c_str(), 0x4020);
    // An empty file returns false at the first call.
    EXPECT_FALSE(e.ReadLine(line));
}

TEST_F(FileTest, TextWriteModes) {
    WriteRaw("t", "old content\n");
    std::string path = PathOf("t");
    {
        CTextFile f;
        f.Open(path.c_str(), 0x4311);  // create, truncate, exclusive, write
        f.WriteString("one\n");
        f.Close();
    }
    EXPECT_EQ(ReadRaw("t"), "one\n");  // written with LF only
    {
        CTextFile f;
        f.Open(path.c_str(), CFile::typeText | CFile::modeWrite);  // no create: appends
        f.WriteString("two\n");
    }
    EXPECT_EQ(ReadRaw("t"), "one\ntwo\n");
    CTextFile b;
    b.Open(path.c_str(), CFile::typeBinary | CFile::modeWrite);
    // WriteString on a file opened with the binary type is refused with the same pair as Flush on
    // a text file never opened.
    EXPECT_EQ(ErrorOf([&] { b.WriteString("x"); }), (std::pair<int, unsigned>{22, 6}));
    CTextFile none;
    EXPECT_EQ(ErrorOf([&] { none.Flush(); }), (std::pair<int, unsigned>{22, 6}));
}

TEST(Path, CombineAndNormalize) {
    struct {
        const char* name;
        const char* folder;
        const char* expected;
    } cases[] = {
        {"/etc/x", "/var/y", "/etc/x"}, {"a.txt", "/var/y", "/var/y/a.txt"}, {"a.txt", "/var/y/", "/var/y/a.txt"},
        {"a.txt", "", "a.txt"},         {nullptr, "/var", "/var/"},          {"sub/a", "rel", "rel/sub/a"},
    };
    // An absolute name is returned as is, an empty folder returns the name alone, and a null name
    // gives the folder with a trailing slash. A trailing slash on the folder is not doubled.
    for (const auto& c : cases)
        EXPECT_STREQ(CFile::CombinePath(c.name, c.folder), c.expected) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(CFile::NormalizePath("lists\\members\\a.txt"), "lists/members/a.txt");
    // A null path gives an empty string rather than raising.
    EXPECT_STREQ(CFile::NormalizePath(nullptr), "");
}

TEST_F(FileTest, StatusExistsRenameCopy) {
    WriteRaw("a", "12345");
    std::string a = PathOf("a"), b = PathOf("b");
    KVL::CFileStatus st;
    CFile::GetStatus(a.c_str(), st);
    EXPECT_EQ(st.m_nSize, 5u);
    EXPECT_GT(st.m_timeModified.GetTime(), 0);
    EXPECT_GT(st.m_timeCreated.GetTime(), 0);
    // The 0x10 attribute bit is clear for a plain file.
    EXPECT_EQ(st.m_nAttributes & 0x10, 0);

    st.m_timeModified = KVL::CTime(1000000000);
    st.m_timeAccessed = KVL::CTime(0);
    st.m_nAttributes = 0x01;
    // Only the modification time and the 0x01 attribute bit are checked after SetStatus.
    CFile::SetStatus(a.c_str(), st);
    KVL::CFileStatus after;
    CFile::GetStatus(a.c_str(), after);
    EXPECT_EQ(after.m_timeModified.GetTime(), 1000000000);
    EXPECT_EQ(after.m_nAttributes & 0x01, 0x01);
    CFile::SetAttributes(a.c_str(), 0);

    EXPECT_TRUE(CFile::Exists(a.c_str()));
    EXPECT_FALSE(CFile::Exists(b.c_str()));
    // CFile::Exists reports false for a folder.
    EXPECT_FALSE(CFile::Exists(m_dir.c_str()));
    EXPECT_TRUE(KVL::CDirectory::Exists(m_dir.c_str()));
    EXPECT_FALSE(KVL::CDirectory::Exists(b.c_str()));
    // CDirectory::Exists on a file raises instead of returning false.
    EXPECT_EQ(ErrorOf([&] { KVL::CDirectory::Exists(a.c_str()); }), (std::pair<int, unsigned>{-1, 80}));

    WriteRaw("b", "old");
    // The rename replaces an existing b.
    EXPECT_TRUE(CFile::Rename(a.c_str(), b.c_str()));
    EXPECT_EQ(ReadRaw("b"), "12345");
    EXPECT_FALSE(CFile::Exists(a.c_str()));
    CFile::Copy(b.c_str(), a.c_str());
    EXPECT_EQ(ReadRaw("a"), "12345");
    CFile::Delete(a.c_str());
    // A second Delete of the same name raises with no library error (-1).
    EXPECT_EQ(ErrorOf([&] { CFile::Delete(a.c_str()); }), (std::pair<int, unsigned>{-1, 2}));
    CFile unopened;
    // Asking an unopened CFile for its status raises.
    EXPECT_EQ(ErrorOf([&] { unopened.GetStatus(st); }), (std::pair<int, unsigned>{22, 160}));
}

TEST_F(FileTest, RegularOnlyRefusesLinksAndFifosWithoutBlocking) {
    WriteRaw("mail.eml", "data");
    ASSERT_EQ(symlink(PathOf("mail.eml").c_str(), PathOf("link.eml").c_str()), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo.eml").c_str(), 0600), 0);  // opening it blocking would wait for a writer
    const int flags = CFile::typeBinary | CFile::modeRead | CFile::modeRegularOnly;
    CFile file;
    file.Open(PathOf("mail.eml").c_str(), flags);
    char buffer[8] = {};
    EXPECT_EQ(file.Read(buffer, 8), 4);  // reads block again as usual
    file.Close();
    for (const char* name : {"link.eml", "fifo.eml"}) {
        CFile refused;
        // Any CFileException is accepted here. If Open returned instead, ErrorOf still records a
        // failure. For the fifo, reaching the next line shows the open did not block.
        EXPECT_NO_FATAL_FAILURE(ErrorOf([&] { refused.Open(PathOf(name).c_str(), flags); })) << name;
        EXPECT_FALSE(refused.IsOpen()) << name;
    }
    std::map<std::string, bool> regular;
    KVL::CFileFind find((m_dir + "/*.eml").c_str());
    while (find.FindNext()) regular[std::string(find.GetFileName())] = find.IsRegular();
    EXPECT_EQ(regular, (std::map<std::string, bool>{{"fifo.eml", false}, {"link.eml", false}, {"mail.eml", true}}));
}

TEST_F(FileTest, FindMatchesNamesCaseSensitively) {
    WriteRaw("1.eml", "x");
    WriteRaw("2.eml", "yy");
    WriteRaw("3.EML", "z");
    WriteRaw("notes", "");
    ASSERT_TRUE(KVL::CDirectory::Create(PathOf("sub.eml").c_str()));
    std::map<std::string, std::pair<bool, std::uint64_t>> found;
    KVL::CFileFind find((m_dir + "/*.eml").c_str());
    while (find.FindNext()) found[std::string(find.GetFileName())] = {find.IsDirectory(), find.GetFileSize()};
    // The three matches are 1.eml, 2.eml and the folder sub.eml. 3.EML does not match, since case
    // matters.
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(found["2.eml"], (std::pair<bool, std::uint64_t>{false, 2}));
    EXPECT_TRUE(found["sub.eml"].first);
    // Once the end is reached, FindNext keeps returning false.
    EXPECT_FALSE(find.FindNext());

    int all = 0;
    KVL::CFileFind every((m_dir + "/*.*").c_str());
    while (every.FindNext()) ++all;
    // "*.*" also matches "notes", which has no dot: 1.eml, 2.eml, 3.EML, notes, sub.eml, "." and
    // ".." make 7.
    EXPECT_EQ(all, 7);  // with "." and ".."

    KVL::CFileFind none((m_dir + "/*.txt").c_str());
    EXPECT_FALSE(none.FindNext());
    KVL::CFileFind missing((m_dir + "/nofolder/*").c_str());
    // The missing folder is reported at the first FindNext, not when the find is constructed.
    EXPECT_EQ(ErrorOf([&] { missing.FindNext(); }), (std::pair<int, unsigned>{-1, 3}));
}

TEST_F(FileTest, DirectoryDeleteRemovesTreeButNotLinkTargets) {
    std::string root = PathOf("tree");
    ASSERT_TRUE(KVL::CDirectory::Create(root.c_str()));
    ASSERT_TRUE(KVL::CDirectory::Create((root + "/a").c_str()));
    ASSERT_FALSE(KVL::CDirectory::Create((root + "/x/y").c_str()));  // no missing parents
    WriteRaw("tree/a/f", "1");
    WriteRaw("outside", "keep");
    ASSERT_EQ(symlink(PathOf("outside").c_str(), (root + "/link").c_str()), 0);
    // This link points back to the test folder itself. If Delete descended through it, it would
    // remove the test folder and "outside" with it.
    ASSERT_EQ(symlink(m_dir.c_str(), (root + "/a/up").c_str()), 0);
    EXPECT_TRUE(KVL::CDirectory::Delete(root.c_str()));
    EXPECT_FALSE(KVL::CDirectory::Exists(root.c_str()));
    EXPECT_EQ(ReadRaw("outside"), "keep");
}
