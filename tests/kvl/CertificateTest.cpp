// Certificate files, the store's look-up by name, the peer certificate check and the
// protocol list setting.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "TestCertificates.h"
#include "kvl/CCertificateCheck.h"
#include "kvl/CCertificateStore.h"
#include "kvl/CConfigFile.h"
#include "kvl/CException.h"
#include "kvl/CProtocolRange.h"
#include "kvl/SecurityStatus.h"

using namespace KVL;
using namespace TestSupport;

namespace {
// Offsets given to CertSpec are in seconds from the authority's now.
constexpr long DAY = 86400;

// This returns the error of a CCertificateException thrown by f, or 0 when f returns normally.
// Other exceptions propagate and fail the test.
DWORD CertificateError(const std::function<void()>& f) {
    try {
        f();
    } catch (const CCertificateException& e) {
        return e.GetError();
    }
    return 0;
}

// The whole file is read as text, and a missing file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a "certs" folder in a temporary folder, with the store already opened on it.
class CertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = dir / "certs";
        ::mkdir(certs.c_str(), 0700);
        // OpenAndClosedStates relies on the store being open at this point.
        store.Open(certs.c_str());
    }
    // The common name of the certificate the store picks for a name ("" when none).
    std::string Pick(const char* name) {
        // unique_ptr owns the certificate that Find returns, and Find throws when nothing matches.
        std::unique_ptr<CCertificate> cert(store.Find(name));
        return std::string(CCertificate::GetCommonName(cert->GetX509()));
    }
    // Days from the authority's now to the end of the picked certificate's validity: the
    // seconds that pass between issuing and asking do not count.
    std::string NotAfterDays(const char* name) {
        std::unique_ptr<CCertificate> cert(store.Find(name));
        // Measuring from the authority's own now gives whole days: NotAfter(9 * DAY) yields days 9
        // and secs 0.
        ASN1_TIME* now = ASN1_TIME_set(nullptr, ca.GetNow());
        int days = 0, secs = 0;
        // Only the whole days are returned and the leftover seconds are dropped, so an end two
        // days past gives "-2".
        ASN1_TIME_diff(&days, &secs, now, X509_get0_notAfter(cert->GetX509()));
        ASN1_TIME_free(now);
        return std::to_string(days);
    }

    // Members are built in this order and destroyed in reverse, so the store is closed before the
    // folder is removed.
    TempDir dir;
    std::string certs;
    TestAuthority ca;
    CCertificateStore store;
};
}  // namespace

