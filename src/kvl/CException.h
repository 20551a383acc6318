// The exception family of the class library: every failure the libraries cannot handle
// where it happens is one of these, with the source file and line that raised it.
#pragma once
#include <string>
#include "kvl/Types.h"

namespace KVL {

[[noreturn]] void ThrowOutOfMemoryException(const char* file, int line);

class CException {
public:
    CException(const char* name, const char* file, int line) : m_pszName(name), m_pszFile(file), m_nLine(line) {}
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;
    virtual ~CException() = default;

    // Renders the text into buffer (always terminated); -1 when it had to be cut.
    virtual int Format(char* buffer, int size) const;
    void Print() const;

    const char* GetName() const { return m_pszName; }
    const char* GetFile() const { return m_pszFile; }
    int GetLine() const { return m_nLine; }

protected:
    int FormatText(char* buffer, int size, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));

    const char* m_pszName;
    const char* m_pszFile;
    int m_nLine;
    friend void ThrowOutOfMemoryException(const char*, int);
};

#define KVL_SIMPLE_EXCEPTION(cls)                                                  \
    class cls : public CException {                                                \
    public:                                                                        \
        cls(const char* file, int line) : CException(#cls, file, line) {}          \
    };

KVL_SIMPLE_EXCEPTION(COutOfMemoryException)
KVL_SIMPLE_EXCEPTION(CIndexOutOfBoundsException)
KVL_SIMPLE_EXCEPTION(CNullPointerException)
KVL_SIMPLE_EXCEPTION(CInvalidParameterException)
KVL_SIMPLE_EXCEPTION(CNoSuchElementException)
KVL_SIMPLE_EXCEPTION(CInvalidStateException)
#undef KVL_SIMPLE_EXCEPTION

class CFormatException : public CException {
public:
    CFormatException() : CException("CFormatException", "KVL/CSimpleString", 1098) {}
};

class CFileException : public CException {
public:
    // err: the errno the failure came from where it is known (also when libError is -1).
    CFileException(const char* file, int line, int libError, unsigned sysError, int err = 0)
        : CException("CFileException", file, line), m_nLibError(libError), m_nSysError(sysError),
          m_nErrno(err > 0 ? err : libError > 0 ? libError : 0) {}
    int Format(char* buffer, int size) const override;
    int GetLibError() const { return m_nLibError; }
    unsigned GetSysError() const { return m_nSysError; }
    // The errno the failure stands for: the library error where it holds one, else the
    // first errno of the system error's number in the one table; EIO for none.
    int GetErrno() const;
    // The number with the Linux text beside it, for every message an administrator reads:
    // the text of the errno the failure came from, else of err (errno as the catch found
    // it), where that errno is what the number stands for ("5 (read-only file system)",
    // "5 (permission denied)"); else the number's own meaning (DescribeSystemError).
    std::string DescribeError(int err = 0) const;
    static const char* Message(int libError, unsigned sysError);

protected:
    int m_nLibError;
    unsigned m_nSysError;
    int m_nErrno;
};

class CSystemException : public CException {
public:
    CSystemException(const char* file, int line, DWORD error)
        : CException("CSystemException", file, line), m_dwError(error) {}
    int Format(char* buffer, int size) const override;
    DWORD GetError() const { return m_dwError; }

protected:
    DWORD m_dwError;
};

class CSocketException : public CException {
public:
    CSocketException(const char* file, int line, int error)
        : CException("CSocketException", file, line), m_nError(error) {}
    int Format(char* buffer, int size) const override;
    int GetError() const { return m_nError; }
    static const char* Message(int error);

protected:
    int m_nError;
};

class CSecurityException : public CException {
public:
    CSecurityException(int line, std::int32_t status)
        : CException("CSecurityException", "KVL/CSecureSocket", line), m_status(status) {}
    int Format(char* buffer, int size) const override;
    std::int32_t GetStatus() const { return m_status; }
    // The TLS layer installs the text table for its status codes.
    static void SetMessageFunction(const char* (*fn)(std::int32_t));
    // The sentence for a status code.
    static const char* Message(std::int32_t status);

protected:
    std::int32_t m_status;
};

class CCertificateException : public CException {
public:
    CCertificateException(int line, DWORD error)
        : CException("CCertificateException", "KVL/CCertificateStore", line), m_dwError(error) {}
    int Format(char* buffer, int size) const override;
    DWORD GetError() const { return m_dwError; }

protected:
    DWORD m_dwError;
};

[[noreturn]] void ThrowOutOfMemoryException(const char* file, int line);
[[noreturn]] void ThrowIndexOutOfBoundsException(const char* file, int line);
[[noreturn]] void ThrowFormatException();
[[noreturn]] void ThrowNullPointerException(const char* file, int line);
[[noreturn]] void ThrowInvalidParameterException(const char* file, int line);
[[noreturn]] void ThrowNoSuchElementException(const char* file, int line);
[[noreturn]] void ThrowInvalidStateException(const char* file, int line);
[[noreturn]] void ThrowFileException(const char* file, int line, int libError, unsigned sysError);
[[noreturn]] void ThrowSystemException(const char* file, int line, DWORD error);
[[noreturn]] void ThrowSocketException(const char* file, int line, int error);
[[noreturn]] void ThrowSecurityException(int line, std::int32_t status);
[[noreturn]] void ThrowCertificateException(int line, DWORD error);

// The one errno -> Windows error number table (2, 5, 32, 10053, 10054, 10060, ...).
// Socket calls use the socket form (WSA numbers), everything else the system form.
DWORD ErrnoToSystemError(int err);
int ErrnoToSocketError(int err);
// Socket errors of this machine's own making, which say nothing of the peer. A host
// shortage (descriptors, buffers or memory used up: 10024, 10055, 8) holds up every
// connection; a port shortage (no local port or address free: 10048, 10049) holds up only
// connections to the same destination, since a connection's local port is chosen for its
// destination and one port serves connections to different ones.
bool IsHostShortage(int error);
bool IsPortShortage(int error);
// The errno a number of the system form stands for (the first of the table; 0: none).
int SystemErrorToErrno(DWORD code);
// What a Windows error number (system or socket form) means, in the Linux text of the
// errno it stands for ("no space left on device" for 112); empty for a number that stands
// for no one errno. Never the text of the errno of the same number: 112 is no errno 112.
std::string SystemErrorMeaning(long long code);
// A Windows error number with the Linux text beside it, for messages an administrator
// reads: "10048 (address already in use)", "5 (permission denied)", "112 (no space left
// on device)"; the number alone when no errno maps to it.
std::string DescribeSystemError(long long code);
// The same for an errno: its number of the system form with the errno's own Linux text
// ("5 (read-only file system)", "31 (disk quota exceeded)").
std::string DescribeErrno(int err);
// Resolver (getaddrinfo / h_errno style) failures as WinSock numbers (11001..11004).
int ResolverErrorToSocketError(int herr);

}  // namespace KVL
