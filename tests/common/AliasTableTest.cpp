// The alias table at scale keeps its answers: wildcard ties, the flattening of chains and
// loops, and the resolution of addresses are compared with the repeated walk the table
// used to make (a plain copy of it lives here as the reference).
#include <cstdint>
#include <string>
#include <vector>

#include "MailTestSupport.h"
#include "common/Address.h"
#include "common/Aliases.h"
#include "common/Domains.h"
#include "common/Users.h"
#include "kvl/CConfigFile.h"

namespace {

// The old lookup: an exact key, else every key tried as a pattern in iteration order,
// the longest match winning and the first of equally long ones.
bool WalkGetAlias(const CAliases& map, const char* name, KVL::CString& target) {
    KVL::CString text = name ? name : "";
    KVL::CAutoLock lock(const_cast<CAliases&>(map));
    if (auto* node = map.FindNode(text)) {
        target = node->value;
        return true;
    }
    if (text.IsEmpty()) return false;
    const CAliases::Node* best = nullptr;
    for (auto it = map.GetIterator(); it.HasNext(); it.Advance()) {
        const auto* node = it.GetNode();
        if (best && node->key.GetLength() <= best->key.GetLength()) continue;
        if (KVL::MatchWildcardNoCase(text, node->key)) best = node;
    }
    if (best == nullptr) return false;
    target = best->value;
    return true;
}

KVL::CString WalkResolve(const CAliases& map, KVL::CString address) {
    address.MakeLower();
    char delimiter = GetLocalPartDelimiter();
    int at = address.Find('@');
    KVL::CString local = at < 0 ? address : address.Left(static_cast<unsigned>(at));
    KVL::CString domain = at < 0 ? KVL::CString() : address.Mid(static_cast<unsigned>(at + 1));
    int cut = local.Find(delimiter);
    if (!local.IsEmpty() && cut >= 0) {
        local = local.Left(static_cast<unsigned>(cut));
        address = domain.IsEmpty() ? local : local + "@" + domain;
    }
    KVL::CString target;
    if (!domain.IsEmpty()) {
        if (WalkGetAlias(map, address, target) || WalkGetAlias(map, KVL::CString("*@") + domain, target) ||
            WalkGetAlias(map, local, target))
            return target;
        return GetUsers().IsAccount(local) ? local : KVL::CString();
    }
    if (WalkGetAlias(map, address, target)) return target;
    return GetUsers().IsAccount(address) ? address : KVL::CString();
}

// The old flattening: walk, change the first alias that needs it, start over. False when
// it gave up (a chain that runs into a loop elsewhere never came to an end).
bool WalkPreresolve(CAliases& map) {
    long budget = 10L * (map.GetCount() + 1) * (map.GetCount() + 1);
    for (;;) {
        KVL::CString key, value;
        bool remove = false, change = false;
        for (auto it = map.GetIterator(); it.HasNext(); it.Advance()) {
            key = it.GetKey();
            value = it.GetValue();
            if (value.Find('@') >= 0) {
                if (!IsLocalAddress(value)) continue;
                KVL::CString resolved = WalkResolve(map, value);
                if (resolved.IsEmpty() || resolved.CompareNoCase(key) == 0 || resolved.CompareNoCase(value) == 0) {
                    remove = true;
                } else {
                    value = resolved;
                    change = true;
                }
            } else if (!GetUsers().IsAccount(value)) {
                remove = true;
            }
            if (remove || change) break;
        }
        if (!remove && !change) return true;
        if (--budget < 0) return false;
        KVL::CAutoLock lock(map);
        if (remove) map.RemoveKey(key);
        else map.SetAt(key, value);
    }
}

struct CRandom {
    std::uint64_t state;
    unsigned Next(unsigned n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>((state >> 33) % n);
    }
    template <std::size_t N>
    const char* Pick(const char* const (&items)[N]) {
        return items[Next(N)];
    }
};

const char* const kNames[] = {"alice", "bob", "carol", "dave", "n1", "n2", "n3", "n4", "n12", "ann"};
const char* const kDomains[] = {"example.org", "example.net", "Example.ORG"};
const char* const kPatterns[] = {"*@example.org", "n*@example.org", "n?@example.org", "*1@example.net",
                                 "a*@example.net", "?n?@example.org", "*", "n*", "*1", "a?*"};

// The draws in a fixed order, the domain first (operands of + are evaluated in any order;
// this is the order the digest below was taken in).
std::string Address(CRandom& r, const char* at) {
    std::string domain = r.Pick(kDomains);
    return r.Pick(kNames) + std::string(at) + domain;
}

std::string RandomKey(CRandom& r) {
    switch (r.Next(4)) {
    case 0: return r.Pick(kNames);
    case 1: return Address(r, "@");
    case 2: return r.Pick(kPatterns);
    default: {
        std::string name = r.Pick(kNames);
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        return name + "@" + r.Pick(kDomains);
    }
    }
}

std::string RandomValue(CRandom& r) {
    switch (r.Next(6)) {
    case 0: return r.Pick(kNames);
    case 1:
    case 2: return Address(r, "@");
    case 3: return Address(r, "+x@");
    case 4: return "far@ext.example";
    default: return "@bounce";
    }
}

std::string RandomFile(std::uint64_t seed) {
    CRandom r{seed * 7919 + 1};
    std::string text;
    for (unsigned i = 0, n = 3 + r.Next(28); i < n; ++i) {
        std::string value = RandomValue(r);
        text += RandomKey(r) + ": " + value + "\n";
    }
    return text;
}

std::vector<std::string> Probes() {
    std::vector<std::string> probes = {"", "zz", "zz@example.org", "zz@example.net", "n1+y@example.org",
                                       "N12@EXAMPLE.NET", "x1", "an", "a"};
    for (const char* name : kNames) {
        probes.push_back(name);
        for (const char* domain : {"example.org", "example.net"}) probes.push_back(std::string(name) + "@" + domain);
    }
    return probes;
}

std::string Contents(const CAliases& map) {
    std::string text;
    for (auto it = map.GetIterator(); it.HasNext(); it.Advance())
        text += std::string(it.GetKey()) + "=" + std::string(it.GetValue()) + ";";
    return text;
}

std::uint64_t Fnv(std::uint64_t h, const std::string& text) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    return (h ^ 0xFF) * 1099511628211ULL;
}

