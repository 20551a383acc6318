// Change monitors: the folder monitor, the tree monitor's records (added, removed, modified,
// renamed, repeats, new folders, overflow) and the observer pair.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvl/CFileChangeMonitor.h"
#include "kvl/CFileTreeChangeMonitor.h"
#include "kvl/CLogger.h"
#include "kvl/CObservable.h"
#include "WaitUntil.h"

using namespace KVL;
namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing XXXXXX of the pattern in place and returns it, so m_path
        // is copied from the array before the array goes out of scope.
        char pattern[] = "/tmp/kvl-monitor-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    // Removes the folder with everything that the test left inside it, so each test starts from an
    // empty, unique folder.
    ~TempFolder() { fs::remove_all(m_path); }
    // Only joins strings, so root / "alice/inbox" names a path below the folder without creating
    // it.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Opens with O_APPEND, so writing an existing file adds text and moves its times rather than
// replacing it; a missing file is created with mode 0600. A failed ASSERT here returns from this
// helper only, and the calling test goes on.
void WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0) << path;
    // A short write counts as a failure, since the byte count must equal the text's size.
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Records every handler call as one line: "added a/b", "renamed a -> b", ...
class CRecordingMonitor : public CFileTreeChangeMonitor {
public:
    // One line per handler call, in the order the calls came; PollFor and Count search it.
    std::vector<std::string> m_calls;
    std::vector<std::string> m_records;  // every record handed to OnNotification
    // OnNotification returns this value, so a test can make no record matter and then see what
    // Poll returns.
    bool m_bMatters = true;

    // Polls until a call equal to expected arrived (or a generous number of tries failed).
    bool PollFor(const std::string& expected) {
        // Allows up to 500 rounds with 10 ms sleeps, so about five seconds plus the time spent
        // polling. The whole of m_calls is searched each round, so a matching call that arrived
        // during an earlier poll also counts.
        for (int i = 0; i < 500; ++i) {
            Poll();
            for (const std::string& call : m_calls)
                if (call == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Counts exact matches only; each bool comparison adds 0 or 1.
    int Count(const std::string& expected) const {
        int n = 0;
        for (const std::string& call : m_calls) n += call == expected;
        return n;
    }

protected:
    void OnAdded(CSimpleString name) override { m_calls.push_back("added " + std::string(name)); }
    void OnRemoved(CSimpleString name) override { m_calls.push_back("removed " + std::string(name)); }
    void OnModified(CSimpleString name) override { m_calls.push_back("modified " + std::string(name)); }
    void OnRenamed(CSimpleString oldName, CSimpleString newName) override {
        m_calls.push_back("renamed " + std::string(oldName) + " -> " + std::string(newName));
    }
    // Keeps the raw action number and name, then passes the record on to the base class, but
    // answers with m_bMatters rather than the base result. PollResultFollowsTheHandlers uses this
    // to check Poll's return value.
    bool OnNotification(const CFileNotifyRecord* record) override {
        m_records.push_back(std::to_string(record->dwAction) + " " + std::string(record->strFileName));
        CFileTreeChangeMonitor::OnNotification(record);
        return m_bMatters;
    }
};

// The monitor's log lines while it lives.
class CMonitorLog : public ILogDestination {
public:
    CMonitorLog() = default;
    // The level and the last argument are ignored; only the text is kept, so tests can count
    // warnings and search their wording.
    void Write(int, const char* text, int) override { m_lines.emplace_back(text); }
    void Flush() override {}
    std::vector<std::string> m_lines;
};

class CCaptureLog {
public:
    // m_log is set by its member initializer before this body runs, so the logger is given a live
    // destination. The logger is shared by the whole process, so lines from any code count while
    // this object lives.
    CCaptureLog() { GetLogger().SetDestination(m_log); }
    ~CCaptureLog() { GetLogger().SetDestination(nullptr); }
    const std::vector<std::string>& Lines() const { return m_log->m_lines; }

private:
    std::shared_ptr<CMonitorLog> m_log = std::make_shared<CMonitorLog>();
};

// Asks for every kind of change the tests check: file names, folder names, last writes and
// creation. RemovalAndFilterOfFolderEvents passes file names alone to show the filter at work.
const DWORD kAll = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                   FILE_NOTIFY_CHANGE_CREATION;

}  // namespace

TEST(FileTreeChangeMonitorTest, FileInAJustCreatedFolderIsReported) {
    TempFolder root;
    CRecordingMonitor monitor;
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll));
    // The file may appear before the new folder's watch exists: the scan after the watch
    // finds it either way.
    fs::create_directories(root / "alice/inbox");
    WriteFile(root / "alice/inbox/1.eml", "mail");
    EXPECT_TRUE(monitor.PollFor("added alice"));
    // The two waits run in turn, so when the file is reported as modified, the wait for "added"
    // uses up its full five seconds first.
    EXPECT_TRUE(monitor.PollFor("added alice/inbox/1.eml") || monitor.PollFor("modified alice/inbox/1.eml"));

