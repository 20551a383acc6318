// The key-value and list files: pairs in force and saves that keep every other line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kvl/CMutex.h"
#include "webadmin/MailConfigView.h"
#include "webadmin/MapEx.h"

namespace {

class MapExTest : public ::testing::Test {
protected:
    // Each test gets its own folder, named by process id and test name. MAILCONFIGDIR points
    // there, so LoadFromConfigDir finds file names in it.
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() /
                ("webadmin-mapex-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Write(const char* name, const std::string& text) {
        std::string path = (m_dir / name).string();
        // Binary mode writes "\r\n" exactly as given, so tests can check how line endings are
        // read.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path m_dir;
};

// Refuses keys starting with "bad", as the aliases refuse pairs the servers drop.
class CPickyMap : public CStorableMap {
protected:
    // The key is passed by non-const reference, so an override could also change it; this one only
    // decides by its prefix.
    bool ValidatePair(std::string& key, std::string&) override { return key.rfind("bad", 0) != 0; }
};

}  // namespace

TEST_F(MapExTest, ReadsPairsAsTheServersDo) {
    // Each line shows one rule of reading. "\r" is dropped, key and value are trimmed, and a "#"
    // comment is cut. A later line of the same key is ignored, and a quoted key may hold ":". A
    // line with no value or no key adds no pair, so three pairs stay: key, spaced and "a:b".
    std::string path = Write("m", "key:value\r\nspaced :  v2 # note\nkey: later\n\"a:b\": q\nempty:\n:novalue\n# c\n");
    CConfigMap map;
    ASSERT_TRUE(map.Load(path.c_str()));
    EXPECT_EQ(map.GetString("key", "-"), "value");  // the first line of a key is in force
    EXPECT_EQ(map.GetString("spaced", "-"), "v2");
    EXPECT_EQ(map.GetString("a:b", "-"), "q");
    EXPECT_EQ(map.GetString("empty", "-"), "-");
    EXPECT_EQ(map.GetInt("missing", 7), 7);
    EXPECT_EQ(map.GetCount(), 3);
}

TEST_F(MapExTest, SaveChangesOnlyTheLinesOfTheRequest) {
    std::string text = "# aliases\nbad1: x\nkeep:  as   it is  # comment\ndup: first\ndup: second\nother: o\n\n";
    std::string path = Write("aliases", text);
    CPickyMap map;
    ASSERT_TRUE(map.Load(path.c_str()));
    // The refused pair stays out of the map, yet its line is kept on save.
    EXPECT_FALSE(map.Contains("bad1"));
    map.SetAt("dup", "changed");
    map.RemoveKey("other");
    map.SetAt("new", "n");
    ASSERT_TRUE(map.Save());
    // Only the lines of changed keys are rewritten. "bad1" and the spaced-out "keep" line stay
    // byte for byte. Only the first "dup" line takes the new value, as "dup:\tchanged". The
    // "other" line is deleted while the blank line stays, and the new key is appended at the end.
    EXPECT_EQ(Read(path), "# aliases\nbad1: x\nkeep:  as   it is  # comment\ndup:\tchanged\ndup: second\n\nnew:\tn\n");
}

TEST_F(MapExTest, SaveKeepsWhatAnotherWriterSavedMeanwhile) {
    std::string path = Write("aliases", "a: 1\n");
    CStorableMap first, second;
    ASSERT_TRUE(first.Load(path.c_str()));
    ASSERT_TRUE(second.Load(path.c_str()));
    first.SetAt("b", "2");
    ASSERT_TRUE(first.Save());
    second.SetAt("c", "3");
    // second was loaded before first saved, yet its save keeps "b:\t2". A save therefore rereads
    // the file and applies only its own changes on top of it.
    ASSERT_TRUE(second.Save());
    EXPECT_EQ(Read(path), "a: 1\nb:\t2\nc:\t3\n");
}

// A judged save shows the judge the file as it is under the lock and as the change makes
// it; a refusal writes nothing and keeps the change for another try.
TEST_F(MapExTest, JudgedSaveSeesTheFileAsItIsNow) {
    std::string path = Write("aliases", "a: 1\n# note\nb: 2\n");
    // true makes keys ignore case, so SetAt("A") takes over the line of "a".
    CStorableMap map(true), other;
    ASSERT_TRUE(map.Load(path.c_str()));
    map.SetAt("A", "one");
    map.RemoveKey("b");
    EXPECT_EQ(map.GetLoadedText(), "a: 1\n# note\nb: 2\n");
    // The changed text replaces the "a" line in place and drops the "b" line, leaving the comment
    // where it was.
    EXPECT_EQ(map.GetChangedText(), "A:\tone\n# note\n");
    ASSERT_TRUE(other.Load(path.c_str()));
    other.SetAt("c", "3");
    ASSERT_TRUE(other.Save());
    std::string now, changed;
    // judge builds a judge that records the two texts it is shown and answers with the given
    // verdict. verdict is captured by copy, so each built judge keeps its own answer.
    auto judge = [&](bool verdict) {
        return [&, verdict](const std::string& n, const std::string& c) {
            now = n;
            changed = c;
            return verdict;
        };
    };
    // What goes with the change runs after the write, still under the lock, and only when
    // the judge took it.
    std::vector<std::string> finished;
    // finish tries the same named lock from another thread with a zero timeout. "locked" in its
    // record therefore means the save still held the lock when finish ran.
    auto finish = [&](bool written) {
        bool free = false;
        std::thread([&] {
            KVL::CMutex lock(ConfigFileLockName(path.c_str()));
            free = lock.Lock(0);
            if (free) lock.Unlock();
        }).join();
        finished.push_back(std::string(written ? "written " : "not written ") + (free ? "free " : "locked ") + Read(path));
    };
    EXPECT_EQ(map.Save(judge(false), finish), CStorableMap::EUpdate::kRefused);
    // The judge saw the line "c:\t3" that other saved after map was loaded, and the changed text
    // applies map's changes on top of that line.
    EXPECT_EQ(now, "a: 1\n# note\nb: 2\nc:\t3\n");
    EXPECT_EQ(changed, "A:\tone\n# note\nc:\t3\n");
    EXPECT_EQ(Read(path), now);
    // A refusal leaves the file as it was, and finish is not called.
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(map.Save(judge(true), finish), CStorableMap::EUpdate::kDone);
    EXPECT_EQ(Read(path), changed);
    EXPECT_EQ(map.GetLoadedText(), changed);
    EXPECT_EQ(finished, std::vector<std::string>{"written locked " + changed});
}

TEST_F(MapExTest, KeysIgnoringCaseFindTheLineWrittenInCapitals) {
    std::string path = Write("aliases", "Bob@Example.org: bob\n");
    CStorableMap map(true);
    ASSERT_TRUE(map.Load(path.c_str()));
    // With keys ignoring case, the lower-case key finds and removes the line written in capitals,
    // so the file ends up empty.
    EXPECT_TRUE(map.RemoveKey("bob@example.org"));
    ASSERT_TRUE(map.Save());
    EXPECT_EQ(Read(path), "");
}

// A page changes the line of the address the servers read in it, however it is written.
TEST_F(MapExTest, AliasLinesAreFoundByTheAddressTheServersRead) {
    std::string path = Write("aliases", "<Carl@Example.org>: x # c\ndan@example.org (comment): y\n"
                                        "Name <eve@example.org>: z\n\"A:\"\":\"\nkeep: <bob@example.org>\n");
    CAliasFileMap map;
    ASSERT_TRUE(map.Load(path.c_str()));
    std::string target;
    // Lookup returns the target without its angle brackets.
    EXPECT_TRUE(map.Lookup("keep", target));
    EXPECT_EQ(target, "bob@example.org");
    // The rewritten line uses the key as given here, in the form "key:\tvalue". It replaces the
    // old line however the address was written there: in angle brackets, with a comment, or after
    // a name.
    map.SetAt("carl@example.org", "bob");
    EXPECT_TRUE(map.RemoveKey("dan@example.org"));
    map.SetAt("eve@example.org", "alice");
    ASSERT_TRUE(map.Save());
    EXPECT_EQ(Read(path), "carl@example.org:\tbob\neve@example.org:\talice\n\"A:\"\":\"\nkeep: <bob@example.org>\n");
}

TEST_F(MapExTest, ListSaveRemovesAndAppendsEntries) {
    std::string path = Write("domains", "# local\nexample.org\nOther.org # old\nother.org\n");
    CStorableList list;
    ASSERT_TRUE(list.LoadFromConfigDir("domains", "MAILCONFIGDIR"));
    // The comment line is no entry and the trailing "# old" is cut, so "Other.org" is entry 1,
    // found regardless of case.
    EXPECT_EQ(list.FindNoCase("other.ORG"), 1);
    // Only the first match is removed; the second "other.org" line stays.
    EXPECT_TRUE(list.RemoveNoCase("other.org"));
    list.AddTail("new.org");
    ASSERT_TRUE(list.Save());
    EXPECT_EQ(Read(path), "# local\nexample.org\nother.org\nnew.org\n");
}

TEST_F(MapExTest, AFilePutBackWithItsOldTimeAndSizeIsAChange) {
    std::string path = Write("m", "key: one\n");
    CConfigMap map;
    ASSERT_TRUE(map.Load(path.c_str()));
    EXPECT_FALSE(map.HasChanged());
    auto old = std::filesystem::last_write_time(path);
    Write("m", "key: two\n");  // in place, the same size
    std::filesystem::last_write_time(path, old);
    // The size is the same and the time is restored, yet the change is seen, so time and size
    // alone do not decide it. The second call is false because the first call took in the new
    // state.
    EXPECT_TRUE(map.HasChanged());
    EXPECT_FALSE(map.HasChanged());
}