class AliasTableTest : public MailTest {
protected:
    void SetUp() override {
        MailTest::SetUp();
        setenv("MAILCONFIGDIR", m_dir.c_str(), 1);
        MakeFolder("spool");
        for (const char* account : {"alice", "bob", "carol", "n4"}) {
            MakeFolder(std::string("spool/") + account);
            Write(std::string("spool/") + account + "/password", "pw");
        }
        ASSERT_TRUE(GetUsers().Load(PathOf("spool").c_str()));
        Write("domains", "example.org\nexample.net\n");
        ASSERT_TRUE(LoadDomains());
    }
    void TearDown() override {
        KVL::GetConfig().RemoveAll();
        GetAliases().RemoveAll();
        unsetenv("MAILCONFIGDIR");
        MailTest::TearDown();
    }
};

}  // namespace

// Patterns of equal length that match the same address: the one met first in the table's
// order wins, as it always did, however large the table grows.
TEST_F(AliasTableTest, WildcardTiesKeepTheirAnswers) {
    std::string text = "?b*@example.org: alice\n"
                       "a?*@example.org: bob\n"
                       "*c?@example.org: carol\n"
                       "ab*@example.org: n4\n"
                       "*bc@example.org: alice\n"
                       "??c@example.org: bob\n"
                       "a*c@example.org: carol\n"
                       "*@example.org: n4\n"
                       "abc*: alice\n"
                       "*bc: bob\n"
                       "*: carol\n";
    // The same patterns among many plain keys, so the table has grown past its first size.
    std::string grown = text;
    for (int i = 0; i < 5000; ++i) grown += "plain" + std::to_string(i) + "@example.org: alice\n";
    struct {
        const char *address, *target;
    } cases[] = {
        {"abc@example.org", "n4"},    {"xbc@example.org", "alice"}, {"abd@example.org", "n4"},
        {"zzc@example.org", "bob"},   {"acc@example.org", "bob"},   {"abcd@example.org", "n4"},
        {"q@example.org", "n4"},      {"abc", "alice"},             {"xbc", "bob"},
        {"q", "carol"},               {"abc@example.net", "alice"}, {"ABC@example.org", "n4"},
        // A name holding "*" or "?" matches no pattern, only a key of its own spelling.
        {"ab*@example.net", ""},      {"a?c", ""},                  {"x*bc", ""},
    };
    for (const std::string& file : {text, grown}) {
        CAliases aliases;
        ASSERT_TRUE(aliases.LoadText(file.c_str()));
        aliases.Preresolve();
        for (const auto& c : cases) {
            EXPECT_EQ(std::string(aliases.Resolve(c.address)), c.target) << c.address;
            EXPECT_EQ(std::string(aliases.Resolve(c.address)), std::string(WalkResolve(aliases, c.address)))
                << c.address;
        }
    }
}

