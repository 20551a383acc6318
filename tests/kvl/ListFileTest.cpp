// List files and number maps: reading, saving in place and round trips.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TempFolder.h"
#include "kvl/CStorableStringList.h"
#include "kvl/CStorableUINTHash.h"

using KVL::CSimpleString;

namespace {
// A list that keeps the blanks of its entries, as the mail filter list does.
class CUntrimmedList : public KVL::CStorableStringList {
public:
    CUntrimmedList() { m_bTrim = false; }
};

// A list that refuses entries starting with "-" and lower-cases the rest.
class CCheckedList : public KVL::CStorableStringList {
protected:
    bool ValidateEntry(CSimpleString& entry) override {
        if (entry[0] == '-') return false;
        entry.MakeLower();
        return true;
    }
};
// A number map whose entries change while it is being written, as flags do when a
// session stores them during another thread's save.
class CChangedWhileSaved : public KVL::CStorableUINTHash {
public:
    unsigned nKey = 0;

protected:
    void WriteEntries(KVL::CBufferedStreamWriter& writer) override {
        KVL::CStorableUINTHash::WriteEntries(writer);
        if (nKey != 0) SetAt(nKey, 1);
    }
};
}  // namespace

using ListFileTest = TempFolderTest;

TEST_F(ListFileTest, SaveKeepsCommentsAndBlankLines) {
    WriteRaw("domains", "example.org\r\n   \n# comment\nexample.net # second\n\n\n");
    KVL::CStorableStringList list;
    ASSERT_TRUE(list.Load(PathOf("domains").c_str()));
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_STREQ(list.GetAt(0), "example.org");
    EXPECT_STREQ(list.GetAt(1), "example.net");
    EXPECT_FALSE(list.HasChanges());

    list.Remove("example.org");
    list.AddTail("example.com");
    EXPECT_TRUE(list.HasChanges());
    ASSERT_TRUE(list.Save());
    const char* expected = "\n# comment\nexample.net\t# second\nexample.com\n";
    EXPECT_EQ(ReadRaw("domains"), expected);
    EXPECT_FALSE(list.HasChanges());

    // Round trip: what Save wrote loads and saves to the same bytes.
    KVL::CStorableStringList again;
    ASSERT_TRUE(again.Load(PathOf("domains").c_str()));
    EXPECT_EQ(again.GetCount(), 2);
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(ReadRaw("domains"), expected);
}

TEST_F(ListFileTest, EntriesOneAtATimeAreThoseLoadReads) {
    WriteRaw("ids", "%:1110\r\n  u1  \n# comment\nu2 # why\n\n\nlast");
    KVL::CStorableStringList list;
    ASSERT_TRUE(list.Load(PathOf("ids").c_str()));
    std::vector<std::string> loaded, taken;
    for (int i = 0; i < list.GetCount(); ++i) loaded.emplace_back(list.GetAt(i).GetBuffer());
    ASSERT_TRUE(KVL::CStorableStringList::ForEachEntry(PathOf("ids").c_str(), KVL::CFile::modeOneName,
                                                       [&](const CSimpleString& e) { taken.emplace_back(e.GetBuffer()); }));
    EXPECT_EQ(taken, (std::vector<std::string>{"%:1110", "u1", "u2", "last"}));
    EXPECT_EQ(taken, loaded);
    // Opened as Load opens: a missing file or a second name is no file to read.
    errno = 0;
    EXPECT_FALSE(KVL::CStorableStringList::ForEachEntry(PathOf("none").c_str(), 0, [](const CSimpleString&) {}));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::link(PathOf("ids").c_str(), PathOf("second").c_str()), 0);
    EXPECT_FALSE(KVL::CStorableStringList::ForEachEntry(PathOf("ids").c_str(), KVL::CFile::modeOneName,
                                                        [](const CSimpleString&) {}));
}

