// Folder operations over POSIX calls.
#include "kvl/CDirectory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CFileFind.h"

namespace KVL {

namespace {
const char* const kSource = "KVL/CDirectory";
}

bool CDirectory::Exists(const char* path) {
    if (path == nullptr || *path == 0) return false;
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        ThrowFileException(kSource, 23, -1, 80);
    }
    // ENOTDIR means some component of the path is a file, so nothing can be there and the answer
    // is false.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // Any other failure raises, with errno turned into its system number through the table;
    // EACCES, for example, becomes 5.
    ThrowFileException(kSource, 26, -1, ErrnoToSystemError(errno));
}

bool CDirectory::Create(const char* path, int mode) {
    // The mode is further reduced by the process umask.
    return path != nullptr && ::mkdir(path, static_cast<mode_t>(mode)) == 0;
}

bool CDirectory::Delete(const char* path) {
    if (path == nullptr || *path == 0) return false;
    {
        // The block ends the search object's life before rmdir runs.
        CFileFind find(CSimpleString(path) + "/*");
        while (find.FindNext()) {
            CSimpleString name = find.GetFileName();
            CSimpleString child = CFile::CombinePath(name, path);
            if (find.IsDirectory()) {
                // Skipping these keeps the recursion from turning back on the folder itself or on
                // its parent.
                if (name == "." || name == "..") continue;
                if (!Delete(child)) return false;
            } else {
                try {
                    CFile::Delete(child);
                } catch (const CFileException&) {
                    // A file that cannot be removed ends the walk; the CFileException is not
                    // passed on.
                    return false;
                }
            }
        }
    }
    return ::rmdir(path) == 0;
}

bool CDirectory::Sync(const char* path) {
    // O_DIRECTORY makes open fail on anything that is not a folder.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool CDirectory::IsOpenAt(int fd, const char* path) {
    struct stat held {}, named {};
    // lstat keeps a link at path from matching; equal device and inode numbers mean the same
    // folder.
    if (path == nullptr || ::fstat(fd, &held) != 0 || ::lstat(path, &named) != 0) return false;
    return S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace KVL
