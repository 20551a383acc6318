// Configuration files: reading, typed getters, older keys, saving in place with comments,
// reloading, and saves that survive a crash.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TempFolder.h"
#include "kvl/CConfigFile.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"

using KVL::CConfigFile;
using KVL::CSimpleString;

namespace {
// Collects log lines for the test.
class CCollectLog : public KVL::ILogDestination {
public:
    // Stores each line as its level and text, e.g. "3 CStorableStringHash::Save: ..."; the third
    // argument is ignored.
    void Write(int level, const char* text, int) override { lines.push_back(std::to_string(level) + " " + text); }
    void Flush() override {}
    std::vector<std::string> lines;
};
}  // namespace

using ConfigFileTest = TempFolderTest;

TEST_F(ConfigFileTest, ReadsPairsCommentsQuotesAndDuplicates) {
    // The file mixes CRLF and LF endings, a repeated key, a value holding a colon, padding with a
    // trailing comment, quoted keys, lines without key or separator, an empty value, a '#' without
    // a blank, an empty key and trailing blank lines.
    WriteRaw("c.cfg",
             "# settings\r\n"
             "Port: 25\r\n"
             "Port: 26\n"
             "Path: /var/mail:x\n"
             "   Name  :   a b   # note\n"
             "\"a:b\" ignored: quoted\n"
             "\"plain\": unquoted later\n"
             "\"open: no closing quote\n"
             "no separator here\n"
             "Empty:\n"
             "Hash: before#after\n"
             ": nokey\n"
             "\n\n\n");
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    struct {
        const char* key;
        const char* value;
    } cases[] = {{"Port", "25"},        {"Path", "/var/mail:x"}, {"Name", "a b"}, {"a:b", "quoted"},
                 {"plain", "unquoted later"}, {"Empty", ""},       {"Hash", "before"}, {"", "nokey"}};
    // The first Port wins; the key ends at the first colon outside quotes, so "/var/mail:x" is
    // kept whole; blanks around key and value are trimmed; any '#' starts a comment; text between
    // a closing quote and the colon is dropped.
    for (const auto& c : cases) EXPECT_STREQ(cfg.GetString(c.key, "missing"), c.value) << c.key;
    // Eight keys: Port, Path, Name, a:b, plain, Empty, Hash and the empty key; the second Port,
    // the open-quote line and the line without separator add none.
    EXPECT_EQ(cfg.GetCount(), 8);
    EXPECT_FALSE(cfg.HasChanges());

    // Saving rewrites lines in place in one form: "key: value", LF endings, a tab before a kept
    // comment, the duplicate Port gone, quotes only where the key holds a colon, trailing blank
    // lines dropped.
    cfg.SetString("Port", "2525");
    ASSERT_TRUE(cfg.Save());
    EXPECT_EQ(ReadRaw("c.cfg"),
              "# settings\n"
              "Port: 2525\n"
              "Path: /var/mail:x\n"
              "Name: a b\t# note\n"
              "\"a:b\": quoted\n"
              "plain: unquoted later\n"
              "\n"  // the open quote line has no key: it becomes empty
              "\n"  // so does the line without separator
              "Empty: \n"
              "Hash: before\t#after\n"
              ": nokey\n");
    // The save went through c.cfg.tmp, which no longer exists afterwards.
    EXPECT_NE(access(PathOf("c.cfg.tmp").c_str(), F_OK), 0);
}