TEST_F(ListFileTest, TrimmingAndValidation) {
    WriteRaw("filters", "  spaced  \nplain\n");
    CUntrimmedList raw;
    ASSERT_TRUE(raw.Load(PathOf("filters").c_str()));
    EXPECT_STREQ(raw.GetAt(0), "  spaced  ");
    ASSERT_TRUE(raw.Save());
    EXPECT_EQ(ReadRaw("filters"), "  spaced  \nplain\n");

    WriteRaw("members", "Alice@Example.org\n-bob@example.org\n");
    CCheckedList checked;
    ASSERT_TRUE(checked.Load(PathOf("members").c_str()));
    ASSERT_EQ(checked.GetCount(), 1);
    EXPECT_STREQ(checked.GetAt(0), "alice@example.org");
}

TEST_F(ListFileTest, MissingFileAndReload) {
    KVL::CStorableStringList list;
    EXPECT_FALSE(list.Load(PathOf("none").c_str()));
    list.AddTail("first");
    EXPECT_TRUE(list.Save(PathOf("none").c_str(), true));  // nothing to back up yet
    EXPECT_EQ(ReadRaw("none"), "first\n");

    ASSERT_TRUE(list.Load(PathOf("none").c_str()));
    WriteRaw("none", "first\nsecond\n");
    struct timespec t[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    utimensat(AT_FDCWD, PathOf("none").c_str(), t, 0);
    EXPECT_TRUE(list.ReloadIfModified());
    EXPECT_EQ(list.GetCount(), 2);
    list.AddTail("third");
    ASSERT_EQ(chmod(PathOf("none").c_str(), 0644), 0);
    ASSERT_TRUE(list.Save(nullptr, true));
    struct stat st {};
    ASSERT_EQ(stat(PathOf("none").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the replacement keeps the old permissions
    EXPECT_EQ(ReadRaw("none.bak"), "first\nsecond\n");
    EXPECT_EQ(ReadRaw("none"), "first\nsecond\nthird\n");

    // Copied over in place with its old time kept (cp -p): same inode, size and time, a
    // change all the same.
    ASSERT_TRUE(list.Load(PathOf("none").c_str()));
    struct stat before {};
    ASSERT_EQ(stat(PathOf("none").c_str(), &before), 0);
    WriteRaw("none", "first\nsecond\nfifth\n");
    struct timespec old[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf("none").c_str(), old, 0), 0);
    EXPECT_TRUE(list.ReloadIfModified());
    EXPECT_STREQ(list.GetAt(2), "fifth");
}

TEST_F(ListFileTest, NumberMapRoundTrip) {
    WriteRaw("flags", "# flags of the mailbox\n007: 5 # seven\nx: 3\n12 : 4\n12: 9\n-1: 2\nnonsense\n\n");
    KVL::CStorableUINTHash map;
    ASSERT_TRUE(map.Load(PathOf("flags").c_str()));
    struct {
        unsigned key, value;
    } cases[] = {{7, 5}, {0, 3}, {12, 4}, {0xFFFFFFFFu, 2}};
    EXPECT_EQ(map.GetCount(), 4);
    for (const auto& c : cases) {
        unsigned v = 0;
        EXPECT_TRUE(map.Lookup(c.key, v)) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    map.SetAt(7, 6);
    map.SetAt(100, 1);
    {
        KVL::CAutoLock lock(map);
        map.RemoveKey(0);
    }
    ASSERT_TRUE(map.Save(nullptr, true));
    EXPECT_EQ(ReadRaw("flags"), "# flags of the mailbox\n007: 6\t# seven\n12: 4\n-1: 2\n\n100: 1\n");
    EXPECT_EQ(ReadRaw("flags.bak").substr(0, 23), "# flags of the mailbox\n");

    KVL::CStorableUINTHash again;
    ASSERT_TRUE(again.Load(PathOf("flags").c_str()));
    EXPECT_EQ(again.GetCount(), 4);
    EXPECT_EQ(again.GetAt(100), 1u);
    EXPECT_EQ(again.GetAt(0xFFFFFFFFu), 2u);
    EXPECT_FALSE(again.IsModified());
}

TEST_F(ListFileTest, AChangeMadeWhileSavingIsSavedNextTime) {
    CChangedWhileSaved map;
    map.SetAt(1, 1);
    ASSERT_TRUE(map.Save(PathOf("flags").c_str()));
    EXPECT_FALSE(map.HasChanges());
    map.nKey = 2;  // set while the file is written: not in it yet
    map.SetAt(1, 3);
    ASSERT_TRUE(map.Save(PathOf("flags").c_str()));
    EXPECT_TRUE(map.HasChanges());
    map.nKey = 0;
    ASSERT_TRUE(map.Save(PathOf("flags").c_str()));
    EXPECT_FALSE(map.HasChanges());
    KVL::CStorableUINTHash again;
    ASSERT_TRUE(again.Load(PathOf("flags").c_str()));
    EXPECT_EQ(again.GetAt(1), 3u);
    EXPECT_EQ(again.GetAt(2), 1u);
    // A save that fails keeps the mark.
    map.SetAt(3, 1);
    EXPECT_FALSE(map.Save(PathOf("no such folder/flags").c_str()));
    EXPECT_TRUE(map.HasChanges());
}

TEST_F(ListFileTest, SaveOverAPlantedLinkTakesNeitherOwnerNorMode) {
    // (planted, what stands at the list's name) -- the replacement is the writer's own 0600 file
    struct Case {
        const char* name;
        bool symbolic;
    } cases[] = {{"symbolic link", true}, {"hard link", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRaw("target", "other\n");
        ASSERT_EQ(chmod(PathOf("target").c_str(), 0666), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(PathOf("target").c_str(), 65534, 65534), 0);
        }
        unlink(PathOf("list").c_str());
        ASSERT_EQ(c.symbolic ? symlink(PathOf("target").c_str(), PathOf("list").c_str())
                             : link(PathOf("target").c_str(), PathOf("list").c_str()),
                  0);
        KVL::CStorableStringList list;
        list.AddTail("mine");
        ASSERT_TRUE(list.Save(PathOf("list").c_str()));
        struct stat st {};
        ASSERT_EQ(lstat(PathOf("list").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(ReadRaw("target"), "other\n");
        ASSERT_EQ(stat(PathOf("target").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
    }
}

TEST_F(ListFileTest, OnlyARegularFileOrTheNullDeviceIsRead) {
    // A FIFO would hold the load for ever, /dev/zero and /dev/urandom never end: each is
    // refused before a byte is read, errno telling why. /dev/null reads as an empty list.
    WriteRaw("plain", "a\n");
    ASSERT_EQ(symlink(PathOf("plain").c_str(), PathOf("to-plain").c_str()), 0);
    ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int flags;
        bool loads;
        int error;
    } cases[] = {
        {PathOf("plain"), 0, true, 0},
        {PathOf("to-plain"), 0, true, 0},
        {"/dev/null", 0, true, 0},
        {"/dev/zero", 0, false, EINVAL},
        {"/dev/urandom", 0, false, EINVAL},
        {PathOf("fifo"), 0, false, EINVAL},
        {PathOf("folder"), 0, false, EISDIR},
        // A file the program keeps itself: only a regular file at the name.
        {PathOf("to-plain"), KVL::CFile::modeRegularOnly, false, ELOOP},
        {"/dev/null", KVL::CFile::modeRegularOnly, false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.flags ? " regular only" : ""));
        KVL::CStorableStringList list;
        list.SetLoadFlags(c.flags);
        errno = 0;
        EXPECT_EQ(list.Load(c.path.c_str()), c.loads);
        if (!c.loads) {
            EXPECT_EQ(errno, c.error);
        }
        // A missing file is an empty list for LoadOrEmpty; a refused one is not.
        EXPECT_EQ(list.LoadOrEmpty(c.path.c_str()), c.loads);
    }
}