    // Later files of the new folder come through its own watch.
    WriteFile(root / "alice/inbox/2.eml", "mail");
    // Created and written by one WriteFile, so the file comes as a single modification, as
    // RepeatsWithinOneBatchReachTheHandlersOnce checks.
    EXPECT_TRUE(monitor.PollFor("modified alice/inbox/2.eml"));
}

TEST(FileTreeChangeMonitorTest, RenameIsOneRenameWithBothNames) {
    TempFolder root;
    fs::create_directories(root / "bob");
    WriteFile(root / "bob/password", "x");
    CRecordingMonitor monitor;
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll));
    fs::rename(root / "bob/password", root / "bob/password.old");
    ASSERT_TRUE(monitor.PollFor("renamed bob/password -> bob/password.old"));
    // Checked only after the rename arrived, so any removal or addition made from the same change
    // would already be in m_calls.
    EXPECT_EQ(monitor.Count("removed bob/password"), 0);
    EXPECT_EQ(monitor.Count("added bob/password.old"), 0);
}

TEST(FileTreeChangeMonitorTest, RenamedFolderKeepsReportingUnderItsNewName) {
    TempFolder root;
    fs::create_directories(root / "old");
    CRecordingMonitor monitor;
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll));
    // The folder is renamed within the watched tree, so its watch must follow the folder and
    // report later changes under the new name.
    fs::rename(root / "old", root / "new");
    ASSERT_TRUE(monitor.PollFor("renamed old -> new"));
    WriteFile(root / "new/file", "x");
    EXPECT_TRUE(monitor.PollFor("modified new/file"));
}

// Each rename has only one end inside the watched folder, so no rename pair can form. Moving in is
// told as an addition and moving out as a removal.
TEST(FileTreeChangeMonitorTest, MovesAcrossTheTreeBorderAreAddedAndRemoved) {
    TempFolder root, outside;
    WriteFile(outside / "in", "x");
    WriteFile(root / "out", "x");
    CRecordingMonitor monitor;
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll));
    fs::rename(outside / "in", root / "in");
    fs::rename(root / "out", outside / "out");
    EXPECT_TRUE(monitor.PollFor("added in"));
    EXPECT_TRUE(monitor.PollFor("removed out"));
}

TEST(FileTreeChangeMonitorTest, RemovalAndFilterOfFolderEvents) {
    TempFolder root;
    fs::create_directories(root / "sub");
    WriteFile(root / "sub/a", "x");
    CRecordingMonitor monitor;
    // Only file names are asked for, so making the folder "other" must bring no call.
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), FILE_NOTIFY_CHANGE_FILE_NAME));
    fs::create_directories(root / "other");
    fs::remove(root / "sub/a");
    ASSERT_TRUE(monitor.PollFor("removed sub/a"));
    // "other" was made before the removal, so once the removal has been seen, an event for it
    // would have been read as well.
    EXPECT_EQ(monitor.Count("added other"), 0) << "folder names are not in the filter";
}

TEST(FileTreeChangeMonitorTest, RepeatsWithinOneBatchReachTheHandlersOnce) {
    TempFolder root;
    CRecordingMonitor monitor;
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll));
    // Created and written before the poll: one batch, the modification stands for both.
    WriteFile(root / "f", "one");
    // The single write both creates the file and changes it before any poll, so both changes come
    // in one batch.
    ASSERT_TRUE(monitor.PollFor("modified f"));
    EXPECT_EQ(monitor.Count("added f"), 0);
    EXPECT_EQ(monitor.Count("modified f"), 1);
}

