// Smart-host routing: the table, the choice of its entry and the host list it yields.
#include "smtpclient/SmartHost.h"

#include <cstdlib>
#include <cstring>

#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "smtpclient/MXResolve.h"

namespace {

// Counts the dots of a key, which rank how specific a key is: "mail.example.org" gives 2 and beats
// "example.org" with 1.
int CountDots(const char* text) {
    int n = 0;
    for (const char* p = text; *p; ++p)
        if (*p == '.') ++n;
    return n;
}

// A pattern after '<' or '>' (or a plain key): an empty rest matches everything; a
// non-empty pattern never matches an empty domain.
bool PatternMatches(const char* pattern, const char* domain, bool emptyPatternMatchesAll) {
    // An empty rest of a '<' or '>' key matches any domain, even an empty one; an empty plain key
    // matches nothing.
    if (*pattern == 0) return emptyPatternMatchesAll;
    if (domain == nullptr || *domain == 0) return false;
    return KVL::MatchWildcard(domain, pattern);
}

}  // namespace

// A function-local static, built on the first call; the language makes that first construction
// happen once even when threads race.
CSmartHosts& GetSmartHosts() {
    static CSmartHosts table;
    return table;
}

void CSmartHosts::GetHosts(const char* key, KVL::CStringList& hosts) const {
    KVL::CString value;
    // The list is not touched before this throw, so a caller's list keeps its contents when the
    // key is missing.
    if (!Lookup(key, value)) KVL::ThrowNoSuchElementException("KVL/CHashMap", 212);
    // One pair of enclosing double quotes is stripped before the split: "\"a,b\"" yields the hosts
    // a and b. A lone '"' is at least two characters short of a pair and stays.
    if (value.GetLength() >= 2 && value[0] == '"' && value[value.GetLength() - 1] == '"')
        value = value.Mid(1, value.GetLength() - 2);
    KVL::SplitString(value, ",", hosts, false);
}

bool CSmartHosts::OnAfterLoad() {
    // The scan runs under the table's lock and ends at the first specification with a password, so
    // one load warns at most once; every path returns true.
    KVL::CAutoLock lock(this);
    for (auto it = GetIterator(); it.HasNext(); it.Advance()) {
        KVL::CStringList hosts;
        GetHosts(it.GetKey(), hosts);
        for (KVL::CStringList::CIterator h(hosts); h.HasNext();) {
            KVL::CString host, user, password;
            int port = 0, mode = 0;
            bool verifyPeer = true;
            ParseSmartHost(h.Next(), host, port, user, password, mode, verifyPeer);
            if (!password.IsEmpty()) {
                KVL::CFile::WarnIfReadableByOthers(m_strPath);
                return true;
            }
        }
    }
    return true;
}

bool CSmartHosts::KeyMatches(const char* key, const char* senderDomain, const char* recipientDomain) {
    // '<' keys are tested against the sender's domain, '>' keys against the recipient's, and plain
    // keys against the recipient's only.
    if (*key == '<') return PatternMatches(key + 1, senderDomain, true);
    if (*key == '>') return PatternMatches(key + 1, recipientDomain, true);
    return PatternMatches(key, recipientDomain, false);
}

bool CSmartHosts::FindBestEntry(const char* senderDomain, const char* recipientDomain, KVL::CString& best) const {
    // Starting at -1 lets a matching key without dots, such as "<", still be chosen. The strict
    // '>' keeps the first key met among equal dot counts.
    int bestDots = -1;
    // The lock takes a non-const table, hence the cast in this const method.
    KVL::CAutoLock lock(const_cast<CSmartHosts*>(this));
    for (auto it = GetIterator(); it.HasNext(); it.Advance()) {
        const KVL::CString& key = it.GetKey();
        // Null domains become empty, which only an empty '<' or '>' rest matches.
        if (!KeyMatches(key, senderDomain ? senderDomain : "", recipientDomain ? recipientDomain : "")) continue;
        int dots = CountDots(key);
        if (dots > bestDots) {
            bestDots = dots;
            best = key;
        }
    }
    return bestDots >= 0;
}

