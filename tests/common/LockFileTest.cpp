// Pid files: the process id in a private regular file, removed at the end; whatever else
// is planted at the name (a link to a file somebody cares about, a FIFO) is left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "MailTestSupport.h"
#include "common/LockFile.h"

class LockFileTest : public MailTest {};

TEST_F(LockFileTest, PidInAPrivateFileRemovedAtTheEnd) {
    Write("Tool.pid", "123456789");  // a longer pid of an older run
    {
        CLockFile lock("Tool");
        ASSERT_TRUE(lock.Create(PathOf("Tool.pid").c_str()));
        EXPECT_EQ(Read("Tool.pid"), std::to_string(::getpid()));
        struct stat st {};
        ASSERT_EQ(::stat(PathOf("Tool.pid").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        CLockFile second("Tool");
        EXPECT_FALSE(second.Create(PathOf("Tool.pid").c_str()));
    }
    EXPECT_NE(::access(PathOf("Tool.pid").c_str(), F_OK), 0);
}

TEST_F(LockFileTest, APlantedNameIsRefusedAndLeftAlone) {
    Write("victim", "precious");
    struct Case {
        const char* name;
        int (*plant)(const char* at, const char* victim);
    } cases[] = {
        {"link", [](const char* at, const char* victim) { return ::symlink(victim, at); }},
        {"dangling link", [](const char* at, const char* victim) {
             return ::symlink((std::string(victim) + ".new").c_str(), at);
         }},
        {"fifo", [](const char* at, const char*) { return ::mkfifo(at, 0666); }},
        {"hard link", [](const char* at, const char* victim) { return ::link(victim, at); }},
    };
    for (const Case& c : cases) {
        std::string at = PathOf(std::string(c.name) + ".pid");
        ASSERT_EQ(c.plant(at.c_str(), PathOf("victim").c_str()), 0) << c.name;
        {
            CLockFile lock("Tool");
            EXPECT_FALSE(lock.Create(at.c_str())) << c.name;
        }
        struct stat st {};
        EXPECT_EQ(::lstat(at.c_str(), &st), 0) << c.name << ": the planted name stays";
    }
    EXPECT_EQ(Read("victim"), "precious");
    EXPECT_NE(::access(PathOf("victim.new").c_str(), F_OK), 0);
}