TEST(FileTreeChangeMonitorTest, PollResultFollowsTheHandlers) {
    TempFolder root;
    CRecordingMonitor monitor;
    // Poll answers false before Create and, after Create, when nothing changed.
    EXPECT_FALSE(monitor.Poll()) << "not created";
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll));
    EXPECT_FALSE(monitor.Create(root.Path().c_str(), kAll)) << "already created";
    EXPECT_FALSE(monitor.Poll()) << "nothing happened";

    monitor.m_bMatters = false;
    WriteFile(root / "ignored", "x");
    // Collected over every round, because the record may arrive on any poll, and a true on an
    // earlier round must not be lost.
    bool any = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
            any = monitor.Poll() || any;
            return !monitor.m_records.empty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10)));
    EXPECT_FALSE(any) << "no record mattered to the derived class";

    // Close ends the watch, so Poll is false again and the same object may be created anew.
    monitor.Close();
    EXPECT_FALSE(monitor.Poll());
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll)) << "created again after Close";
    monitor.m_bMatters = true;
    WriteFile(root / "again", "x");
    EXPECT_TRUE(monitor.PollFor("modified again"));
}

TEST(FileTreeChangeMonitorTest, QueueOverflowIsReportedAsAChange) {
    TempFolder root;
    WriteFile(root / "a", "");
    WriteFile(root / "b", "");
    CRecordingMonitor monitor;
    monitor.m_bMatters = false;
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), FILE_NOTIFY_CHANGE_LAST_WRITE));
    // Read from the kernel setting when it exists; 16384 is used if the file is missing or holds
    // no number.
    int limit = 16384;
    if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
        if (std::fscanf(f, "%d", &limit) != 1) limit = 16384;
        std::fclose(f);
    }
    // Alternating files keep the kernel from merging the events.
    int fa = open((root / "a").c_str(), O_WRONLY), fb = open((root / "b").c_str(), O_WRONLY);
    // Runs limit/2 + 11 rounds of two writes. With a limit of 16384 that is 8203 rounds and 16406
    // events, 22 past the queue size, queued while nothing reads them.
    for (int i = 0; i <= limit / 2 + 10; ++i) {
        ASSERT_EQ(write(fa, "x", 1), 1);
        ASSERT_EQ(write(fb, "x", 1), 1);
    }
    close(fa);
    close(fb);
    // Every record answers false through m_bMatters, so a true result can only come from the
    // lost-events report.
    EXPECT_TRUE(monitor.Poll()) << "lost changes count as a change even if no record mattered";
}

TEST(FileTreeChangeMonitorTest, LinkAtTheFolderIsFollowedLinksBelowItAreNot) {
    // links/spool is a link to the folder place; outside holds an inbox that is reached only
    // through a link made below place.
    TempFolder place, outside, links;
    fs::create_directory_symlink(place.Path(), links / "spool");
    fs::create_directories(outside / "inbox");
    // Runs once watching the whole tree and once watching only the top folder, with a fresh log
    // and monitor each time.
    for (bool subtree : {true, false}) {
        CCaptureLog log;
        CRecordingMonitor monitor;
        // The third argument chooses whether the whole tree below the folder is watched.
        ASSERT_TRUE(monitor.Create((links / "spool").c_str(), kAll, subtree));
        EXPECT_TRUE(monitor.IsCreated()) << "watched through the link, not polled";
        EXPECT_TRUE(log.Lines().empty());
        std::string name = subtree ? "deep" : "flat";
        fs::create_directory(place / name);
        EXPECT_TRUE(monitor.PollFor("added " + name));
        // A link below the folder is reported as itself, never entered.
        fs::create_directory_symlink(outside.Path(), place / (name + "-link"));
        EXPECT_TRUE(monitor.PollFor("added " + name + "-link"));
        // WatchSubtree refuses a link below the folder, so nothing in outside is ever watched.
        EXPECT_FALSE(monitor.WatchSubtree(CSimpleString((name + "-link").c_str())));
        // A folder below it chosen to be watched is watched through the link as well.
        if (!subtree) {
            EXPECT_TRUE(monitor.WatchSubtree(CSimpleString(name.c_str())));
        }
        // Changes the folder the link points to, which must bring no call, and the chosen folder,
        // which must.
        WriteFile(outside / "inbox/1.eml", "x");
        WriteFile(place / (name + "/1.eml"), "x");
        EXPECT_TRUE(monitor.PollFor("modified " + name + "/1.eml"));
        // Twenty more polls give late events time to arrive before checking that no call names a
        // path inside the link.
        for (int i = 0; i < 20; ++i) monitor.Poll();
        for (const std::string& call : monitor.m_calls)
            EXPECT_EQ(call.find("link/"), std::string::npos) << call;
    }
}