TEST_F(ConfigFileTest, TypedGettersAndOlderKeys) {
    WriteRaw("c.cfg",
             "Hex: 0x10\nNum:  42abc\nEmpty:\nBig: 99999999999\nNeg: -7\nRatio: 2.5x\n"
             "List: a, b,,c\nMaxSize: 2048\nConnect.Limit: 5\nQueueDir: spool\\queue\\x\n");
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    struct {
        const char* key;
        int expected;
    } ints[] = {{"Hex", 0}, {"Num", 42}, {"Empty", 0}, {"Big", 2147483647}, {"Neg", -7}, {"Missing", 17}};
    // GetInt reads leading decimal digits: "0x10" gives 0 and "42abc" 42; an empty value gives 0,
    // not the default; 99999999999 is clamped to 2147483647; only the missing key gets 17.
    for (const auto& c : ints) EXPECT_EQ(cfg.GetInt(c.key, 17), c.expected) << c.key;
    EXPECT_DOUBLE_EQ(cfg.GetDouble("Ratio", 1.0), 2.5);
    // An empty value gives 0.0, not the default, just as "2.5x" reads as 2.5.
    EXPECT_DOUBLE_EQ(cfg.GetDouble("Empty", 1.0), 0.0);
    EXPECT_DOUBLE_EQ(cfg.GetDouble("Missing", 1.5), 1.5);
    // A nullptr default for a missing key yields "", not a null pointer.
    EXPECT_STREQ(cfg.GetString("Missing", nullptr), "");

    KVL::CStringList list;
    list.AddTail("kept");
    // GetList appends without clearing: "kept" stays at index 0, the empty item between the commas
    // is dropped and " b" keeps its leading blank, giving 4 entries.
    cfg.GetList("List", list, "x");
    ASSERT_EQ(list.GetCount(), 4);
    EXPECT_STREQ(list.GetAt(1), "a");
    EXPECT_STREQ(list.GetAt(2), " b");
    EXPECT_STREQ(list.GetAt(3), "c");
    KVL::CStringList defaults;
    // The default "p,q" is split the same way when the key is missing: 2 entries.
    cfg.GetList("Missing", defaults, "p,q");
    EXPECT_EQ(defaults.GetCount(), 2);

    // A dotted key takes the older flat key's value as its default.
    EXPECT_EQ(cfg.GetInt("Mail.Size.Max", "MaxSize", 1024), 2048);
    EXPECT_EQ(cfg.GetInt("Connect.Limit", "ConnectLimit", 0), 5);
    // Neither key exists, so the default 3000 is returned.
    EXPECT_EQ(cfg.GetInt("Auth.Error.Delay", "LoginDelay", 3000), 3000);
    // The older key's raw value "a, b,,c" is returned unsplit.
    EXPECT_STREQ(cfg.GetString("New.Key", "List", "d"), "a, b,,c");
    // GetPath turns backslashes into slashes.
    EXPECT_STREQ(cfg.GetPath("QueueDir", nullptr), "spool/queue/x");
}

TEST_F(ConfigFileTest, SaveAppendsNewKeysDropsRemovedAndKeepsBackup) {
    WriteRaw("c.cfg", "# head\nA: 1 # one\nB: 2\n");
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    {
        // RemoveKey is called with the lock held through CAutoLock, unlike SetString below.
        KVL::CAutoLock lock(cfg);
        cfg.RemoveKey("B");
    }
    cfg.SetString("New1", "x");
    cfg.SetString("New2", "y");
    EXPECT_TRUE(cfg.HasChanges());
    // nullptr saves to the loaded path; true first copies the old file to c.cfg.bak, which keeps
    // the original text including B and the blank before "# one".
    ASSERT_TRUE(cfg.Save(nullptr, true));
    std::string saved = ReadRaw("c.cfg");
    // The first 18 characters are "# head\n" (7) and "A: 1\t# one\n" (11): untouched lines stay
    // first, new keys are appended after them, and B is gone.
    EXPECT_EQ(saved.substr(0, 18), "# head\nA: 1\t# one\n");
    EXPECT_NE(saved.find("New1: x\n"), std::string::npos);
    EXPECT_NE(saved.find("New2: y\n"), std::string::npos);
    EXPECT_EQ(saved.find("B:"), std::string::npos);
    EXPECT_EQ(ReadRaw("c.cfg.bak"), "# head\nA: 1 # one\nB: 2\n");
    EXPECT_FALSE(cfg.HasChanges());

    CConfigFile fresh;  // backup of a file that does not exist yet
    fresh.SetString("K", "v");
    // With no file to copy, the backup step does not stop the save from succeeding.
    EXPECT_TRUE(fresh.Save(PathOf("new.cfg").c_str(), true));
    EXPECT_EQ(ReadRaw("new.cfg"), "K: v\n");
}

