// IP access lists: the file grammar, lookups in both families, reloading.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <unistd.h>

#include "MailTestSupport.h"
#include "common/AccessList.h"
#include "kvl/CIPv4Address.h"
#include "kvl/CIPv6Address.h"

namespace {

bool Has(CAccessList& list, const char* address) {
    if (std::string(address).find(':') != std::string::npos) {
        KVL::CIPv6Address a;
        a.Set(address);
        return list.Contains(a);
    }
    KVL::CIPv4Address a;
    a.Set(address);
    return list.Contains(a);
}

}  // namespace

TEST(AccessList, EntriesAndLookups) {
    CTempFolder folder;
    CAccessList list;
    list.m_strPath = folder.Write("access.allow",
                                  "# office\n"
                                  "192.0.2.1   # one host\n"
                                  "198.51.100.0/24\n"
                                  "203.0.113.0/255.255.255.192\n"
                                  "10.0.0.0/33\n"
                                  "10.0.0.0/x8\n"
                                  "10.0.0.0/8x\n"
                                  "10.0.0.0/-8\n"
                                  "10.0.0.0/ 8\n"
                                  "2001:db8::/abc\n"
                                  "2001:db8::/129\n"
                                  "localhost\n"
                                  "\n"
                                  "2001:db8::/32\n"
                                  "::1\n")
                          .c_str();
    ASSERT_TRUE(list.Load());
    // The /33, the prefixes that are no number or out of range, and the host name are
    // skipped: none of them may read as /0 and let every address in.
    EXPECT_EQ(list.GetCount(), 5);
    struct {
        const char* address;
        bool contained;
    } cases[] = {
        {"192.0.2.1", true},     {"192.0.2.2", false},     {"198.51.100.255", true}, {"198.51.101.0", false},
        {"203.0.113.63", true},  {"203.0.113.64", false},  {"10.0.0.1", false},      {"2001:db8:1::5", true},
        {"2001:db9::", false},   {"::1", true},            {"::2", false},           {"11.0.0.1", false},
        {"2001:db9::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Has(list, c.address), c.contained) << c.address;
}

TEST(AccessList, FamiliesNeverMix) {
    CAccessList list;
    KVL::CList<KVL::CString> entries;
    entries.AddTail("::/0");
    list.Parse(entries);
    EXPECT_TRUE(Has(list, "2001:db8::1"));
    EXPECT_FALSE(Has(list, "127.0.0.1"));
    entries.RemoveAll();
    entries.AddTail("0.0.0.0/0.0.0.0");
    list.Parse(entries);
    EXPECT_TRUE(Has(list, "127.0.0.1"));
    EXPECT_FALSE(Has(list, "::1"));
}

TEST(AccessList, MissingEmptyAndReloadedFiles) {
    CTempFolder folder;
    CAccessList list;
    list.m_strPath = (folder.Path() + "/access.deny").c_str();
    EXPECT_TRUE(list.Load());
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_FALSE(list.IsModified());

    long now = static_cast<long>(std::time(nullptr));
    folder.Write("access.deny", "# nothing yet\n", now + 10);
    EXPECT_TRUE(list.IsModified());
    EXPECT_TRUE(list.Load());
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_FALSE(list.IsModified());

    folder.Write("access.deny", "127.0.0.1\n", now + 20);
    ASSERT_TRUE(list.IsModified());
    ASSERT_TRUE(list.Load());
    EXPECT_TRUE(Has(list, "127.0.0.1"));

    // Written back with an older time, even of the same size: still a change.
    folder.Write("access.deny", "127.0.0.2\n", now + 5);
    ASSERT_TRUE(list.IsModified());
    ASSERT_TRUE(list.Load());
    EXPECT_TRUE(Has(list, "127.0.0.2"));
    EXPECT_FALSE(list.IsModified());

    // A deleted file is no change the run loop reloads; loaded again (a restart, or a
    // key that now names a file that is not there) it is an empty list.
    std::string kept = folder.Path() + "/access.deny.bak";
    ASSERT_EQ(std::rename(list.m_strPath, kept.c_str()), 0);
    EXPECT_FALSE(list.IsModified());
    EXPECT_TRUE(Has(list, "127.0.0.2"));
    EXPECT_TRUE(list.Load());
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_FALSE(Has(list, "127.0.0.2"));
    EXPECT_FALSE(list.IsModified());

    // Put back as it was, its old time and all: read at once, no reload asked for.
    ASSERT_EQ(std::rename(kept.c_str(), list.m_strPath), 0);
    ASSERT_TRUE(list.IsModified());
    ASSERT_TRUE(list.Load());
    EXPECT_TRUE(Has(list, "127.0.0.2"));
}

TEST(AccessList, UnreadableFileKeepsTheEntries) {
    CTempFolder folder;
    CAccessList list;
    list.m_strPath = folder.Write("access.deny", "127.0.0.1\n").c_str();
    ASSERT_TRUE(list.Load());
    // A link to itself is there but cannot be opened, whoever runs the test.
    std::remove(list.m_strPath);
    ASSERT_EQ(::symlink(list.m_strPath, list.m_strPath), 0);
    EXPECT_FALSE(list.Load());
    EXPECT_TRUE(Has(list, "127.0.0.1"));
}

