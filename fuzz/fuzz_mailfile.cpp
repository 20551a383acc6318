// Feeds arbitrary bytes to the mail file reader (from memory and through a file) and
// writes the mail back: the header block it writes must stay one well-formed block, the
// same in every form the writer gives it; and the header block meter, fed in pieces, must
// end the block where the reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "common/HeaderBlock.h"
#include "common/Message.h"

namespace {

void CheckHeaderBlock(const CMail& mail, int mode) {
    KVL::CString out;
    mail.GetHeaders(out, mode);
    std::string headers(out.GetBuffer(), out.GetLength());
    KVL::CStringList lines(false);
    mail.WriteHeaders(lines, mode);
    std::string joined;
    for (int i = 0; i < lines.GetCount(); ++i) joined += std::string(lines.GetAt(i).GetBuffer(), lines.GetAt(i).GetLength()) + "\r\n";
    if (joined + "\r\n" != headers) std::abort();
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

std::string Normalized(const std::uint8_t* data, std::size_t size) {
    CMessagePart part;
    AssignBytes(part.m_body, data, size);
    part.NormalizeLineEnds();
    return std::string(reinterpret_cast<const char*>(part.m_body.GetData()), ByteCount(part.m_body));
}

// The meter ends the block where the reader starts the body (or the reader, finding no
// header line, takes everything for the body), however the bytes are split.
void CheckMeter(const std::uint8_t* data, std::size_t size, const CMail& mail) {
    const char* text = reinterpret_cast<const char*>(data);
    CHeaderBlockMeter whole(size);
    whole.Put(text, size);
    whole.Finish();
    std::size_t split = size > 0 ? data[0] % size : 0;
    CHeaderBlockMeter pieces(size);
    pieces.Put(text, split);
    pieces.Put(text + split, size - split);
    pieces.Finish();
    if (whole.GetSize() != pieces.GetSize() || whole.GetSize() > size || whole.IsOver()) std::abort();
    std::string body(reinterpret_cast<const char*>(mail.m_body.GetData()), ByteCount(mail.m_body));
    if (body != Normalized(data + whole.GetSize(), size - whole.GetSize()) && body != Normalized(data, size))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = memfd_create("mailfile", 0);
    {
        CMail mail;
        if (mail.ReadFromMemory(data, size, false)) {
            for (int mode : {CMessage::modeNoEnvelope, CMessage::modeEnvelope, CMessage::modeReturnPath})
                CheckHeaderBlock(mail, mode);
            CheckMeter(data, size, mail);
        }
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