TEST_F(ConfigFileTest, MissingFileLeavesTableAndReloadFollowsTheFile) {
    CConfigFile cfg;
    // A failed first Load leaves nothing loaded, and IsModified stays false with no file on
    // record.
    EXPECT_FALSE(cfg.Load(PathOf("missing.cfg").c_str()));
    EXPECT_FALSE(cfg.IsLoaded());
    EXPECT_FALSE(cfg.IsModified());

    WriteRaw("c.cfg", "A: 1\n");
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    EXPECT_FALSE(cfg.IsModified());
    WriteRaw("c.cfg", "A: 2\n");  // same second: the time to the nanosecond still differs
    // The mtime is set 5 seconds ahead (UTIME_OMIT leaves the access time alone), so the change is
    // seen even if the clock does not move between the two writes.
    struct timespec t[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    utimensat(AT_FDCWD, PathOf("c.cfg").c_str(), t, 0);
    EXPECT_TRUE(cfg.IsModified());
    EXPECT_TRUE(cfg.ReloadIfModified());
    EXPECT_EQ(cfg.GetInt("A", 0), 2);
    // After the reload the stored time matches the file, so a second call finds nothing new.
    EXPECT_FALSE(cfg.ReloadIfModified());

    ASSERT_TRUE(cfg.Save());
    EXPECT_FALSE(cfg.IsModified());  // our own save is no change
    unlink(PathOf("c.cfg").c_str());
    // A deleted file does not count as modified.
    EXPECT_FALSE(cfg.IsModified());
    EXPECT_FALSE(cfg.Load(PathOf("c.cfg").c_str()));
    // The failed Load of the deleted file keeps the last table instead of clearing it.
    EXPECT_EQ(cfg.GetInt("A", 0), 2);  // the old table stays
}

TEST_F(ConfigFileTest, LookupsDuringReloadSeeAWholeTable) {
    std::string a, b;
    for (int i = 0; i < 300; ++i) {
        a += "Key" + std::to_string(i) + ": a\n";
        b += "Key" + std::to_string(i) + ": b\n";
    }
    WriteRaw("a.cfg", a);
    WriteRaw("b.cfg", b);
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("a.cfg").c_str()));
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    // The reader counts any lookup in which the first or the last of the 300 keys is missing; both
    // exist in a.cfg and b.cfg, so a miss would mean a lookup saw a table still being filled.
    std::thread reader([&] {
        while (!stop) {
            CSimpleString first = cfg.GetString("Key0", "none"), last = cfg.GetString("Key299", "none");
            if (first == "none" || last == "none") ++misses;
        }
    });
    // 200 loads alternate between the files, b.cfg first.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(cfg.Load(PathOf(i % 2 ? "a.cfg" : "b.cfg").c_str()));
    stop = true;
    reader.join();
    EXPECT_EQ(misses, 0);
}

namespace {
// Rename calls left to fail; with the post-decrement in BusyRename, 2 fails twice and the third
// call renames.
int g_nRenameFailures = 0;
// Fails with a sharing violation as often as g_nRenameFailures says, then renames.
bool BusyRename(const char* from, const char* to) {
    // The log check below shows this exception reported as liberror=13, syserror=32.
    if (g_nRenameFailures-- > 0) KVL::ThrowFileException("KVL/CFile", 1, 13, 32);
    return KVL::CFile::Rename(from, to);
}
}  // namespace

