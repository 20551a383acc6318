// Feeds arbitrary bytes to the mail file reader (from memory and through a file) and
// writes the mail back: the header block it writes must stay one well-formed block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "common/Message.h"

namespace {

void CheckHeaderBlock(const CMail& mail, int mode) {
    KVL::CString out;
    mail.GetHeaders(out, mode);
    std::string headers(out.GetBuffer(), out.GetLength());
    // Only the final empty line may end the block; no stray CR or LF, no NUL.
    if (headers.find("\r\n\r\n") != headers.size() - 4 && headers != "\r\n") std::abort();
    for (std::size_t i = 0; i < headers.size(); ++i) {
        char c = headers[i];
        if (c == 0) std::abort();
        if (c == '\r' && (i + 1 >= headers.size() || headers[i + 1] != '\n')) std::abort();
        if (c == '\n' && (i == 0 || headers[i - 1] != '\r')) std::abort();
    }
    // A line break inside the block is a fold, a new field or the end: a folded line holds
    // more than blanks, so no value ends the block or reads as a line of its own.
    for (std::size_t at = headers.find("\r\n"); at + 4 < headers.size(); at = headers.find("\r\n", at + 2)) {
        std::size_t start = at + 2, end = headers.find("\r\n", start);
        if (headers[start] != ' ' && headers[start] != '\t') continue;
        if (headers.find_first_not_of(" \t", start) >= end) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("mailfile", 0);
    {
        CMail mail;
        if (mail.ReadFromMemory(data, size, false))
            for (int mode : {CMessage::modeNoEnvelope, CMessage::modeEnvelope, CMessage::modeReturnPath})
                CheckHeaderBlock(mail, mode);
        CMail copy(mail);
        CheckHeaderBlock(copy, CMessage::modeEnvelope);
    }
    if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
        for (bool headersOnly : {true, false}) {
            KVL::CFile file;
            file.SetHandle(fd);
            CMail mail;
            mail.Read(file, headersOnly);
            CheckHeaderBlock(mail, CMessage::modeEnvelope);
            file.SetHandle(-1);
        }
    }
    return 0;
}
