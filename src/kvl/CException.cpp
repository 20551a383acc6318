// Exception texts, the thrower functions and the errno translation table.
#include "kvl/CException.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <cctype>
#include <netdb.h>

namespace KVL {

// Clears the whole buffer, then formats. The result is the text length, or -1 for a missing
// buffer, a format error or a text that did not fit.
int CException::FormatText(char* buffer, int size, const char* fmt, ...) const {
    if (buffer == nullptr || size <= 0) return -1;
    std::memset(buffer, 0, size);
    if (size == 1) return 0;  // room for the terminator only: an empty text
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, size, fmt, args);
    va_end(args);
    if (n < 0) return -1;
    // vsnprintf returns the length it would have written. With size 10, a 12-character text is cut
    // to 9 characters and reported as -1.
    return n > size - 1 ? -1 : n;
}

int CException::Format(char* buffer, int size) const {
    return FormatText(buffer, size, "%s in file \"%s\" at line %d", m_pszName, m_pszFile, m_nLine);
}

void CException::Print() const {
    char buffer[1000];
    Format(buffer, sizeof buffer);
    // A text too long for 1000 bytes is printed cut off.
    std::puts(buffer);
}

const char* CFileException::Message(int libError, unsigned sysError) {
    // The system number is checked first. All ones means none was given, and only then is the
    // library number used.
    switch (sysError) {
    case 2: return "file not found";
    case 3: return "path not found";
    case 5: return "access denied";
    case 267: return "directory name is invalid";
    case 0xFFFFFFFFu: break;
    // Any other system number gets no text here, whatever the library number is; Format may still
    // name it from the table.
    default: return "unknown error";
    }
    switch (libError) {
    case 2: return "file or path not found";
    case 9: return "invalid file handle or the file is not opened for writing";
    case 13:
        return "tried to open read-only file for writing, or file's sharing mode does not allow specified "
               "operations, or given path is directory";
    case 17: return "_O_CREAT and _O_EXCL flags specified, but filename already exists";
    case 22: return "invalid oflag or pmode argument";
    case 24: return "no more file handles available (too many open files)";
    case 28: return "no space left on device";
    default: return "unknown error";
    }
}

int CFileException::GetErrno() const {
    // A stored errno wins. Otherwise the system number is mapped back, and a number shared by
    // several errnos gives the first one in the table, so 5 gives EACCES, not EPERM. A number with
    // no errno, such as 31, gives EIO.
    if (m_nErrno > 0) return m_nErrno;
    int err = SystemErrorToErrno(m_nSysError);
    return err != 0 ? err : EIO;
}

std::string CFileException::DescribeError(int err) const {
    // The caller's errno is used only when it maps to the stored system number. EPERM with system
    // error 5 is described by its own text, while ENOENT with system error 5 falls back to the
    // text for 5.
    if (m_nErrno > 0) err = m_nErrno;
    if (err > 0 && ErrnoToSystemError(err) == m_nSysError) return DescribeErrno(err);
    return DescribeSystemError(m_nSysError);
}

int CFileException::Format(char* buffer, int size) const {
    // A number without a text of its own here is named by the one table.
    std::string meaning = Message(m_nLibError, m_nSysError);
    // Library error -1 with system error 80 gets "unknown error" from Message. 80 is not in the
    // table either, so the text stays "unknown error". System error 17 instead gets the errno text
    // of EXDEV.
    if (meaning == "unknown error" && m_nSysError != 0xFFFFFFFFu) {
        std::string named = SystemErrorMeaning(m_nSysError);
        if (!named.empty()) meaning = named;
    }
    return FormatText(buffer, size, "%s in file \"%s\" at line %d; library error: %d, system error: %u, message: %s",
                      m_pszName, m_pszFile, m_nLine, m_nLibError, m_nSysError, meaning.c_str());
}

int CSystemException::Format(char* buffer, int size) const {
    // The code is printed as eight hex digits with no text.
    return FormatText(buffer, size, "%s in file \"%s\" at line %d; system error: 0x%08X", m_pszName, m_pszFile,
                      m_nLine, m_dwError);
}