TEST_F(ConfigFileTest, RenameIsRetriedTwiceForSharingViolations) {
    auto log = std::make_shared<CCollectLog>();
    KVL::GetLogger().SetDestination(log);
    // s_pfnRename is a static hook used by every save; it is restored at the end together with the
    // log destination so later tests use the real rename.
    KVL::CStorableFile::s_pfnRename = BusyRename;
    WriteRaw("c.cfg", "A: 1\n");
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    cfg.SetString("A", "2");
    // Two failures then success: the save retries twice, logging "retrying" each time, and
    // succeeds.
    g_nRenameFailures = 2;
    EXPECT_TRUE(cfg.Save());
    EXPECT_EQ(ReadRaw("c.cfg"), "A: 2\n");
    // Three failures use up all three attempts, so Save returns false after two "retrying" lines
    // and one "giving up".
    g_nRenameFailures = 3;
    cfg.SetString("A", "3");
    EXPECT_FALSE(cfg.Save());
    KVL::CStorableFile::s_pfnRename = &KVL::CFile::Rename;
    KVL::GetLogger().SetDestination(nullptr);
    // c.cfg keeps the last saved value and the unrenamed c.cfg.tmp holds the new one.
    EXPECT_EQ(ReadRaw("c.cfg"), "A: 2\n");
    EXPECT_EQ(ReadRaw("c.cfg.tmp"), "A: 3\n");
    std::string prefix = "3 CStorableStringHash::Save: failed to rename \"" + PathOf("c.cfg.tmp") + "\" to \"" +
                         PathOf("c.cfg") + "\", liberror=13, syserror=32 (resource temporarily unavailable), ";
    // Five lines: two from the first save, three from the second.
    std::vector<std::string> expected = {prefix + "retrying", prefix + "retrying", prefix + "retrying",
                                         prefix + "retrying", prefix + "giving up"};
    EXPECT_EQ(log->lines, expected);
}

TEST_F(ConfigFileTest, FailedRenameIsRetriedOnlyForSharingErrorsAndKeepsTheTemporaryFile) {
    auto log = std::make_shared<CCollectLog>();
    KVL::GetLogger().SetDestination(log);
    WriteRaw("c.cfg", "A: 1\n");
    ASSERT_EQ(mkdir(PathOf("dir.cfg").c_str(), 0700), 0);
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    cfg.SetString("A", "2");
    // A folder cannot be replaced by a file: not a sharing error, so no retry.
    EXPECT_FALSE(cfg.Save(PathOf("dir.cfg").c_str()));
    KVL::GetLogger().SetDestination(nullptr);
    // A single log line: the failure gives up at once, without a retry.
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_NE(log->lines[0].find("3 CStorableStringHash::Save: failed to rename \""), std::string::npos);
    EXPECT_NE(log->lines[0].find("giving up"), std::string::npos);
    EXPECT_EQ(ReadRaw("dir.cfg.tmp"), "A: 2\n");
    // The failed save keeps the change pending and leaves dir.cfg.tmp with the new text.
    EXPECT_TRUE(cfg.HasChanges());
    // The temporary file cannot be made: false, nothing written.
    ASSERT_EQ(mkdir(PathOf("x.cfg.tmp").c_str(), 0700), 0);
    EXPECT_FALSE(cfg.Save(PathOf("x.cfg").c_str()));
    // c.cfg was not the target of either failed save and keeps its loaded text.
    EXPECT_EQ(ReadRaw("c.cfg"), "A: 1\n");
}

namespace {
// Used as the rename hook: the process dies with SIGKILL before any rename, so the return is never
// reached.
bool KillSelf(const char*, const char*) {
    raise(SIGKILL);
    return false;
}

// Saves cfg in a child process that dies as set up by prepare; returns after it is gone.
template <typename Prepare>
void SaveInDyingChild(CConfigFile& cfg, Prepare prepare) {
    // fork gives the child its own copy of cfg and of the static hook, so whatever prepare changes
    // does not reach the test process.
    pid_t pid = fork();
    if (pid == 0) {
        prepare();
        cfg.Save();
        // _exit ends the child without running the exit handlers of the test framework it
        // inherited.
        _exit(0);
    }
    int status = 0;
    // The status is not checked, since the child is meant to die.
    waitpid(pid, &status, 0);
}
}  // namespace

