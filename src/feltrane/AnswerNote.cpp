// Answer notes: written whole or not at all, read back only as written.
#include "AnswerNote.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvl/CFile.h"
#include "kvl/CFileFind.h"
#include "kvl/CLogger.h"

namespace {

// A note is a few paths long; anything longer is none.
constexpr std::size_t kMostNoteBytes = 16384;

// Loops because write may take only part of the text; EINTR retries, and a zero-byte write is
// treated as failure so the loop cannot spin forever.
bool WriteWhole(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAnswerNote(const char* path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        // Rejected before anything is created, so no temp file is left behind for a bad line.
        if (line.find('\n') != std::string::npos) {
            errno = EINVAL;
            return false;
        }
        text += line;
        text += '\n';
    }
    std::string temp = std::string(path) + ".tmp";
    int fd = KVL::CFile::CreateFresh(temp.c_str(), O_WRONLY, 0600);
    if (fd < 0) return false;
    // The fsync must succeed before the rename, so the renamed note is already on disk.
    bool written = WriteWhole(fd, text) && ::fsync(fd) == 0;
    // Saved because close below may overwrite errno from the failed write or fsync.
    int error = errno;
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temp.c_str(), path) == 0) return true;
    // When written is still true, the rename failed, so its errno is reported; otherwise the saved
    // write, fsync or close error is.
    error = written ? errno : error;
    ::unlink(temp.c_str());
    errno = error;
    return false;
}

bool ReadAnswerNote(const char* path, std::size_t count, std::vector<std::string>& lines, std::int64_t& time) {
    std::string text;
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::size_t>(status.st_size) <= kMostNoteBytes) {
        text.resize(static_cast<std::size_t>(status.st_size));
        // A single read: any short read empties text, which yields zero lines and so fails unless
        // count is 0.
        if (::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
    }
    if (fd >= 0) ::close(fd);
    lines.clear();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // E.g. count 2: "a\nb\n" ends with start 4 equal to its size, so it is whole; "a\nb" leaves
    // start 2 against size 3, a cut-off last line.
    bool whole = lines.size() == count && start == text.size();
    for (const std::string& line : lines) whole = whole && !line.empty() && line.find('\0') == std::string::npos;
    // If open failed, status is still zero-initialised and time becomes 0.
    time = static_cast<std::int64_t>(status.st_mtime);
    return whole;
}

std::vector<KVL::CString> ListAnswerNotes(const char* folder, const char* suffix, const char* what) {
    std::vector<KVL::CString> notes;
    try {
        KVL::CFileFind find(KVL::CFile::CombinePath(KVL::CString("*") + suffix, folder));
        while (find.FindNext())
            if (find.IsRegular()) notes.push_back(KVL::CFile::CombinePath(find.GetFileName(), folder));
    } catch (const KVL::CFileException& e) {
        KVL::GetLogger().Error("%s in \"%s\" not looked for: %s(SysError=%u)", what, folder, e.GetName(),
                               e.GetSysError());
        // Drops any paths found before the throw, so the caller gets either a full listing or
        // none.
        notes.clear();
    }
    return notes;
}
