// Exception texts, cutting, the message tables and the errno translation.
#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <string>

#include "kvl/CException.h"
#include "kvl/CFile.h"

using namespace KVL;

namespace {

std::string Text(const CException& e) {
    char buffer[1000];
    e.Format(buffer, sizeof buffer);
    return buffer;
}

TEST(Exception, Texts) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {Text(CNullPointerException("KVL/CList", 404)), "CNullPointerException in file \"KVL/CList\" at line 404"},
        {Text(CFormatException()), "CFormatException in file \"KVL/CSimpleString\" at line 1098"},
        {Text(CFileException("KVL/CFile", 7, -1, 2)),
         "CFileException in file \"KVL/CFile\" at line 7; library error: -1, system error: 2, message: file not found"},
        {Text(CFileException("KVL/CFile", 7, 13, 32)),
         "CFileException in file \"KVL/CFile\" at line 7; library error: 13, system error: 32, message: "
         "resource temporarily unavailable"},
        {Text(CFileException("KVL/CFile", 7, -1, 0xFFFFFFFFu)),
         "CFileException in file \"KVL/CFile\" at line 7; library error: -1, system error: 4294967295, message: "
         "unknown error"},
        {Text(CFileException("KVL/CFile", 7, 28, 0xFFFFFFFFu)),
         "CFileException in file \"KVL/CFile\" at line 7; library error: 28, system error: 4294967295, message: no "
         "space left on device"},
        {Text(CSystemException("KVL/CMutex", 39, 5)),
         "CSystemException in file \"KVL/CMutex\" at line 39; system error: 0x00000005"},
        {Text(CSocketException("KVL/CSocket", 9, 10061)),
         "CSocketException in file \"KVL/CSocket\" at line 9; system error: 10061, message: the attempt to connect "
         "was rejected"},
        {Text(CCertificateException(12, 0x800B0109)),
         "CCertificateException in file \"KVL/CCertificateStore\" at line 12; system error: 2148204809, message: "
         "unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
    EXPECT_STREQ(CSocketException::Message(10009), CSocketException::Message(10038));
    EXPECT_STREQ(CSocketException::Message(12345), "unknown error");
}

TEST(Exception, FormatCutsAndTerminates) {
    CInvalidStateException e("KVL/CEvent", 56);
    char one[1] = {'x'};
    EXPECT_EQ(e.Format(one, 1), 0);
    EXPECT_EQ(one[0], 0);
    char small[11];
    EXPECT_EQ(e.Format(small, sizeof small), -1);
    EXPECT_STREQ(small, "CInvalidSt");
    char big[100];
    int n = e.Format(big, sizeof big);
    EXPECT_EQ(n, static_cast<int>(strlen(big)));
    EXPECT_EQ(n, 54);
}

TEST(Exception, PrintWritesAtMost999Characters) {
    std::string file(2000, 'f');
    CNoSuchElementException e(file.c_str(), 1);
    testing::internal::CaptureStdout();
    e.Print();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out.back(), '\n');
}

TEST(Exception, ThrowersCarryFileAndLine) {
    try {
        ThrowOutOfMemoryException("KVL/CArray", 289);
    } catch (const CException& e) {
        EXPECT_STREQ(e.GetName(), "COutOfMemoryException");
        EXPECT_STREQ(e.GetFile(), "KVL/CArray");
        EXPECT_EQ(e.GetLine(), 289);
    }
    EXPECT_THROW(ThrowFileException("KVL/CFile", 1, 2, 2), CFileException);
    EXPECT_THROW(ThrowSocketException("KVL/CSocket", 1, 10054), CSocketException);
    EXPECT_THROW(ThrowCertificateException(1, 5), CCertificateException);
}

TEST(Exception, ErrnoTranslation) {
    struct Case {
        int err;
        unsigned system;
    } system[] = {{0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EWOULDBLOCK, 32}, {EEXIST, 183},
                  {ENOSPC, 112}, {EINVAL, 87}};
    for (const auto& c : system) EXPECT_EQ(ErrnoToSystemError(c.err), c.system) << c.err;
    struct SocketCase {
        int err;
        int socket;
    } sockets[] = {{ECONNABORTED, 10053}, {EPIPE, 10053}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},
                   {ECONNREFUSED, 10061}, {EADDRINUSE, 10048}, {EWOULDBLOCK, 10035}};
    for (const auto& c : sockets) EXPECT_EQ(ErrnoToSocketError(c.err), c.socket) << c.err;
    EXPECT_EQ(ResolverErrorToSocketError(HOST_NOT_FOUND), 11001);
    EXPECT_EQ(ResolverErrorToSocketError(TRY_AGAIN), 11002);
}