const char* CSocketException::Message(int error) {
    // A number with no case here gives "unknown error". That includes 10037, 10042, 10064 and
    // 11004, which the translators below can produce.
    switch (error) {
    case 8: return "a memory allocation failure occurred";
    case 10004: return "the (blocking) call was canceled using WSACancelBlockingCall";
    case 10009:
    case 10038: return "the descriptor is not a socket";
    case 10013: return "the requested address is a broadcast address, but the appropriate flag was not set";
    case 10014:
        return "the buf argument is not in a valid part of the user address space or the nSockAddrLen argument "
               "is incorrect";
    case 10022: return "the socket has not been bound to an address";
    case 10024: return "no more file descriptors are available";
    case 10035: return "the socket is marked as nonblocking and the requested operation would block";
    case 10036: return "a blocking Windows Sockets call is in progress";
    case 10039: return "a destination address is required";
    case 10040: return "the datagram is larger than the maximum supported by the Windows Sockets implementation";
    case 10041: return "the specified port is the wrong type for this socket";
    case 10043: return "the specified port is not supported";
    case 10044: return "the specified socket type is not supported in this address family";
    case 10045: return "MSG_OOB was specified, but the socket is not of type SOCK_STREAM";
    case 10046: return "protocol in the specified family cannot be used with this socket";
    case 10047: return "addresses in the specified family cannot be used with this socket";
    case 10048: return "the specified address is already in use";
    case 10049: return "the specified address is not available from the local machine";
    case 10050: return "the network subsystem failed or has been blocked";
    case 10051: return "the network cannot be reached from this host at this time";
    case 10052: return "the connection must be reset because the Windows Sockets implementation dropped it";
    case 10053: return "the connection was aborted due to timeout or other failure";
    case 10054: return "the connection was reset by the remote side";
    case 10055: return "the Windows Sockets implementation reports a buffer deadlock";
    case 10056: return "the socket is already connected";
    case 10057: return "the socket is not connected";
    case 10058: return "the socket has been shut down";
    case 10060: return "the attempt to connect timed out without establishing a connection";
    case 10061: return "the attempt to connect was rejected";
    case 10065: return "the host cannot be reached from this host at this time";
    case 10091: return "the network subsystem is unusable";
    case 10092: return "the Windows Sockets DLL does not support this application";
    case 10093: return "the winsock API has not been initialised correctly";
    case 10101: return "the socket is being shut down";
    case 10109: return "the service was not found or is not supported by the specified socket type";
    case 11001: return "the host was not found";
    case 11002: return "a temporary failure in name resolution occurred";
    case 11003: return "a nonrecoverable failure in name resolution occurred";
    default: return "unknown error";
    }
}

int CSocketException::Format(char* buffer, int size) const {
    // The error is printed as unsigned.
    return FormatText(buffer, size, "%s in file \"%s\" at line %d; system error: %u, message: %s", m_pszName,
                      m_pszFile, m_nLine, static_cast<unsigned>(m_nError), Message(m_nError));
}

// Null until SetMessageFunction is called; until then both Message and Format fall back to
// "unknown error".
static const char* (*g_securityMessage)(std::int32_t) = nullptr;

void CSecurityException::SetMessageFunction(const char* (*fn)(std::int32_t)) { g_securityMessage = fn; }

const char* CSecurityException::Message(std::int32_t status) {
    return g_securityMessage ? g_securityMessage(status) : "unknown error";
}

int CSecurityException::Format(char* buffer, int size) const {
    const char* text = g_securityMessage ? g_securityMessage(m_status) : "unknown error";
    return FormatText(buffer, size, "%s in file \"%s\" at line %d; security error: 0x%08X, message: %s", m_pszName,
                      m_pszFile, m_nLine, static_cast<unsigned>(m_status), text);
}