TEST(FileTreeChangeMonitorTest, FolderWithoutAWatchIsPolledWithOneWarning) {
    // Missing at the start: its times are looked at, and it is seen when it comes.
    TempFolder root;
    CCaptureLog log;
    CRecordingMonitor monitor;
    // The folder spool does not exist, yet Create succeeds and the monitor falls back to polling.
    ASSERT_TRUE(monitor.Create((root / "spool").c_str(), kAll, false));
    EXPECT_TRUE(monitor.IsPolling());
    // Polls of a missing folder report nothing.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(monitor.Poll());
    fs::create_directories(root / "spool/alice");
    // The folder's appearance is one change: true once, then false.
    EXPECT_TRUE(monitor.Poll());
    EXPECT_FALSE(monitor.Poll());
    // Exactly one warning in all: it is logged at the switch to polling, not at each poll.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("polling its file times instead"), std::string::npos) << log.Lines()[0];

    // Never created, or given no folder: nothing to poll, nothing logged at each poll.
    CRecordingMonitor idle;
    // An empty path fails Create, and the twenty polls that follow must answer false.
    EXPECT_FALSE(idle.Create("", kAll));
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(idle.Poll());
    // One more line in all for the empty Create and its twenty polls together, so polls of a
    // monitor with no folder log nothing each time.
    EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(FileTreeChangeMonitorTest, RemovedFolderIsWatchedAgainOrPolled) {
    TempFolder root;
    fs::create_directories(root / "spool");
    CCaptureLog log;
    CRecordingMonitor monitor;
    ASSERT_TRUE(monitor.Create((root / "spool").c_str(), kAll, false));
    // Removed: the change is reported and the path polled until a folder is there again.
    fs::remove(root / "spool");
    // Waits up to 30 seconds for the removal to be reported.
    EXPECT_TRUE(WaitUntil([&] { return monitor.Poll(); }, std::chrono::seconds(30), std::chrono::milliseconds(10)));
    // After the removal the path is polled, so it is seen when a folder is made there again.
    EXPECT_TRUE(monitor.IsPolling());
    // Nothing new has happened since the removal was reported, so this poll is false.
    EXPECT_FALSE(monitor.Poll());
    fs::create_directories(root / "spool/bob");
    EXPECT_TRUE(monitor.Poll());
    // Only the switch to polling was logged; making the folder again adds no line.
    EXPECT_EQ(log.Lines().size(), 1u);
}

namespace {

// Ways another folder comes to stand at a watched path "at" below root, each leaving the
// old folder in place: a link at the path set to another folder, the folder renamed away
// and another renamed in. The new folder is root/new.
using CReplace = void (*)(const TempFolder& root);
// The text of each entry also tells the tests how MakeFolderAt should set up the path: as a link
// for "link set elsewhere", as a renamed folder otherwise.
const std::pair<const char*, CReplace> kReplacements[] = {
    {"link set elsewhere",
     [](const TempFolder& root) {
         // The new link is made under a spare name and then renamed over "at". rename replaces the
         // old link in one step, so the path is never missing.
         fs::create_directory_symlink(root / "new", root / "at.tmp");
         fs::rename(root / "at.tmp", root / "at");
     }},
    {"folder renamed away",
     [](const TempFolder& root) {
         // Between these two renames the path is briefly missing.
         fs::rename(root / "at", root / "away");
         fs::rename(root / "new", root / "at");
     }},
};

// root/at: a link to root/old, or root/old itself renamed there; root/new made aside.
void MakeFolderAt(const TempFolder& root, bool linked) {
    fs::create_directory(root / "old");
    fs::create_directory(root / "new");
    // In the unlinked case "old" is renamed, so afterwards only "at" and "new" exist.
    if (linked) fs::create_directory_symlink(root / "old", root / "at");
    else fs::rename(root / "old", root / "at");
}

}  // namespace

TEST(FileTreeChangeMonitorTest, AnotherFolderAtThePathIsWatchedInstead) {
    for (const auto& [how, replace] : kReplacements) {
        SCOPED_TRACE(how);
        TempFolder root;
        // A link at the path is needed only for the way that replaces a link.
        MakeFolderAt(root, std::string(how) == "link set elsewhere");
        CCaptureLog log;
        CRecordingMonitor monitor;
        ASSERT_TRUE(monitor.Create((root / "at").c_str(), kAll, false));
        fs::create_directory(root / "at/alice");
        ASSERT_TRUE(monitor.PollFor("added alice"));
        replace(root);
        // Swapping the folder is itself one change, told once; the poll that follows is false.
        EXPECT_TRUE(monitor.Poll()) << "the folder at the path is another";
        EXPECT_FALSE(monitor.Poll());
        // What comes into the new folder is told; the old one is no longer watched.
        fs::create_directory(root / "at/carol");
        EXPECT_TRUE(monitor.PollFor("added carol"));
        // After the folder is renamed away the old folder is "away"; after a link swap it is still
        // "old". Either way, the folder made here lies outside the watched path.
        fs::create_directory(fs::exists(root / "away") ? root / "away/dave" : root / "old/dave");
        // Twenty polls give a wrongly kept watch on the old folder time to report.
        for (int i = 0; i < 20; ++i) EXPECT_FALSE(monitor.Poll());
        EXPECT_EQ(monitor.Count("added dave"), 0);
        // The monitor keeps a real watch instead of falling back to polling, and logs nothing.
        EXPECT_TRUE(monitor.IsCreated());
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(FileChangeMonitorTest, AnotherFolderAtThePathIsWatchedInstead) {
    for (const auto& [how, replace] : kReplacements) {
        SCOPED_TRACE(how);
        TempFolder root;
        MakeFolderAt(root, std::string(how) == "link set elsewhere");
        CCaptureLog log;
        // Built from the path alone, with no suffix and no early change.
        CFileChangeMonitor monitor((root / "at").c_str());
        ASSERT_TRUE(monitor.IsWatching());
        replace(root);
        // Swapping the folder counts as one change; the next HasChanged is false.
        EXPECT_TRUE(monitor.HasChanged()) << "the folder at the path is another";
        EXPECT_FALSE(monitor.HasChanged());
        WriteFile(root / "at/aliases", "a: b\n");
        EXPECT_TRUE(monitor.HasChanged());
        // Written in the old folder, which is no longer watched.
        WriteFile(fs::exists(root / "away") ? root / "away/domains" : root / "old/domains", "example.test\n");
        EXPECT_FALSE(monitor.HasChanged());
        EXPECT_TRUE(monitor.IsWatching());
        EXPECT_TRUE(log.Lines().empty());
    }
}

TEST(FileChangeMonitorTest, ReportsAChangeOnceAndThenNothing) {
    TempFolder root;
    CFileChangeMonitor monitor(root.Path().c_str());
    ASSERT_TRUE(monitor.IsWatching());
    EXPECT_FALSE(monitor.HasChanged());
    WriteFile(root / "dranmoor.cfg", "Port: 25\n");
    // Each change is told once; HasChanged is false until the next change.
    EXPECT_TRUE(monitor.HasChanged());
    EXPECT_FALSE(monitor.HasChanged());
    // A rename within the folder also counts as a change.
    fs::rename(root / "dranmoor.cfg", root / "dranmoor.bak");
    EXPECT_TRUE(monitor.HasChanged());
    // An owner that read the folder before its watch began is told one change first.
    CFileChangeMonitor late(root.Path().c_str(), nullptr, true);
    EXPECT_TRUE(late.HasChanged());
    EXPECT_FALSE(late.HasChanged());
}

TEST(FileChangeMonitorTest, MissingFolderIsPolledUntilItComes) {
    TempFolder root;
    CCaptureLog log;
    // The folder does not exist yet, so there is no watch and the path is polled.
    CFileChangeMonitor monitor((root / "cfg").c_str());
    EXPECT_FALSE(monitor.IsWatching());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(monitor.HasChanged());
    // Its appearance is reported by the next HasChanged.
    fs::create_directory(root / "cfg");
    EXPECT_TRUE(monitor.HasChanged());
    // The one line is logged when polling begins, not on each check.
    EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(FileChangeMonitorTest, LinkAtTheFolderIsFollowed) {
    TempFolder place, links;
    fs::create_directory_symlink(place.Path(), links / "cfg");
    CCaptureLog log;
    // The path is a link to place, and the watch follows it to place.
    CFileChangeMonitor monitor((links / "cfg").c_str());
    EXPECT_TRUE(monitor.IsWatching());
    WriteFile(place / "aliases", "a: b\n");
    EXPECT_TRUE(monitor.HasChanged());
    EXPECT_FALSE(monitor.HasChanged());
    EXPECT_TRUE(log.Lines().empty());
}

TEST(FileChangeMonitorTest, FolderMadeAgainIsWatchedAgain) {
    TempFolder root;
    fs::create_directory(root / "queue");
    CFileChangeMonitor monitor((root / "queue").c_str());
    // The folder is removed and made again before any check. The first HasChanged must both report
    // this and watch the new folder.
    fs::remove(root / "queue");
    fs::create_directory(root / "queue");
    EXPECT_TRUE(monitor.HasChanged());
    EXPECT_TRUE(monitor.IsWatching()) << "the new folder at the path";
    WriteFile(root / "queue/1.eml", "mail");
    EXPECT_TRUE(monitor.HasChanged());
}

namespace {

// While it lives the process can open no more descriptors, so that no watch can be made,
// as when the system's watch limits are reached.
class CNoMoreDescriptors {
public:
    CNoMoreDescriptors() {
        // Keeps the current limits, so the destructor can restore them.
        getrlimit(RLIMIT_NOFILE, &m_old);
        // dup returns the lowest free descriptor number, and every number below it is in use.
        // Setting the soft limit to that number leaves no number a new descriptor may take. For
        // example, with 0 to 5 open, lowest is 6 and the limit of 6 allows only 0 to 5.
        int lowest = dup(0);
        close(lowest);
        rlimit low = m_old;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        setrlimit(RLIMIT_NOFILE, &low);
    }
    // Restores the saved limits, so descriptors can be opened again once the object is gone.
    ~CNoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &m_old); }

private:
    rlimit m_old{};
};

}  // namespace

TEST(FileChangeMonitorTest, OnlyNamesWithTheSuffixCount) {
    TempFolder root;
    // Only names ending in ".eml" count.
    CFileChangeMonitor monitor(root.Path().c_str(), ".eml");
    ASSERT_TRUE(monitor.IsWatching());
    // Both names contain ".eml" but do not end with it, so neither file counts.
    WriteFile(root / "1.eml.err", "transcript");
    WriteFile(root / "1.eml.tmp", "mail");
    EXPECT_FALSE(monitor.HasChanged());
    // A rename whose new name ends in the suffix counts.
    fs::rename(root / "1.eml.tmp", root / "1.eml");
    EXPECT_TRUE(monitor.HasChanged());
    // The removed name does not end in the suffix, so the removal is no change.
    fs::remove(root / "1.eml.err");
    EXPECT_FALSE(monitor.HasChanged());
}

TEST(FileChangeMonitorTest, WithoutAWatchTheFileTimesArePolled) {
    TempFolder root;
    WriteFile(root / "aliases", "a: b\n");
    std::unique_ptr<CFileChangeMonitor> monitor;
    {
        // The monitor is built while no descriptor can be opened, so it gets no watch. The limit
        // is lifted at the closing brace, before the checks run.
        CNoMoreDescriptors limit;
        monitor = std::make_unique<CFileChangeMonitor>(root.Path().c_str());
    }
    ASSERT_FALSE(monitor->IsWatching());
    monitor->HasChanged();  // its first look had no descriptor for the listing either
    EXPECT_FALSE(monitor->HasChanged());
    // Written in place, as an editor may: the folder's times stay, the file's move.
    WriteFile(root / "aliases", "c: d\n");
    EXPECT_TRUE(monitor->HasChanged());
    EXPECT_FALSE(monitor->HasChanged());
    // Adding a file and removing it are each one change, told once.
    WriteFile(root / "domains", "example.test\n");
    EXPECT_TRUE(monitor->HasChanged());
    fs::remove(root / "domains");
    EXPECT_TRUE(monitor->HasChanged());
    EXPECT_FALSE(monitor->HasChanged());
}

TEST(FileChangeMonitorTest, WithoutAWatchALargeFolderIsPolledByItsOwnTimes) {
    // Past the entry limit only arrivals by rename (as mail files come) are seen, and the
    // suffix no longer filters: one look at the folder per poll, whatever its size.
    TempFolder root;
    // Makes kMaxEntries + 1 files, one past the entry limit.
    for (int i = 0; i <= CFolderTimes::kMaxEntries; ++i) WriteFile(root / (std::to_string(i) + ".eml"), "x");
    std::unique_ptr<CFileChangeMonitor> monitor;
    {
        CNoMoreDescriptors limit;
        // Built while no descriptor can be opened, so the large folder must be polled.
        monitor = std::make_unique<CFileChangeMonitor>(root.Path().c_str(), ".eml");
    }
    ASSERT_FALSE(monitor->IsWatching());
    // The result of the first look is ignored, as in WithoutAWatchTheFileTimesArePolled.
    monitor->HasChanged();
    // A write in place does not move the folder's own times, so past the entry limit it is not
    // seen.
    WriteFile(root / "0.eml", "more");
    EXPECT_FALSE(monitor->HasChanged());
    // The temporary name is made and then renamed; the arrival by rename is seen.
    WriteFile(root / "new.eml.tmp", "mail");
    fs::rename(root / "new.eml.tmp", root / "new.eml");
    EXPECT_TRUE(monitor->HasChanged());
    EXPECT_FALSE(monitor->HasChanged());
}

TEST(FileTreeChangeMonitorTest, WithoutAWatchTheFolderTimesArePolled) {
    TempFolder root;
    CRecordingMonitor monitor;
    // A first call outside the limit: the sanitizer's type check of a call needs a pipe once.
    monitor.Close();
    {
        CNoMoreDescriptors limit;
        // Only folder names are asked for, and only the top folder. Create still succeeds with no
        // descriptor free, by polling instead.
        ASSERT_TRUE(monitor.Create(root.Path().c_str(), FILE_NOTIFY_CHANGE_DIR_NAME, false));
    }
    EXPECT_TRUE(monitor.IsPolling());
    EXPECT_FALSE(monitor.IsCreated());
    EXPECT_FALSE(monitor.Poll());
    fs::create_directory(root / "newbie");
    // A new folder below the top is one change, told once.
    EXPECT_TRUE(monitor.Poll());
    EXPECT_FALSE(monitor.Poll());
    // Only names are asked for: what is written in a folder below (a mail coming into an
    // account) moves that folder's times but is no change.
    WriteFile(root / "newbie/1.eml", "x");
    fs::rename(root / "newbie/1.eml", root / "newbie/2.eml");
    EXPECT_FALSE(monitor.Poll());
    // A folder renamed away and another made under its name is one.
    fs::rename(root / "newbie", root / ".removed-newbie");
    fs::create_directory(root / "newbie");
    EXPECT_TRUE(monitor.Poll());
    // Create fails while the monitor is polling, just as it does while it is watching.
    EXPECT_FALSE(monitor.Create(root.Path().c_str(), kAll)) << "already created";
    monitor.Close();
    EXPECT_FALSE(monitor.IsPolling());
}

TEST(FileTreeChangeMonitorTest, OnlyChosenSubtreesAreWatchedBelowTheFolder) {
    TempFolder root;
    fs::create_directories(root / "alice/INBOX");
    fs::create_directories(root / "bob");
    CRecordingMonitor monitor;
    // Only the top folder is watched, so files written in alice and bob must not be told.
    ASSERT_TRUE(monitor.Create(root.Path().c_str(), kAll, false));
    WriteFile(root / "alice/1.eml", "x");
    WriteFile(root / "bob/1.eml", "x");
    fs::create_directory(root / "carol");
    ASSERT_TRUE(monitor.PollFor("added carol"));
    // carol was made after those writes, so once carol is seen, any calls for them would already
    // be in m_calls.
    EXPECT_EQ(monitor.Count("added alice/1.eml") + monitor.Count("added bob/1.eml"), 0);

    // Starts watching alice and the folders below it, including INBOX, which already exists, and
    // Sent, which is made afterwards.
    ASSERT_TRUE(monitor.WatchSubtree("alice"));
    WriteFile(root / "bob/2.eml", "x");
    WriteFile(root / "alice/INBOX/2.eml", "x");
    fs::create_directory(root / "alice/Sent");
    ASSERT_TRUE(monitor.PollFor("added alice/Sent"));
    WriteFile(root / "alice/Sent/3.eml", "x");
    ASSERT_TRUE(monitor.PollFor("modified alice/Sent/3.eml"));
    // Either an addition or a modification is accepted for the file in INBOX.
    EXPECT_TRUE(monitor.Count("modified alice/INBOX/2.eml") + monitor.Count("added alice/INBOX/2.eml") >= 1);
    // bob was never chosen, so its files stay untold.
    EXPECT_EQ(monitor.Count("added bob/2.eml") + monitor.Count("modified bob/2.eml"), 0);

    // Stops the watch on alice. The calls are cleared, so the counts below see only what comes
    // afterwards.
    monitor.ForgetSubtree("alice");
    monitor.m_calls.clear();
    WriteFile(root / "alice/INBOX/4.eml", "x");
    fs::create_directory(root / "dave");
    // dave is made after the write in alice, so seeing it means that write's event, had there been
    // one, was already read.
    ASSERT_TRUE(monitor.PollFor("added dave"));
    EXPECT_EQ(monitor.Count("added alice/INBOX/4.eml") + monitor.Count("modified alice/INBOX/4.eml"), 0);
    // A folder that does not exist cannot be chosen.
    EXPECT_FALSE(monitor.WatchSubtree("nobody"));
}

namespace {

class CCountingObserver : public IObserver {
public:
    std::vector<std::pair<CObservable*, void*>> m_updates;
    // Keeps the source and the data pointer of each call, so a test can check who notified and
    // what was passed.
    void Update(CObservable* source, void* data) override { m_updates.push_back({source, data}); }
};

}  // namespace

TEST(ObservableTest, NotifiesEveryEntryAndRemovesAllOfThem) {
    CObservable observable;
    CCountingObserver first, second, never;
    observable.AddObserver(&first);
    observable.AddObserver(&second);
    // first is added a second time, so the list holds three entries.
    observable.AddObserver(&first);
    int event = 2;
    observable.NotifyObservers(&event);
    EXPECT_EQ(first.m_updates.size(), 2u) << "added twice, told twice";
    ASSERT_EQ(second.m_updates.size(), 1u);
    EXPECT_EQ(second.m_updates[0].first, &observable);
    EXPECT_EQ(second.m_updates[0].second, &event);

    // Removing an observer that was never added changes nothing: three entries remain.
    observable.RemoveObserver(&never);
    EXPECT_EQ(observable.GetObserverCount(), 3);
    // Both entries of first go at once, leaving one.
    observable.RemoveObserver(&first);
    EXPECT_EQ(observable.GetObserverCount(), 1) << "every entry of the observer goes";
    // A null data pointer is passed on as it is; only second is still told.
    observable.NotifyObservers(nullptr);
    EXPECT_EQ(first.m_updates.size(), 2u);
    EXPECT_EQ(second.m_updates.size(), 2u);
}
