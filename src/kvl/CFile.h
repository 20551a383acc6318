// A file over a POSIX descriptor, and the static file and path operations of the suite.
#pragma once
#include <cstdint>

#include "kvl/CFileStatus.h"
#include "kvl/CSimpleString.h"

namespace KVL {

class CFile {
public:
    // Open flags; the values are those the suite's files and callers have always used.
    enum : int {
        modeRead = 0x0,
        modeWrite = 0x1,
        modeReadWrite = 0x2,
        modeAppend = 0x8,
        modeCreate = 0x100,
        modeTruncate = 0x200,
        modeExclusive = 0x400,        // with modeCreate: fail when the file exists
        shareExclusive = 0x10,
        shareDenyWrite = 0x20,
        shareDenyRead = 0x30,
        shareDenyNone = 0x40,
        typeText = 0x4000,
        typeBinary = 0x8000,
        modeDeleteOnClose = 0x10000,  // the name is removed right after the file is made
        modeNoFollow = 0x20000,       // a symbolic link at the name is refused (ELOOP)
        // As modeNoFollow, and a FIFO or a device fails too; opened for writing, so does a
        // file with a second name (a hard link), whose other name would change with it.
        modeRegularOnly = 0x40000,
        // The path names a folder: the file is made in it without a name, so it vanishes
        // when closed (or when the process dies) unless LinkTo gives it one. Needs
        // modeWrite or modeReadWrite; fails where the file system cannot do it.
        modeUnnamed = 0x80000,
        // A new file made for writing, as CreateFresh makes it (modeCreate and
        // modeExclusive are implied); for temporary files at a fixed name.
        modeFresh = 0x100000,
        // As modeRegularOnly, and a file with a second name is refused for reading too:
        // for files in a folder others may write (logs, keys, state files).
        modeOneName = 0x200000,
        // Opening does not wait for the other end of a FIFO (reads wait as usual): a caller
        // that checks what it opened refuses a FIFO instead of hanging in the open.
        modeNoWait = 0x400000,
    };
    static constexpr int kShareMask = 0x70;
    // Read and write for the owner only.
    static constexpr int kDefaultPermission = 0600;
    // Milliseconds a reader's open (shareDenyWrite, not writing) waits for a writer that
    // holds the file, unless Lock.Read.Wait says otherwise; a writer is refused at once.
    static constexpr int kDefaultReadLockWait = 1000;

    CFile() : m_hFile(-1), m_bAutoClose(false), m_nOpenFlags(0) {}
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    virtual ~CFile();

    // Raises CFileException; an object that is still open is closed first.
    virtual void Open(const char* path, int flags, int permission = kDefaultPermission);
    // As Open, with name taken in the folder open at folder (AT_FDCWD: as Open): a folder
    // held open is the one read, whatever its path names by now. modeFresh is refused.
    void OpenAt(int folder, const char* name, int flags, int permission = kDefaultPermission);
    virtual void SetHandle(int descriptor) {
        m_hFile = descriptor;
        m_bShareLocked = false;  // a lock on it is its giver's
    }
    // Closes the descriptor; a failing close (lost data) raises after the object is closed.
    virtual void Close();
    virtual int Read(void* buffer, int count);
    // Writes every byte: short writes are continued, failures raise.
    virtual void Write(const void* buffer, int count);
    virtual bool IsEOF();
    // origin 1 = from the current position, 2 = from the end, else from the start.
    virtual long Seek(long offset, int origin);
    virtual long GetPosition();
    // Forces written data to the disk (needed before a rename makes it visible).
    virtual void Sync();
    // Gives a file opened with modeUnnamed the name path, within its folder's file system;
    // never replaces a file. False with errno (EEXIST when path is taken) otherwise.
    bool LinkTo(const char* path);

    // The status of the file open (of its path once closed).
    void GetStatus(CFileStatus& status) const;
    int GetHandle() const { return m_hFile; }
    bool IsOpen() const { return m_hFile != -1; }
    const CSimpleString& GetPath() const { return m_strPath; }
    int GetOpenFlags() const { return m_nOpenFlags; }

    // Creates path as a new regular file (O_CREAT|O_EXCL|O_NOFOLLOW, plus the access and
    // other open flags given): nothing that stands at the name is ever written through.
    // A leftover of our own (a regular file with one name, ours, not locked by a writer) is
    // removed; a symbolic or hard link, FIFO, socket, device or another user's file is
    // removed with a warning naming it (what it points to stays untouched); a folder, a
    // file being written, or a name that cannot be removed is refused with an error naming
    // it. The descriptor, or -1 with errno set.
    static int CreateFresh(const char* path, int flags, int permission = kDefaultPermission);
    // Removes path when it is a leftover of our own as CreateFresh tells it (a regular file
    // with one name, ours, not locked by a writer); true when it did. Anything else stays.
    static bool RemoveLeftOver(const char* path);
    static void Delete(const char* path);
    // Replaces an existing target; across file systems the file is copied and removed.
    static bool Rename(const char* from, const char* to);
    // Renames within one file system only when nothing is at to; false with errno
    // (EEXIST when to is taken) otherwise. Never replaces a file.
    static bool RenameNoReplace(const char* from, const char* to);
    // Replaces an existing target (made new as CreateFresh makes it).
    static void Copy(const char* source, const char* target);
    // name when it is absolute ("/..."), else folder + "/" + name.
    static CSimpleString CombinePath(const char* name, const char* folder);
    // The folder a path lies in: what stands before its last "/" ("/" for "/name", "." for
    // a bare name).
    static CSimpleString FolderOf(const char* path);
    // Why an open with modeRegularOnly or modeOneName was refused, for a log line or an
    // error message ("it is a symbolic link", "it is a FIFO or a device" ...), from the
    // library error of the CFileException (errno).
    static const char* RefusalReason(int libError);
    // Turns the backslashes of a path read from a configuration value into "/".
    static CSimpleString NormalizePath(const char* path);
    static void GetStatus(const char* path, CFileStatus& status);
    static void SetStatus(const char* path, const CFileStatus& status);
    // Only the read-only bit has an effect: it clears or restores the owner's write bit.
    static void SetAttributes(const char* path, std::uint8_t attributes);
    // True for an existing file that is neither a folder nor a device.
    static bool Exists(const char* path);
    // Gives the new file fd, made to replace path, the permission bits and (as root) the
    // owner of the file at path, when that is a regular file with one name: a link planted
    // there would hand over another file's owner and mode. False when nothing was taken.
    static bool KeepOwnerAndMode(int fd, const char* path);
    // Lets go of the locks on a descriptor held outside a CFile (flock and the lock of its
    // open file description alike), then closes it. Explicitly: a child forked meanwhile by
    // another thread keeps a copy of the descriptor until its exec, and with it any lock
    // that a plain close would leave held.
    static void CloseUnlocked(int fd);
    // For a file that holds a password: a warning naming it and the fix when others may
    // read it. The file is used all the same (refusing it would break running setups).
    static void WarnIfReadableByOthers(const char* path);

protected:
    int m_hFile;
    CSimpleString m_strPath;
    bool m_bAutoClose;
    int m_nOpenFlags;
    // Open holds a share lock (flock) on the file.
    bool m_bShareLocked = false;

    // Lets go of the share lock before the descriptor is closed.
    void ReleaseShareLock();
};

// Turns the current errno into a CFileException: library error errno, system error the
// Windows number (or the given library/system pair when lib is -1).
[[noreturn]] void ThrowErrnoFileException(const char* file, int line, bool libIsErrno = true);

}  // namespace KVL