// Random alias files, flattened by the table and by the old repeated walk, give the same
// table and the same answers; the digest pins the answers the walk gave before the table
// could grow.
TEST_F(AliasTableTest, FlatteningAndResolutionMatchTheRepeatedWalk) {
    std::vector<std::string> probes = Probes();
    std::uint64_t digest = 14695981039346656037ULL;
    int compared = 0;
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        std::string text = RandomFile(seed);
        CAliases table, walked;
        ASSERT_TRUE(table.LoadText(text.c_str()));
        ASSERT_TRUE(walked.LoadText(text.c_str()));
        EXPECT_EQ(Contents(table), Contents(walked));
        for (const std::string& p : probes)
            ASSERT_EQ(std::string(table.Resolve(p.c_str())), std::string(WalkResolve(walked, p.c_str())))
                << "seed " << seed << " before flattening, " << p << "\n" << text;
        // Keys in upper case (set by a caller, not read from a file) and mixed-case names.
        CAliases mixed, mixedWalked;
        ASSERT_TRUE(mixed.LoadText(text.c_str()));
        ASSERT_TRUE(mixedWalked.LoadText(text.c_str()));
        for (CAliases* map : {&mixed, &mixedWalked}) {
            map->SetAt("N1@Example.org", "carol");
            map->SetAt("AN?", "n4");
            map->SetAt("Ann", "bob");
        }
        for (std::string p : probes) {
            for (char& c : p)
                if (seed % 2 == 0 && (c == 'n' || c == 'e')) c = static_cast<char>(std::toupper(c));
            KVL::CString a("-"), b("-");
            ASSERT_EQ(mixed.GetAlias(p.c_str(), a), WalkGetAlias(mixedWalked, p.c_str(), b)) << p;
            ASSERT_EQ(std::string(a), std::string(b)) << "seed " << seed << ", " << p;
        }
        table.Preresolve();
        if (!WalkPreresolve(walked)) continue;  // the walk gave up: see the loop test
        ++compared;
        ASSERT_EQ(Contents(table), Contents(walked)) << "seed " << seed << "\n" << text;
        digest = Fnv(digest, Contents(walked));
        for (const std::string& p : probes) {
            std::string got = table.Resolve(p.c_str()).GetBuffer();
            ASSERT_EQ(got, std::string(WalkResolve(walked, p.c_str()))) << "seed " << seed << ", " << p << "\n"
                                                                          << text;
            digest = Fnv(digest, got);
        }
    }
    EXPECT_GT(compared, 300);
    EXPECT_EQ(m_log->Count("preresolving"), 0);
    // Taken again once a key's first line counted in any letter case and targets' domains
    // were read in lower case.
    EXPECT_EQ(digest, 15814671156385108406ULL) << compared;
}

// A chain that runs into a loop it is not part of never came to an end before (the walk
// gave up after a long time and left the rest unflattened); it is dropped like a loop.
TEST_F(AliasTableTest, AChainIntoALoopElsewhereIsDropped) {
    std::string text = "into@example.org: b@example.org\n"
                       "b@example.org: c@example.org\n"
                       "c@example.org: b@example.org\n"
                       "fine@example.org: d@example.org\n"
                       "d@example.org: alice@example.org\n";
    for (int i = 0; i < 2000; ++i)
        text += "more" + std::to_string(i) + "@example.org: b@example.org\n";
    CAliases aliases;
    ASSERT_TRUE(aliases.LoadText(text.c_str()));
    aliases.Preresolve();
    KVL::CString value;
    EXPECT_EQ(aliases.GetCount(), 2);
    EXPECT_TRUE(aliases.Lookup("fine@example.org", value));
    EXPECT_STREQ(value, "alice");
    EXPECT_STREQ(aliases.Resolve("into@example.org"), "");
    EXPECT_STREQ(aliases.Resolve("more7@example.org"), "");
    EXPECT_STREQ(aliases.Resolve("d@example.org"), "alice");
}

// A target that is not one address is refused when the file is read, counted with the
// other faulty lines, so no mail is taken for it.
TEST_F(AliasTableTest, ATargetThatIsNotOneAddressIsFaulty) {
    struct {
        const char* line;
        bool accepted;
    } cases[] = {
        {"d: c@example.test, alice", false},
        {"d: c@example.test alice@example.org", false},
        {"d: c@example.test;bob@example.org", false},
        {"d: <c@example.test>", true},
        {"d: Name <c@example.test> (work)", true},
        {"d: c@@example.test", false},
        {"d: c@", false},
        {"d: c@example.test.", false},
        {"d: .c@example.test", false},
        {"d: \"c d\"@example.test", false},
        {"d: alice, bob", false},
        {"d: c@example.test", true},
        {"d: First.Last+tag@Example.TEST", true},
        {"d: c@[192.0.2.1]", true},
        {"d: @bounce", true},
        {"d: @Bounce", true},
        {"d: alice", true},
        {"d@example.org: bob@example.org", true},
    };
    for (const auto& c : cases) {
        CAliases aliases;
        ASSERT_TRUE(aliases.LoadText((std::string("ok: alice\n") + c.line + "\n").c_str()));
        EXPECT_EQ(aliases.GetFaultyCount(), c.accepted ? 0 : 1) << c.line;
        EXPECT_EQ(aliases.GetAcceptedCount(), c.accepted ? 2 : 1) << c.line;
        aliases.Preresolve();
        KVL::CString value;
        EXPECT_EQ(aliases.Lookup("d", value) || aliases.Lookup("d@example.org", value), c.accepted) << c.line;
    }
}
