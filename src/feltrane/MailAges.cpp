// The ages of outgoing mails on the boot clock, shared by the delivery threads.
#include "MailAges.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "kvl/CStorableFile.h"
#include "kvl/CTextFile.h"

namespace {
constexpr const char kClockLine[] = "# clock ";

// A mail file's name as listed: no folder, no control byte.
bool IsMailName(const char* name, std::size_t length) {
    if (length == 0 || length > CMailAges::kMostLine / 2) return false;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    }
    return true;
}

// "<digits> <digits or -digits> " of a line, the rest its name; false for anything else.
bool ParseNumber(const std::string& line, std::size_t& at, std::int64_t& value) {
    bool negative = at < line.size() && line[at] == '-';
    if (negative) ++at;
    std::size_t start = at;
    value = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) {
        if (at - start >= 18) return false;
        value = value * 10 + (line[at] - '0');
    }
    if (at == start || at >= line.size() || line[at] != ' ') return false;
    ++at;
    if (negative) value = -value;
    return true;
}
}  // namespace

std::int64_t CMailAges::BornAt(const KVL::CString& name, std::int64_t fileTime, std::int64_t wall, std::int64_t boot) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto [it, added] = m_mails.try_emplace(std::string(name.GetBuffer(), name.GetLength()));
    CSighting& mail = it->second;
    if (added || mail.fileTime != fileTime)
        mail = CSighting{fileTime, boot - std::max<std::int64_t>(wall - fileTime, 0), boot};
    mail.seen = boot;
    std::int64_t born = mail.born;
    if (m_mails.size() >= m_nPruneAt) Prune(boot);
    return born;
}

void CMailAges::Forget(const KVL::CString& name) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mails.erase(std::string(name.GetBuffer(), name.GetLength()));
}

std::size_t CMailAges::GetCount() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_mails.size();
}

void CMailAges::Prune(std::int64_t boot) {
    std::erase_if(m_mails, [boot](const auto& entry) { return boot - entry.second.seen > kForgetAfter; });
    m_nPruneAt = std::max<std::size_t>(1024, 2 * m_mails.size());
}

bool CMailAges::Save(const std::string& path, const KVL::CClockReading& clocks) const {
    // Nothing waits: no file, rather than one that says so.
    if (GetCount() == 0) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::string text = "# outgoing mails' ages in real time: <age> <file time> <name>\n";
    text += kClockLine;
    text += KVL::CRealClock(clocks).Format().GetBuffer();
    text += '\n';
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& [name, mail] : m_mails) {
            if (!IsMailName(name.data(), name.size())) continue;
            text += std::to_string(clocks.nBoot - mail.born);
            text += ' ';
            text += std::to_string(mail.fileTime);
            text += ' ';
            text += name;
            text += '\n';
        }
    }
    if (KVL::CStorableFile::ReplaceWith(path.c_str(), text.data(), text.size(), "CMailAges")) return true;
    KVL::GetLogger().Warning("could not write '%s' (%s): the mails' ages are not kept", path.c_str(), std::strerror(errno));
    return false;
}

std::size_t CMailAges::Load(const std::string& path, const KVL::CClockReading& clocks) {
    KVL::CTextFile file;
    KVL::CFileStamp stamp;
    if (!KVL::CStorableFile::OpenForLoad(file, path.c_str(), stamp)) {
        if (errno != ENOENT)
            KVL::GetLogger().Warning("could not read '%s' (%s): the mails' ages are taken from their files",
                                     path.c_str(), std::strerror(errno));
        return 0;
    }
    KVL::CRealClock clock(clocks);
    bool marked = false;
    std::int64_t since = 0;  // real seconds from the save to now
    std::size_t taken = 0, lines = 0;
    std::string line;
    bool cut = false;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (; lines < kMostLines && file.ReadBoundedLine(line, kMostLine, kMostLines * kMostLine, cut); ++lines) {
        if (cut || line.empty()) continue;
        if (line[0] == '#') {
            if (!marked && line.compare(0, sizeof kClockLine - 1, kClockLine) == 0 &&
                clock.Parse(line.c_str() + sizeof kClockLine - 1)) {
                std::int64_t saved = clock.GetTime();
                since = clock.Advance(clocks) - saved;
                marked = true;
            }
            continue;
        }
        // Without the clocks of the save no age can be carried on.
        if (!marked) break;
        std::size_t at = 0;
        std::int64_t age = 0, fileTime = 0;
        if (!ParseNumber(line, at, age) || !ParseNumber(line, at, fileTime) || age < 0 ||
            !IsMailName(line.data() + at, line.size() - at))
            continue;
        auto [it, added] = m_mails.try_emplace(line.substr(at));
        if (!added) continue;
        it->second = CSighting{fileTime, clocks.nBoot - (age + since), clocks.nBoot};
        ++taken;
    }
    try {
        file.Close();
    } catch (const KVL::CFileException&) {
    }
    if (m_mails.size() >= m_nPruneAt) m_nPruneAt = 2 * m_mails.size();
    return taken;
}