TEST(Exception, ShortagesOfThisMachineByTheirReach) {
    // errno of a failed socket or connect, host-wide, for its destination only
    struct Case {
        int err;
        bool host, port;
    } cases[] = {{EMFILE, true, false},       {ENFILE, true, false},        {ENOMEM, true, false},
                 {ENOBUFS, true, false},      {EADDRNOTAVAIL, false, true}, {EADDRINUSE, false, true},
                 {ENETUNREACH, false, false}, {EAFNOSUPPORT, false, false}, {EHOSTUNREACH, false, false},
                 {ECONNREFUSED, false, false}, {ETIMEDOUT, false, false},  {ENETDOWN, false, false}};
    for (const auto& c : cases) {
        int error = ErrnoToSocketError(c.err);
        EXPECT_EQ(IsHostShortage(error), c.host) << c.err;
        EXPECT_EQ(IsPortShortage(error), c.port) << c.err;
    }
}

}  // namespace

TEST(ErrorText, WindowsNumbersCarryTheLinuxText) {
    struct Case {
        long long code;
        const char* text;
    } cases[] = {
        {10048, "10048 (address already in use)"},
        {10061, "10061 (connection refused)"},
        {2, "2 (no such file or directory)"},
        {10050, "10050"},  // the catch-all of the table stands for many errors
        {31, "31"},        // and so does the system form's
        {424242, "424242"},
        // A number of the system form means what its errno means, never what the errno of
        // the same number would (112 is no EHOSTDOWN, 4 no EINTR, 5 no EIO).
        {112, "112 (no space left on device)"},
        {4, "4 (too many open files)"},
        {5, "5 (permission denied)"},
        {32, "32 (resource temporarily unavailable)"},
        {183, "183 (file exists)"},
    };
    for (const Case& c : cases) EXPECT_EQ(KVL::DescribeSystemError(c.code), c.text) << c.code;
    // Every number of the table reads as the first errno that maps to it, and back.
    for (int err = 1; err < 134; ++err) {
        KVL::DWORD code = KVL::ErrnoToSystemError(err);
        if (code == 31) continue;
        int named = KVL::SystemErrorToErrno(code);
        EXPECT_EQ(KVL::ErrnoToSystemError(named), code) << err;
    }
    // A file exception names the meaning of its number.
    char text[512];
    KVL::CFileException("KVL/CFile", 1, -1, 112).Format(text, sizeof text);
    EXPECT_NE(std::string(text).find("system error: 112, message: no space left on device"), std::string::npos) << text;
    // With the errno at hand, the errno's own text where the number stands for it.
    KVL::CFileException removal("KVL/CFile", 1, -1, 5);
    EXPECT_EQ(removal.DescribeError(EROFS), "5 (read-only file system)");
    EXPECT_EQ(removal.DescribeError(ENOENT), "5 (permission denied)");
}

// A failure raised from an errno tells that errno's text wherever it is described, also
// when the exception holds no library error (the static file operations): a read-only file
// system is no permission refused.
TEST(ErrorText, AFileExceptionTellsTheErrnoItCameFrom) {
    struct Case {
        int err;
        bool libIsErrno;
        const char* text;
    } cases[] = {
        {EROFS, false, "5 (read-only file system)"},
        {EROFS, true, "5 (read-only file system)"},
        {EACCES, false, "5 (permission denied)"},
        {EPERM, false, "5 (operation not permitted)"},
        {EDQUOT, true, "31 (disk quota exceeded)"},
    };
    for (const Case& c : cases) {
        try {
            errno = c.err;
            ThrowErrnoFileException("KVL/CFile", 1, c.libIsErrno);
        } catch (const CFileException& e) {
            errno = 0;  // a catch that finds errno changed meanwhile
            EXPECT_EQ(e.DescribeError(), c.text) << c.err;
            EXPECT_EQ(e.GetErrno(), c.err);
        }
    }
}
