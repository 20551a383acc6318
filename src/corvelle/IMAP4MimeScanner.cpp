// One pass over a mail's bytes that finds its MIME entities as a parse of the whole mail
// would: a multipart's parts run from the line after one delimiter line to the line end
// before the next, and a delimiter of an outer multipart ends every entity inside it.
#include "corvelle/IMAP4MimeScanner.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/MessagePart.h"

CMimeScanner::CMimeScanner(CMimeEntity& root, bool rootHeaderOnly) : m_bRootHeaderOnly(rootHeaderOnly) {
    m_frames.reserve(kMaxMimeDepth + 2);
    root = CMimeEntity();
    Push(root, 0, 0, false);
    m_frames.back().message = true;
}

void CMimeScanner::Push(CMimeEntity& entity, std::size_t start, unsigned depth, bool digest) {
    entity.start = start;
    entity.bodyStart = start;
    entity.end = start;
    Frame frame;
    frame.entity = &entity;
    frame.depth = depth;
    frame.digest = digest;
    m_frames.push_back(std::move(frame));
}

void CMimeScanner::Put(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size && !m_bDone) {
        const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        std::size_t segmentEnd = lf != nullptr ? static_cast<std::size_t>(lf - data) + 1 : size;
        const char* segment = data + i;
        std::size_t length = segmentEnd - i;
        Frame& top = m_frames.back();
        if (top.inHeader && top.header.size() < kMaxHeaderKept)
            top.header.append(segment, std::min(length, kMaxHeaderKept - top.header.size()));
        // The line's own bytes, without its LF.
        std::size_t content = lf != nullptr ? length - 1 : length;
        m_prefix.append(segment, std::min(content, 2 - std::min<std::size_t>(m_prefix.size(), 2)));
        for (Frame& frame : m_frames)
            if (IsSplitting(frame) && !frame.delimiter.IsDecided()) frame.delimiter.Put(segment, length);
        ReadPartHeader(segment, length);
        if (length >= 3) {
            std::memcpy(m_last, segment + length - 3, 3);
        } else {
            for (std::size_t j = 0; j < length; ++j) {
                m_last[0] = m_last[1];
                m_last[1] = m_last[2];
                m_last[2] = segment[j];
            }
        }
        m_nPos += length;
        i = segmentEnd;
        if (lf != nullptr) {
            ++m_nLF;
            EndLine(m_nPos, true);
        }
    }
}

void CMimeScanner::EndLine(std::size_t lineEnd, bool hasLF) {
    std::size_t length = lineEnd - m_nLineStart - (hasLF ? 1 : 0);
    // The outermost multipart whose delimiter this is: its split comes before any inside it.
    std::size_t level = m_frames.size();
    bool closing = false;
    for (std::size_t k = 0; k < m_frames.size() && level == m_frames.size(); ++k) {
        CDelimiterLine& line = m_frames[k].delimiter;
        if (!IsSplitting(m_frames[k])) continue;
        line.Finish();
        if (!line.IsDelimiter()) continue;
        level = k;
        closing = line.GetKind() == CDelimiterLine::EKind::close;
    }
    if (level < m_frames.size()) {
        Frame& frame = m_frames[level];
        if (frame.partOpen) {
            // The part ends before the line end in front of the delimiter line.
            std::size_t partStart = m_frames[level + 1].entity->start;
            std::size_t end = m_nLineStart, lfAtEnd = m_nLineLF;
            int last = 2;
            if (end > partStart && m_lineLast[last] == '\n') {
                --end;
                --lfAtEnd;
                --last;
            }
            if (end > partStart && m_lineLast[last] == '\r') {
                --end;
                --last;
            }
            while (m_frames.size() > level + 1) CloseTop(end, lfAtEnd, m_lineLast[last]);
        }
        Frame& owner = m_frames[level];
        if (closing || owner.entity->parts.size() >= kMaxMimeParts) {
            owner.closed = true;
        } else {
            bool digest = owner.entity->subtype == "DIGEST";
            unsigned depth = owner.depth + 1;
            owner.partOpen = true;
            owner.entity->parts.emplace_back();
            Push(owner.entity->parts.back(), lineEnd, depth, digest);
        }
    } else if (m_frames.back().inHeader && m_frames.back().depth == 0 && hasLF &&
               (length == 0 || (length == 1 && m_prefix[0] == '\r'))) {
        EndHeader(m_frames.size() - 1, lineEnd, m_nLF);
    }
    m_nLineStart = lineEnd;
    m_nLineLF = m_nLF;
    std::memcpy(m_lineLast, m_last, 3);
    m_prefix.clear();
    for (Frame& frame : m_frames) frame.delimiter.Reset();
}