int CCertificateException::Format(char* buffer, int size) const {
    // No lookup is made, so the text is always "unknown error".
    return FormatText(buffer, size, "%s in file \"%s\" at line %d; system error: %u, message: %s", m_pszName,
                      m_pszFile, m_nLine, m_dwError, "unknown error");
}

void ThrowOutOfMemoryException(const char* file, int line) {
    // One instance per process; throwing a copy needs no heap beyond the runtime's own.
    static COutOfMemoryException instance("KVL/COutOfMemoryException", 27);
    // The shared instance's file and line are overwritten on each call and a copy is thrown, so
    // the thrown object carries this call's place.
    instance.m_pszFile = file;
    instance.m_nLine = line;
    throw COutOfMemoryException(instance);
}
void ThrowIndexOutOfBoundsException(const char* file, int line) { throw CIndexOutOfBoundsException(file, line); }
void ThrowFormatException() { throw CFormatException(); }
void ThrowNullPointerException(const char* file, int line) { throw CNullPointerException(file, line); }
void ThrowInvalidParameterException(const char* file, int line) { throw CInvalidParameterException(file, line); }
void ThrowNoSuchElementException(const char* file, int line) { throw CNoSuchElementException(file, line); }
void ThrowInvalidStateException(const char* file, int line) { throw CInvalidStateException(file, line); }
void ThrowFileException(const char* file, int line, int libError, unsigned sysError) {
    throw CFileException(file, line, libError, sysError);
}
void ThrowSystemException(const char* file, int line, DWORD error) { throw CSystemException(file, line, error); }
void ThrowSocketException(const char* file, int line, int error) { throw CSocketException(file, line, error); }
void ThrowSecurityException(int line, std::int32_t status) { throw CSecurityException(line, status); }
void ThrowCertificateException(int line, DWORD error) { throw CCertificateException(line, error); }

namespace {

// The one errno -> Windows error number table of the system form. Where several errnos
// share a number, the first names its meaning: the text DescribeSystemError gives it.
struct SystemErrorEntry {
    // Lookups scan in order. ErrnoToSystemError finds an errno's only entry, while
    // SystemErrorToErrno takes the first entry with the code, so table order decides which errno a
    // shared code maps back to.
    int err;
    DWORD code;
};
constexpr SystemErrorEntry kSystemErrors[] = {
    {ENOENT, 2},         // ERROR_FILE_NOT_FOUND
    {ENOTDIR, 3},        // ERROR_PATH_NOT_FOUND
    {EMFILE, 4},         // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},
    {EACCES, 5},         // ERROR_ACCESS_DENIED
    {EPERM, 5},
    {EROFS, 5},
    {EBADF, 6},          // ERROR_INVALID_HANDLE
    {ENOMEM, 8},         // ERROR_NOT_ENOUGH_MEMORY
    {EXDEV, 17},         // ERROR_NOT_SAME_DEVICE
    {EIO, 23},           // ERROR_CRC (device I/O)
    {EWOULDBLOCK, 32},   // ERROR_SHARING_VIOLATION (a lock held by another)
    {EBUSY, 170},        // ERROR_BUSY
    {ENOSPC, 112},       // ERROR_DISK_FULL
    {EEXIST, 183},       // ERROR_ALREADY_EXISTS (files and folders alike)
    {ELOOP, 1921},       // ERROR_CANT_RESOLVE_FILENAME (a symlink that is not followed)
    {EINVAL, 87},        // ERROR_INVALID_PARAMETER
    {ENAMETOOLONG, 206}, // ERROR_FILENAME_EXCED_RANGE
    {ENOTEMPTY, 145},    // ERROR_DIR_NOT_EMPTY
    {EISDIR, 267},       // ERROR_DIRECTORY
    {ETIMEDOUT, 1460},   // ERROR_TIMEOUT
    {EPIPE, 109},        // ERROR_BROKEN_PIPE
    {ECHILD, 128},       // ERROR_WAIT_NO_CHILDREN
    {ENOEXEC, 193},      // ERROR_BAD_EXE_FORMAT
};
constexpr DWORD kGeneralFailure = 31;  // ERROR_GEN_FAILURE: every errno not in the table

// The Linux text of err, its first letter lower-cased as in the rest of a log line.
std::string ErrnoText(int err) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that need not point into buffer, so the text is taken
    // from its return value.
    std::string message = strerror_r(err, buffer, sizeof buffer);
    // Only a capital followed by a non-capital is lowered, so a leading acronym keeps its case.
    if (message.size() > 1 && std::isupper(static_cast<unsigned char>(message[0])) &&
        !std::isupper(static_cast<unsigned char>(message[1])))
        message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

}  // namespace