TEST_F(CertificateStoreTest, FindsByFileNameAbsolutePathAndCertificateNames) {
    ca.Issue(certs + "/server.pem", CertSpec("mail.example.org").Alt({"smtp.example.org"}));
    ca.Issue(dir / "elsewhere.pem", CertSpec("other.example.org"));

    // A bare name is looked up as "<folder>/<name>.pem".
    EXPECT_EQ(Pick("server"), "mail.example.org");                 // <folder>/<name>.pem
    EXPECT_EQ(Pick((dir / "elsewhere.pem").c_str()), "other.example.org");  // absolute path
    EXPECT_EQ(Pick("MAIL.example.org"), "mail.example.org");       // common name, case ignored
    EXPECT_EQ(Pick("smtp.EXAMPLE.org"), "mail.example.org");       // DNS name only
    // The subject is matched in its simple form, its parts joined by ", ".
    EXPECT_EQ(Pick("Tolvane Test, mail.example.org"), "mail.example.org");  // subject as simple name

    EXPECT_EQ(CertificateError([&] { store.Find("nobody.example.org"); }), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(CertificateError([&] { store.Find(""); }), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    // A name is never a path out of the folder.
    ca.Issue(dir / "outside.pem", CertSpec("x"));
    // "../outside.pem" exists, yet the name is still not found.
    EXPECT_EQ(CertificateError([&] { store.Find("../outside"); }), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    // An absolute path to a missing file gives an error of its own rather than CRYPT_E_NOT_FOUND.
    EXPECT_EQ(CertificateError([&] { store.Find((dir / "missing.pem").c_str()); }), 2u);
}

TEST_F(CertificateStoreTest, PrefersTheValidCertificateThatLastsLongest) {
    // Files are searched in name order; the newest valid one wins, equal times keep the first.
    ca.Issue(certs + "/a.pem", CertSpec("mx.example.org").NotAfter(5 * DAY));
    ca.Issue(certs + "/b.pem", CertSpec("mx.example.org").NotAfter(9 * DAY));
    ca.Issue(certs + "/c.pem", CertSpec("mx.example.org").NotBefore(DAY).NotAfter(30 * DAY));
    ca.Issue(certs + "/d.pem", CertSpec("mx.example.org").NotBefore(-20 * DAY).NotAfter(-DAY));
    EXPECT_EQ(NotAfterDays("mx.example.org"), "9");

    // Two certificates end at the same time, so the file first in name order (serial 501) is kept.
    ca.Issue(certs + "/e1.pem", CertSpec("same.example.org").NotAfter(7 * DAY).Serial(501));
    ca.Issue(certs + "/e2.pem", CertSpec("same.example.org").NotAfter(7 * DAY).Serial(502));
    std::unique_ptr<CCertificate> first(store.Find("same.example.org"));
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(first->GetX509())), 501);
}

TEST_F(CertificateStoreTest, AnExpiredCertificateIsUsedWhenItIsTheOnlyOne) {
    // With no valid candidate, the expired certificate that ended last (-2 days rather than -10)
    // is returned.
    ca.Issue(certs + "/old1.pem", CertSpec("old.example.org").NotBefore(-30 * DAY).NotAfter(-10 * DAY));
    ca.Issue(certs + "/old2.pem", CertSpec("old.example.org").NotBefore(-30 * DAY).NotAfter(-2 * DAY));
    std::unique_ptr<CCertificate> cert(store.Find("old.example.org"));
    EXPECT_FALSE(cert->IsTimeValid());
    EXPECT_EQ(NotAfterDays("old.example.org"), "-2");
}

TEST_F(CertificateStoreTest, OpenAndClosedStates) {
    // Opening an already open store throws, and after Close a lookup fails with E_INVALIDARG.
    EXPECT_EQ(CertificateError([&] { store.Open(certs.c_str()); }), 6u);
    store.Close();
    EXPECT_EQ(CertificateError([&] { store.Find("server"); }), static_cast<DWORD>(E_INVALIDARG));

    // Open without a folder takes "certs" under MAILCONFIGDIR, and the variable's trailing slash
    // is not doubled.
    ScopedEnv config("MAILCONFIGDIR", dir.Path() + "/");
    store.Open();
    EXPECT_EQ(std::string(store.GetFolder()), dir.Path() + "/certs");
}

TEST_F(CertificateStoreTest, AFileOthersCanReadIsRefusedWithAWarning) {
    CaptureLog log;
    // Mode 0644 lets others read the file, so it is refused with a logged warning, while 0640 is
    // accepted.
    ca.Issue(certs + "/open.pem", CertSpec("open.example.org"), 0644);
    ca.Issue(certs + "/group.pem", CertSpec("group.example.org"), 0640);
    EXPECT_EQ(CertificateError([&] { store.Find("open"); }), 5u);
    EXPECT_TRUE(log->Contains("is readable by others")) << log->All();
    // Not a candidate of the name search either; a group-readable file is fine.
    EXPECT_EQ(CertificateError([&] { store.Find("open.example.org"); }), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(Pick("group"), "group.example.org");

    // Nothing of the key ever reaches the log.
    std::string pem = ReadFile(certs + "/group.pem");
    // This takes 40 characters just past the 16-character "PRIVATE KEY-----" marker and its line
    // end, the start of the key itself.
    std::string keyLine = pem.substr(pem.find("PRIVATE KEY-----") + 17, 40);
    EXPECT_EQ(log->All().find(keyLine), std::string::npos);
    EXPECT_EQ(log->All().find("PRIVATE"), std::string::npos);
}

TEST_F(CertificateStoreTest, ContentsOfTheFileAreChecked) {
    ca.Issue(certs + "/nokey.pem", CertSpec("nokey.example.org").NoKey());
    std::unique_ptr<CCertificate> nokey(store.Find("nokey"));
    // A file without a key still loads, its private key being null.
    EXPECT_EQ(nokey->GetPrivateKey(), nullptr);

    // The key of another certificate.
    ca.Issue(dir / "a.pem", CertSpec("a"));
    ca.Issue(dir / "b.pem", CertSpec("b"));
    std::string a = ReadFile(dir / "a.pem"), b = ReadFile(dir / "b.pem");
    // This holds a's certificate followed by b's key. chmod follows because the stream creates the
    // file with the default mode, which could let others read it and give the 0644 refusal
    // instead.
    std::ofstream(certs + "/mixed.pem") << a.substr(0, a.find("-----BEGIN PRIVATE")) << b.substr(b.find("-----BEGIN PRIVATE"));
    ::chmod((certs + "/mixed.pem").c_str(), 0600);
    EXPECT_EQ(CertificateError([&] { store.Find("mixed"); }), 13u);

    std::ofstream(certs + "/junk.pem") << "not a certificate\n";
    ::chmod((certs + "/junk.pem").c_str(), 0600);
    EXPECT_EQ(CertificateError([&] { store.Find("junk"); }), 13u);
}

// ---- peer certificate check ----

namespace {
// OpenSSL trusts only ca.pem through SSL_CERT_FILE, and SSL_CERT_DIR names a folder that does not
// exist. MAILCONFIGDIR points at the folder whose certs/crl the revocation test fills.
class PeerCheckTest : public ::testing::Test {
protected:
    // dir is declared before the ScopedEnv members, so it exists when they are built from its
    // paths.
    PeerCheckTest()
        : trust("SSL_CERT_FILE", dir / "ca.pem"), noDir("SSL_CERT_DIR", dir / "nothing"),
          config("MAILCONFIGDIR", dir.Path()) {
        ca.WriteCertificate(dir / "ca.pem");
        ::mkdir((dir / "certs").c_str(), 0700);
    }
    // Each call writes a new peerN.pem, issued by ca unless another authority is given.
    std::unique_ptr<CCertificate> Make(const CertSpec& spec, TestAuthority* issuer = nullptr) {
        std::string path = dir / ("peer" + std::to_string(++count) + ".pem");
        (issuer ? issuer : &ca)->Issue(path, spec);
        return std::unique_ptr<CCertificate>(CCertificate::Load(path.c_str()));
    }
    SECURITY_STATUS Check(const CCertificate& cert, const char* name, bool checkingClient = false) {
        return CCertificateCheck::Verify(cert.GetX509(), cert.GetChain(), name, checkingClient);
    }

    TempDir dir;
    ScopedEnv trust, noDir, config;
    TestAuthority ca;
    int count = 0;
};
}  // namespace

TEST_F(PeerCheckTest, AcceptsTheNameTheCallerMeant) {
    CaptureLog log;
    auto cert = Make(CertSpec("mx.example.org").Alt({"mx.example.org", "*.example.net", "192.0.2.7"}));
    EXPECT_EQ(Check(*cert, "mx.example.org"), SEC_E_OK);
    EXPECT_EQ(Check(*cert, "MX.Example.ORG"), SEC_E_OK);
    // The wildcard entry covers one label under example.net.
    EXPECT_EQ(Check(*cert, "smtp.example.net"), SEC_E_OK);
    EXPECT_EQ(Check(*cert, "192.0.2.7"), SEC_E_OK);
    EXPECT_EQ(Check(*cert, "any", true), SEC_E_OK);  // a server checking its client: no name
    // Without CRL files the revocation status is unknown: logged, accepted.
    EXPECT_TRUE(log->Contains("CERT_REVOCATION_STATUS.dwError: 0x80092013 .dwIndex: 0 .dwReason: 0"))
        << log->All();
}

TEST_F(PeerCheckTest, RejectsWithTheStatusAndTheErrorLines) {
    auto cert = Make(CertSpec("mx.example.org").Alt({"mx.example.org"}));
    {
        CaptureLog log;
        EXPECT_EQ(Check(*cert, "wrong.example.org"), CERT_E_CN_NO_MATCH);
        // Each line is a pair of log level and text.
        auto lines = log->Lines();
        ASSERT_GE(lines.size(), 7u) << log->All();
        EXPECT_EQ(lines[0].first, LOG_LEVEL_ERROR);
        // rfind at position 0 tests that the text begins with this prefix.
        EXPECT_EQ(lines[0].second.rfind("error 0x800B010F in pChainContext->rgpChain[0]->rgpElement[0]: "
                                        "dwErrorStatus=0x",
                                        0),
                  0u)
            << lines[0].second;
        // The chain: end certificate first.
        EXPECT_EQ(lines[1], std::make_pair(int(LOG_LEVEL_INFO), std::string("[0][0]")));
        EXPECT_EQ(lines[2].second, "Subject: Tolvane Test, mx.example.org");
        EXPECT_EQ(lines[3].second, "Issuer:  Tolvane Test, Tolvane Unit CA");
        // "[0][1]" is the element after the end certificate, its issuer.
        EXPECT_EQ(lines[4].second, "[0][1]");
        EXPECT_EQ(Check(*cert, "192.0.2.7"), CERT_E_CN_NO_MATCH);
    }
    struct Case {
        const char* what;
        std::function<std::unique_ptr<CCertificate>()> make;
        const char* name;
        SECURITY_STATUS expected;
    };
    // The stranger authority is not in ca.pem. Sent with its chain, the check ends in an untrusted
    // root; with NoChain the chain cannot be built at all.
    TestAuthority stranger("Stranger CA");
    Case cases[] = {
        {"no name", [&] { return Make(CertSpec("mx.example.org")); }, "", SEC_E_WRONG_PRINCIPAL},
        {"null name", [&] { return Make(CertSpec("mx.example.org")); }, nullptr, SEC_E_WRONG_PRINCIPAL},
        {"expired", [&] { return Make(CertSpec("a").Alt({"a"}).NotBefore(-9 * DAY).NotAfter(-DAY)); },
         "a", SEC_E_CERT_EXPIRED},
        {"not yet valid", [&] { return Make(CertSpec("a").Alt({"a"}).NotBefore(DAY)); }, "a",
         SEC_E_CERT_EXPIRED},
        {"unknown authority", [&] { return Make(CertSpec("a").Alt({"a"}), &stranger); }, "a",
         CERT_E_UNTRUSTEDROOT},
        {"chain not sent", [&] { return Make(CertSpec("a").Alt({"a"}).NoChain(), &stranger); },
         "a", CERT_E_CHAINING},
    };
    for (const Case& c : cases) {
        // A fresh capture per case means a failure prints only that case's log.
        CaptureLog log;
        auto cert = c.make();
        EXPECT_EQ(Check(*cert, c.name), c.expected) << c.what << "\n" << log->All();
    }
    EXPECT_EQ(CCertificateCheck::Verify(nullptr, nullptr, "a", false), SEC_E_WRONG_PRINCIPAL);
}

TEST_F(PeerCheckTest, RevocationWhereCrlFilesAreConfigured) {
    ::mkdir((dir / "certs/crl").c_str(), 0700);
    auto good = Make(CertSpec("a").Alt({"a"}).Serial(7001));
    auto revoked = Make(CertSpec("a").Alt({"a"}).Serial(7002));
    ca.WriteCrl(dir / "certs/crl/ca.crl", {7002}, DAY, 1);
    {
        CaptureLog log;
        // When a CRL covers the issuer and lists no revocation for it, no revocation status line
        // is logged.
        EXPECT_EQ(Check(*good, "a"), SEC_E_OK);
        EXPECT_FALSE(log->Contains("CERT_REVOCATION_STATUS")) << log->All();
    }
    {
        CaptureLog log;
        EXPECT_EQ(Check(*revoked, "a"), CRYPT_E_REVOKED);
        EXPECT_TRUE(log->Contains("CERT_REVOCATION_STATUS.dwError: 0x80092010 .dwIndex: 0 .dwReason: 1"))
            << log->All();
        EXPECT_TRUE(log->Contains("Subject: Tolvane Test, a"));
    }
    {
        // A CRL past its next update: the status is unknown, like an unreachable server.
        ca.WriteCrl(dir / "certs/crl/ca.crl", {7002}, -60);
        CaptureLog log;
        // A revoked serial is still accepted once its CRL is out of date, with the status only
        // logged.
        EXPECT_EQ(Check(*revoked, "a"), SEC_E_OK);
        EXPECT_TRUE(log->Contains("CERT_REVOCATION_STATUS.dwError: 0x80092013")) << log->All();
    }
}

// ---- protocol lists and status texts ----

TEST(CipherProtocols, ParseToVersionRanges) {
    // min and max of 0 mean the default range. A lone TLS1_2 or TLS1_3 opens the range up to
    // TLS1_3, names ignore case, and a list spans from its lowest to its highest version. SSL and
    // PCT names, empty items and unknown ones such as " TLS1_2" are skipped, and a list left with
    // nothing gives the default.
    struct Case {
        const char* list;
        int min, max;
    } cases[] = {
        {nullptr, 0, 0},
        {"", 0, 0},
        {"TLS1_2", TLS1_2_VERSION, TLS1_3_VERSION},
        {"tls1_2,TLS1_3", TLS1_2_VERSION, TLS1_3_VERSION},
        {"TLS1_3", TLS1_2_VERSION, TLS1_3_VERSION},
        {"TLS1_0", TLS1_VERSION, TLS1_VERSION},
        {"TLS1_0,TLS1_1", TLS1_VERSION, TLS1_1_VERSION},
        {"TLS1_1,TLS1_2", TLS1_1_VERSION, TLS1_3_VERSION},
        {"TLS1_0,TLS1_2", TLS1_VERSION, TLS1_3_VERSION},
        {"SSL3, TLS1_2", 0, 0},  // " TLS1_2" is no name
        {"SSL2,SSL3,PCT", 0, 0},
        {"SSL3,TLS1_1", TLS1_1_VERSION, TLS1_1_VERSION},
        {"TLS1_2,,bogus", TLS1_2_VERSION, TLS1_3_VERSION},
        {"TLS", 0, 0},
    };
    for (const Case& c : cases) {
        CProtocolRange range = ParseCipherProtocols(c.list);
        EXPECT_EQ(range.m_nMinVersion, c.min) << (c.list ? c.list : "(null)");
        EXPECT_EQ(range.m_nMaxVersion, c.max) << (c.list ? c.list : "(null)");
    }
}

TEST(CipherProtocols, TheServersReadTheirConfiguration) {
    TempDir dir;
    // " SSL3" with its leading blank is no name, so tls1_2 and TLS1_1 remain.
    std::ofstream(dir / "server.cfg") << "CipherProtocols: tls1_2, SSL3,TLS1_1\r\n";
    ASSERT_TRUE(GetConfig().Load((dir / "server.cfg").c_str()));
    // The range is kept as a value, so loading the empty configuration below does not change it.
    CProtocolRange range = GetCipherProtocols();
    std::ofstream(dir / "empty.cfg") << "";
    GetConfig().Load((dir / "empty.cfg").c_str());
    EXPECT_EQ(range, (CProtocolRange{TLS1_1_VERSION, TLS1_3_VERSION}));
    // A configuration without the setting gives the default range.
    EXPECT_TRUE(GetCipherProtocols().IsDefault());
}

TEST(CipherProtocols, OldProtocolsAreRefusedWithAWarning) {
    CaptureLog log;
    // The warning names the dropped protocol in upper case, and TLS1_2 adds no line.
    ParseCipherProtocols("ssl3,TLS1_2");
    auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_LEVEL_WARNING);
    EXPECT_NE(lines[0].second.find("SSL3"), std::string::npos);
}

TEST(SecurityStatus, TextsOfTheStatusCodes) {
    // The texts are installed before any lookup.
    InstallSecurityStatusTexts();
    EXPECT_STREQ(GetSecurityStatusText(SEC_E_INTERNAL_ERROR), "The Local Security Authority cannot be contacted");
    EXPECT_STREQ(GetSecurityStatusText(SEC_I_CONTEXT_EXPIRED), "The context has expired and can no longer be used.");
    EXPECT_STREQ(GetSecurityStatusText(SEC_E_CONTEXT_EXPIRED), "The context has expired and can no longer be used.");
    // A code without a text of its own is shown by its name.
    EXPECT_STREQ(GetSecurityStatusText(SecStatus(0x80090348)), "SEC_E_NO_KERB_KEY");
    EXPECT_STREQ(GetSecurityStatusText(SecStatus(0x80090305)), GetSecurityStatusText(SecStatus(0x80090316)));
    // The outcomes of a peer's certificate check each have a text of their own.
    const struct {
        SECURITY_STATUS status;
        const char* begins;
    } checks[] = {
        {CERT_E_EXPIRED, "A required certificate is not within its validity period"},
        {CERT_E_UNTRUSTEDROOT, "A certificate chain processed, but terminated in a root certificate"},
        {CERT_E_CHAINING, "A certificate chain could not be built"},
        {CERT_E_CN_NO_MATCH, "The certificate's CN name does not match"},
        {CRYPT_E_REVOKED, "The certificate is revoked."},
        {CRYPT_E_REVOCATION_OFFLINE, "The revocation function was unable"},
        {TRUST_E_FAIL, "Generic trust failure."},
        {TRUST_E_CERT_SIGNATURE, "The signature of the certificate"},
        {TRUST_E_BASIC_CONSTRAINTS, "A certificate's basic constraint"},
        {CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage."},
        {CERT_E_INVALID_NAME, "The certificate has an invalid name."},
    };
    for (const auto& check : checks)
        EXPECT_EQ(std::string(GetSecurityStatusText(check.status)).rfind(check.begins, 0), 0u)
            << std::hex << check.status;
    // Status 0 gives "unknown error".
    EXPECT_STREQ(GetSecurityStatusText(0), "unknown error");

    char text[300];
    // Format writes the file, the line given here, the status in hex and its text into the buffer.
    CSecurityException(1234, SEC_E_INCOMPLETE_MESSAGE).Format(text, sizeof text);
    EXPECT_STREQ(text, "CSecurityException in file \"KVL/CSecureSocket\" at line 1234; security error: 0x80090318, "
                       "message: The supplied message is incomplete. The signature was not verified.");
}
