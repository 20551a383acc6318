// Reading and replacing the spam filter's data files.
#include "spam/DurableFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kvl/CDirectory.h"
#include "kvl/CFile.h"

namespace {

// The folder whose entry the rename changes, so it can be synced: "a/b" gives "a", "/b" gives "/",
// and a bare name gives ".".
std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take fewer bytes than asked, so the rest is written again until none is left; an
// interrupted call is retried, and any other error returns false with errno set.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// mkostemp fills the six X of the vector's writable copy with a unique suffix, so the temporary
// file sits next to path and the rename stays within one file system.
bool ReplaceFileContents(const std::string& path, std::string_view bytes, int permission) {
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The old file's permission bits stay; a new file gets the given ones.
    if (!KVL::CFile::KeepOwnerAndMode(fd, path.c_str())) ::fchmod(fd, static_cast<mode_t>(permission));
    // Only a written and synced file is renamed; errno is saved here because close and unlink may
    // overwrite it.
    bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    // A failing close after a good write still fails the replacement; after an earlier failure,
    // that earlier errno is kept.
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written || ::rename(name.data(), path.c_str()) != 0) {
        // When writing succeeded, the failure was the rename, so its errno is the one reported.
        if (written) err = errno;
        ::unlink(name.data());
        errno = err;
        return false;
    }
    // Syncing the folder makes the rename itself durable; its result is not checked, so true is
    // returned once the rename has succeeded.
    KVL::CDirectory::Sync(FolderOf(path).c_str());
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    // Not waiting in the open for a FIFO's writer: it is refused below, as is a device
    // (/dev/zero, /dev/urandom never end) or a folder.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // One value decides: fstat's errno on failure, EISDIR for a folder, EINVAL for anything else
    // that is not a regular file, 0 to go on.
    int refused = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    // The file is opened without blocking, so blocking is turned back on for the reads of a
    // regular file.
    if (refused == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) refused = errno;
    if (refused != 0) {
        ::close(fd);
        errno = refused;
        return false;
    }
    // st_size only sizes the buffer; reading goes on until read returns 0, so a file that changes
    // meanwhile is read as it then is.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}