TEST_F(ConfigFileTest, ProcessKilledWhileSavingLeavesTheOldFileWhole) {
    std::string oldText = "# settings\nA: old\n";
    // 2000 extra keys make each save long enough for the kills below to land inside it.
    for (int i = 0; i < 2000; ++i) oldText += "K" + std::to_string(i) + ": old value " + std::to_string(i) + "\n";
    WriteRaw("c.cfg", oldText);
    CConfigFile cfg;
    ASSERT_TRUE(cfg.Load(PathOf("c.cfg").c_str()));
    cfg.SetString("A", "new");

    // Killed after the new file is complete, just before the rename.
    SaveInDyingChild(cfg, [] { KVL::CStorableFile::s_pfnRename = KillSelf; });
    // The rename never happened, so c.cfg still holds the old text and c.cfg.tmp the complete new
    // one.
    EXPECT_EQ(ReadRaw("c.cfg"), oldText);
    EXPECT_NE(ReadRaw("c.cfg.tmp").find("A: new\n"), std::string::npos);

    // Killed at arbitrary moments of the save: the file is always the old or the new one.
    std::string newText;
    for (int round = 0; round < 20; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The child saves "newer" and "new" in turn until killed; the byte sent before its
            // first save tells the parent the loop has started.
            for (int i = 0;; ++i) {
                if (i == 0) (void)!write(fds[1], "s", 1);
                cfg.SetString("A", (i % 2) ? "new" : "newer");
                cfg.Save();
            }
        }
        close(fds[1]);
        char c;
        ASSERT_EQ(read(fds[0], &c, 1), 1);
        // The delay grows by 300 µs per round, from 0 to 5700 µs, so the kills fall at different
        // points of a save.
        usleep(static_cast<useconds_t>(round * 300));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[0]);
        std::string now = ReadRaw("c.cfg");
        CConfigFile check;
        ASSERT_TRUE(check.Load(PathOf("c.cfg").c_str()));
        CSimpleString a = check.GetString("A", "");
        // Whatever the moment, c.cfg loads whole: A holds a value that was saved, and all 2001
        // keys (A and K0 to K1999) are there down to the last.
        EXPECT_TRUE(a == "old" || a == "new" || a == "newer") << a.GetBuffer();
        EXPECT_EQ(check.GetCount(), 2001);
        EXPECT_STREQ(check.GetString("K1999", ""), "old value 1999");
    }
}

TEST(ConfigPath, JoinsNamesToTheConfigurationFolder) {
    const char* old = getenv("MAILCONFIGDIR");
    // The value is copied because setenv may replace the string getenv returned.
    std::string saved = old ? old : "";
    setenv("MAILCONFIGDIR", "/etc/tolvane", 1);
    // A relative name is joined to MAILCONFIGDIR, an absolute one is kept, and backslashes become
    // slashes.
    EXPECT_STREQ(CConfigFile::MakeConfigPath("dranmoor.cfg"), "/etc/tolvane/dranmoor.cfg");
    EXPECT_STREQ(CConfigFile::MakeConfigPath("/tmp/other.cfg"), "/tmp/other.cfg");
    EXPECT_STREQ(CConfigFile::MakeConfigPath("sub\\x.cfg"), "/etc/tolvane/sub/x.cfg");
    unsetenv("MAILCONFIGDIR");
    // Without MAILCONFIGDIR the name is returned as given.
    EXPECT_STREQ(CConfigFile::MakeConfigPath("x.cfg"), "x.cfg");
    // The variable is set back only if it existed before; otherwise it stays unset.
    if (old) setenv("MAILCONFIGDIR", saved.c_str(), 1);
}