void ParseSmartHost(const char* specification, KVL::CString& host, int& port, KVL::CString& user,
                    KVL::CString& password, int& mode, bool& verifyPeer) {
    // All outputs are reset first, so a specification without ':' leaves port kSmtpPort, STARTTLS
    // with plain retry and certificate checks on.
    KVL::CString spec(specification ? specification : "");
    host.Empty();
    user.Empty();
    password.Empty();
    port = kSmtpPort;
    mode = kModeStartTLS;
    verifyPeer = true;

    // Credentials are the text before the last '@'.
    int at = -1;
    // The last '@' splits, so "u:p@ss@host" gives user "u", password "p@ss" and host part "host".
    // The first ':' of the credentials ends the user, so a password may hold ':'.
    for (int i = 0; i < static_cast<int>(spec.GetLength()); ++i)
        if (spec[i] == '@') at = i;
    KVL::CString hostPart = spec;
    if (at >= 0) {
        KVL::CString credentials = spec.Left(static_cast<unsigned>(at));
        hostPart = spec.Mid(static_cast<unsigned>(at + 1));
        int colon = credentials.Find(':');
        if (colon >= 0) {
            user = credentials.Left(static_cast<unsigned>(colon));
            password = credentials.Mid(static_cast<unsigned>(colon + 1));
        } else {
            user = credentials;
        }
    }

    KVL::CString portText;
    bool hasPort = false;
    int open = hostPart.Find('[');
    int close = open >= 0 ? hostPart.Find(']', open + 1) : -1;
    // "[::1]:587s" gives host "::1" and port text "587s". Without a closing ']' the text is split
    // at its first ':' instead.
    if (open >= 0 && close > open) {
        host = hostPart.Mid(static_cast<unsigned>(open + 1), static_cast<unsigned>(close - open - 1));
        KVL::CString rest = hostPart.Mid(static_cast<unsigned>(close + 1));
        int colon = rest.Find(':');
        if (colon >= 0) {
            hasPort = true;
            portText = rest.Mid(static_cast<unsigned>(colon + 1));
        }
    } else {
        int colon = hostPart.Find(':');
        if (colon >= 0) {
            hasPort = true;
            host = hostPart.Left(static_cast<unsigned>(colon));
            portText = hostPart.Mid(static_cast<unsigned>(colon + 1));
        } else {
            host = hostPart;
        }
    }
    if (!hasPort) return;
    // atoi reads the leading digits ("465sn" gives 465, "" gives 0). The letters after them are
    // read in order, so "465sn" means TLS from the first byte without a certificate check. Unknown
    // letters are ignored.
    port = std::atoi(portText);
    unsigned i = 0;
    while (i < portText.GetLength() && portText[i] >= '0' && portText[i] <= '9') ++i;
    for (; i < portText.GetLength(); ++i) {
        switch (portText[i]) {
        case 's': mode = kModeTLS; break;
        case 't': mode = kModeStartTLSOnly; break;
        case 'i': mode = kModePlain; break;
        case 'n': verifyPeer = false; break;
        default: break;
        }
    }
}

int LoadSmartHostList(const char* key, CSmartHostList& list) {
    // The dots are counted from the key itself, before the lookup that may throw.
    int dots = CountDots(key);
    KVL::CStringList specifications;
    GetSmartHosts().GetHosts(key, specifications);
    list.RemoveAll();
    for (KVL::CStringList::CIterator it(specifications); it.HasNext();) {
        KVL::CString spec = it.Next();
        KVL::CString host, user, password;
        int port = 0, mode = 0;
        bool verifyPeer = true;
        ParseSmartHost(spec, host, port, user, password, mode, verifyPeer);
        CSmartHostList resolved;
        // One specification may resolve to several entries. Each keeps its own host name and
        // endpoint but takes the specification's credentials, mode and check flag.
        ResolveHost(resolved, port, host, mode);
        for (CSmartHostList::CIterator r(resolved); r.HasNext();) {
            CSmartHost entry = r.Next();
            // The mode written in the entry holds with or without credentials: a port that
            // speaks TLS from the first byte cannot be talked to any other way.
            CSmartHost added(entry.m_strHost, user, password, mode, entry.m_endPoint);
            added.m_bVerifyPeer = verifyPeer;
            list.AddTail(added);
        }
    }
    return dots;
}

void FindSmartHost(const char* senderDomain, const char* recipientDomain, CSmartHostList& list) {
    KVL::CString key;
    // The entry is chosen under the table's lock; its hosts are resolved outside it, so a
    // slow name server never holds up a reload.
    if (!GetSmartHosts().FindBestEntry(senderDomain, recipientDomain, key)) return;
    try {
        // The dot count returned is not needed here; only the list is kept.
        LoadSmartHostList(key, list);
    } catch (const KVL::CNoSuchElementException&) {
        list.RemoveAll();  // the entry went away with a reload in between
    }
}