DWORD ErrnoToSystemError(int err) {
    // 0 means no error and maps to 0, not to 31.
    if (err == 0) return 0;
    for (const SystemErrorEntry& entry : kSystemErrors)
        if (entry.err == err) return entry.code;
    return kGeneralFailure;
}

int SystemErrorToErrno(DWORD code) {
    for (const SystemErrorEntry& entry : kSystemErrors)
        if (entry.code == code) return entry.err;
    // Returns 0 for a code that no errno maps to, 31 included.
    return 0;
}

std::string SystemErrorMeaning(long long code) {
    // A socket number (10004 and up) is the socket form's; the catch-all 10050 stands for
    // many errors and has no one meaning, and neither has the system form's 31.
    if (code >= 10000) {
        if (code == 10050) return std::string();
        // The lowest errno from 1 to 133 whose socket number matches names the code. A number
        // shared by two errnos, such as 10024, gets the text of the lower errno value.
        for (int err = 1; err < 134; ++err)
            if (static_cast<long long>(ErrnoToSocketError(err)) == code) return ErrnoText(err);
        return std::string();
    }
    // Zero, negative numbers and values beyond 32 bits have no meaning.
    if (code <= 0 || code > 0xFFFFFFFFLL) return std::string();
    int err = SystemErrorToErrno(static_cast<DWORD>(code));
    return err != 0 ? ErrnoText(err) : std::string();
}

std::string DescribeErrno(int err) {
    // An errno outside the table still gets its own text after the number 31.
    long long code = ErrnoToSystemError(err);
    if (err == 0) return "0";
    return std::to_string(code) + " (" + ErrnoText(err) + ")";
}

std::string DescribeSystemError(long long code) {
    char text[320];
    std::string meaning = SystemErrorMeaning(code);
    // Example: 2 gives "2 (" followed by the text of ENOENT and ")", while 31 gives just "31".
    if (meaning.empty()) std::snprintf(text, sizeof text, "%lld", code);
    else std::snprintf(text, sizeof text, "%lld (%s)", code, meaning.c_str());
    return text;
}

int ErrnoToSocketError(int err) {
    switch (err) {
    // Each case gives the socket-form number. ECONNABORTED and EPIPE share 10053, EMFILE and
    // ENFILE share 10024, and every errno not listed falls to 10050, the same number as ENETDOWN.
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED:
    case EPIPE: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    // ENOMEM maps to 8, which CSocketException::Message reads as an allocation failure.
    case ENOMEM: return 8;
    default: return 10050;
    }
}

bool IsHostShortage(int error) {
    // The comparison is between socket numbers: 10055, 10024 and 8 count as a lack of host
    // resources.
    for (int err : {ENOBUFS, EMFILE, ENFILE, ENOMEM})
        if (error == ErrnoToSocketError(err)) return true;
    return false;
}

// 10048 and 10049 mean the address or port is taken or not available.
bool IsPortShortage(int error) { return error == ErrnoToSocketError(EADDRINUSE) || error == ErrnoToSocketError(EADDRNOTAVAIL); }

// herr is an h_errno value from netdb.h; any value not listed is treated as unrecoverable, 11003.
int ResolverErrorToSocketError(int herr) {
    switch (herr) {
    case HOST_NOT_FOUND: return 11001;
    case TRY_AGAIN: return 11002;
    case NO_RECOVERY: return 11003;
    case NO_DATA: return 11004;
    default: return 11003;
    }
}

}  // namespace KVL
