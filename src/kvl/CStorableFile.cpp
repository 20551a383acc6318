// Loading and safe saving of the storable text files.
#include "kvl/CStorableFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace KVL {

bool (*CStorableFile::s_pfnRename)(const char*, const char*) = &CFile::Rename;

namespace {
// Makes a finished rename durable: the folder entry is synced too.
void SyncFolderOf(const char* path) {
    CSimpleString folder(path);
    int slash = -1;
    for (unsigned i = 0; i < folder.GetLength(); ++i)
        if (folder[i] == '/') slash = static_cast<int>(i);
    folder = slash < 0 ? CSimpleString(".") : slash == 0 ? CSimpleString("/") : folder.Left(static_cast<unsigned>(slash));
    int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The old file as "<path>.bak": a second name for the same file, so path never goes
// missing; where links are not possible, a copy. Raises CFileException; a missing
// file raises system error 2.
void MakeBackup(const char* path, const CSimpleString& backupPath) {
    if (::unlink(backupPath) != 0 && errno != ENOENT) ThrowErrnoFileException("KVL/CStorableFile", 38, false);
    if (::link(path, backupPath) == 0) return;
    if (errno == ENOENT) ThrowErrnoFileException("KVL/CStorableFile", 40, false);
    CFile::Copy(path, backupPath);
}
// Why a file of this kind holds no table, as an errno; 0 when it may. A FIFO would wait for
// a writer for ever and a device other than the null one never ends (/dev/zero,
// /dev/urandom); a folder holds no lines. The null device reads as an empty table.
int RefusedKind(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return 0;
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return 0;
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}
}  // namespace

void CStorableFile::SplitComment(const CSimpleString& line, CSimpleString& text, CSimpleString& comment) {
    int hash = line.Find('#');
    if (hash < 0) {
        text = line;
        comment.Empty();
    } else {
        text = line.Left(static_cast<unsigned>(hash));
        comment = line.Mid(static_cast<unsigned>(hash));
    }
}

bool CStorableFile::OpenForLoad(CTextFile& file, const char* path, CFileStamp& stamp, int flags) {
    // Checked at the name for the reason, and again on what was opened, in case the name
    // changed in between.
    struct stat named {};
    if (path != nullptr && ::stat(path, &named) == 0 && (errno = RefusedKind(named)) != 0) return false;
    try {
        file.Open(path, CFile::typeText | CFile::shareDenyWrite | CFile::modeNoWait | flags);
    } catch (const CFileException& e) {
        errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
        return false;
    }
    // The version that is read, not whatever the path names a moment later.
    struct stat st {};
    if (::fstat(file.GetHandle(), &st) == 0) {
        if (int refused = RefusedKind(st); refused != 0) {
            file.Close();
            errno = refused;
            return false;
        }
        stamp = CFileStamp::Of(st);
    }
    return true;
}

bool CStorableFile::IsChanged(const char* path, const CFileStamp& known) {
    if (path == nullptr || *path == 0) return false;
    CFileStamp now = CFileStamp::Of(path);
    return now != CFileStamp{} && now != known;
}

bool CStorableFile::OpenTemp(CTextFile& file, const char* path) {
    try {
        file.Open(CSimpleString(path) + ".tmp",
                  CFile::typeText | CFile::modeFresh | CFile::shareExclusive | CFile::modeWrite);
    } catch (const CFileException&) {
        return false;
    }
    // The replacement keeps the old file's permission bits and owner (a new file is 0600).
    CFile::KeepOwnerAndMode(file.GetHandle(), path);
    return true;
}

void CStorableFile::FinishTemp(CTextFile& file, CBufferedStreamWriter& writer) {
    writer.Flush();
    file.Sync();
    file.Close();
}

bool CStorableFile::ReplaceWith(const char* path, const void* text, std::size_t size, const char* className) {
    CTextFile file;
    if (!OpenTemp(file, path)) return false;
    try {
        file.Write(text, static_cast<int>(size));
        file.Sync();
        file.Close();
    } catch (const CFileException& e) {
        errno = e.GetLibError() > 0 ? e.GetLibError() : EIO;
        return false;
    }
    return Replace(path, false, className);
}

bool CStorableFile::Replace(const char* path, bool backup, const char* className) {
    CSimpleString tempPath = CSimpleString(path) + ".tmp";
    if (backup) {
        CSimpleString backupPath = CSimpleString(path) + ".bak";
        try {
            MakeBackup(path, backupPath);
        } catch (const CFileException& e) {
            if (e.GetSysError() != 2) {
                GetLogger().Error("%s::Save: failed to rename \"%s\" to \"%s\", liberror=%d, syserror=%s, giving up",
                                  className, path, backupPath.GetBuffer(), e.GetLibError(),
                                  e.DescribeError().c_str());
                return false;
            }
        }
    }
    // The temporary file is complete and on disk: the rename swaps old for new in one
    // step, so a crash leaves either the old file or the new one, never a mixture.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        try {
            s_pfnRename(tempPath, path);
            SyncFolderOf(path);
            return true;
        } catch (const CFileException& e) {
            unsigned sys = e.GetSysError();
            bool retry = (sys == 5 || sys == 32) && attempt < 3;
            GetLogger().Error("%s::Save: failed to rename \"%s\" to \"%s\", liberror=%d, syserror=%s, %s", className,
                              tempPath.GetBuffer(), path, e.GetLibError(), e.DescribeError().c_str(),
                              retry ? "retrying" : "giving up");
            if (!retry) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
        }
    }
    return false;
}

}  // namespace KVL