void CMimeScanner::ReadPartHeader(const char* data, std::size_t size) {
    std::size_t index = m_frames.size() - 1;
    Frame& frame = m_frames[index];
    if (!frame.inHeader || frame.depth == 0) return;
    frame.headerEnd.Put(data, size);
    if (!frame.headerEnd.IsDecided()) {
        if (size > 0 && data[size - 1] == '\n') m_headerLine.clear();
        else m_headerLine.append(data, std::min(size, kMaxHeaderKept - std::min(kMaxHeaderKept, m_headerLine.size())));
        return;
    }
    std::string line;
    line.swap(m_headerLine);
    auto headerLength = static_cast<std::size_t>(frame.headerEnd.GetHeaderLength());
    std::size_t bodyStart = frame.entity->start + static_cast<std::size_t>(frame.headerEnd.GetBodyStart());
    if (frame.headerEnd.HasEmptyLine()) {
        EndHeader(index, bodyStart, m_nLineLF + 1);
        return;
    }
    // The body begins with the current line: its bytes so far and the rest of this piece.
    line.append(data, size);
    frame.header.resize(std::min(headerLength, frame.header.size()));
    EndHeader(index, bodyStart, m_nLineLF);
    if (m_frames.size() > index + 1) {
        // A message inside begins with the same line, no field for it either: its header
        // is empty.
        EndHeader(index + 1, bodyStart, m_nLineLF);
    } else if (IsSplitting(m_frames[index])) {
        // The line may be the first delimiter line of the multipart.
        m_frames[index].delimiter.Put(line.data(), line.size());
    }
}

void CMimeScanner::EndHeader(std::size_t index, std::size_t bodyStart, std::size_t bodyLF) {
    Frame& frame = m_frames[index];
    CMimeEntity& entity = *frame.entity;
    frame.inHeader = false;
    frame.bodyLF = bodyLF;
    entity.bodyStart = bodyStart;
    ApplyMimeHeader(entity, frame.header, frame.digest, frame.message);
    std::string().swap(frame.header);
    if (index == 0 && m_bRootHeaderOnly) m_bDone = true;
    if (frame.depth >= kMaxMimeDepth) return;
    if (entity.IsMultipart()) {
        for (const auto& p : entity.params)
            if (p.name == "boundary" && !p.value.empty()) frame.delimiter = CDelimiterLine("--" + p.value);
    } else if (entity.IsMessage()) {
        unsigned depth = frame.depth + 1;
        entity.message = std::make_unique<CMimeEntity>();
        Push(*entity.message, bodyStart, depth, false);
        m_frames.back().message = true;
    }
}

void CMimeScanner::CloseTop(std::size_t end, std::size_t lfAtEnd, char last) {
    std::size_t index = m_frames.size() - 1;
    if (m_frames[index].inHeader) {
        // No empty line: the mail's header runs to the end; a part's up to a last line begun
        // that is no field.
        Frame& frame = m_frames[index];
        std::size_t start = frame.entity->start < end ? frame.entity->start : end;
        std::size_t bodyStart = end;
        if (frame.depth > 0) {
            frame.headerEnd.Finish();
            bodyStart = std::min(end, frame.entity->start + static_cast<std::size_t>(frame.headerEnd.GetBodyStart()));
        }
        if (frame.header.size() > bodyStart - start) frame.header.resize(bodyStart - start);
        EndHeader(index, bodyStart, m_nLF);
        // A message/rfc822 part opened just now holds nothing.
        if (m_frames.size() > index + 1) CloseTop(end, lfAtEnd, last);
    }
    Frame& frame = m_frames[index];
    CMimeEntity& entity = *frame.entity;
    if (entity.start > end) entity.start = end;
    if (entity.bodyStart > end) entity.bodyStart = end;
    entity.end = end;
    entity.lines = entity.end > entity.bodyStart ? lfAtEnd - frame.bodyLF + (last != '\n' ? 1 : 0) : 0;
    m_frames.pop_back();
    if (m_frames.empty()) return;
    Frame& parent = m_frames.back();
    // The last part of a multipart without its closing delimiter runs to the end, and is
    // one even when nothing is left for it.
    parent.partOpen = false;
}

void CMimeScanner::Finish() {
    if (m_nPos > m_nLineStart && !m_bDone) EndLine(m_nPos, false);
    while (!m_frames.empty()) CloseTop(m_nPos, m_nLF, m_last[2]);
    m_bDone = true;
}
