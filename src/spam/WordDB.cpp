// Loading, saving and asking the word database.
#include "spam/WordDB.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "spam/DurableFile.h"

namespace {

// Reads the little-endian fields of a file image and never past its end.
class CImageReader {
public:
    explicit CImageReader(std::string_view bytes) : m_bytes(bytes) {}
    // m_pos never passes the end, because every read checks Remaining first.
    std::size_t Remaining() const { return m_bytes.size() - m_pos; }
    bool Int32(std::int32_t& value) {
        if (Remaining() < 4) return false;
        std::uint32_t v = 0;
        // Bytes are taken from the highest offset down, so the first byte ends up least
        // significant; 01 00 00 00 reads as 1.
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(m_bytes[m_pos + static_cast<unsigned>(i)]);
        value = static_cast<std::int32_t>(v);
        m_pos += 4;
        return true;
    }
    bool UInt16(std::uint16_t& value) {
        if (Remaining() < 2) return false;
        value = static_cast<std::uint16_t>(static_cast<unsigned char>(m_bytes[m_pos]) |
                                           (static_cast<unsigned char>(m_bytes[m_pos + 1]) << 8));
        m_pos += 2;
        return true;
    }
    bool Bytes(std::size_t count, std::string_view& out) {
        if (Remaining() < count) return false;
        out = m_bytes.substr(m_pos, count);
        m_pos += count;
        return true;
    }

private:
    std::string_view m_bytes;
    std::size_t m_pos = 0;
};

void PutInt32(std::string& out, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    // The low byte is written first, matching CImageReader::Int32.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutUInt16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// The fixed part of one record: length, spam count, ham count (and the day).
constexpr std::size_t kOldRecordSize = 12;
// A current record is an old one plus its two-byte day.
constexpr std::size_t kRecordSize = 14;
constexpr std::size_t kHeaderSize = 30;

}  // namespace

// Days since the epoch, truncated to 16 bits.
std::uint16_t CWordDB::Today() { return static_cast<std::uint16_t>(static_cast<std::int64_t>(std::time(nullptr)) / 86400); }

void CWordDB::Clear() {
    m_map.clear();
    m_nSpams = 0;
    m_nHams = 0;
}

bool CWordDB::Parse(std::string_view bytes, const WordSet* wanted, std::string& refusal) {
    Clear();
    if (bytes.empty()) return true;  // a new, empty file
    CImageReader in(bytes);
    std::int32_t spams = 0, hams = 0, count = 0;
    if (!in.Int32(spams) || !in.Int32(hams) || !in.Int32(count)) {
        refusal = "file too short for its header";
        return false;
    }
    // Three zero counts mark the current format, so the magic and the real counts must follow. An
    // old file whose counts are all zero is therefore read as the current format.
    bool current = spams == 0 && hams == 0 && count == 0;
    if (current) {
        std::string_view magic;
        if (!in.Bytes(sizeof kMagic, magic) || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0) {
            refusal = "unknown file format (no word database magic)";
            return false;
        }
        if (!in.Int32(spams) || !in.Int32(hams) || !in.Int32(count)) {
            refusal = "file too short for its header";
            return false;
        }
    }
    std::size_t recordSize = current ? kRecordSize : kOldRecordSize;
    if (spams < 0 || hams < 0 || count < 0) {
        refusal = "negative count in the header";
        return false;
    }
    // Dividing avoids overflow, and a zero-length word is the smallest record. For example, 100
    // remaining bytes allow at most 7 current records. This also bounds the reserve call.
    if (static_cast<std::size_t>(count) > in.Remaining() / recordSize) {
        refusal = "more word records announced than the file holds";
        return false;
    }
    std::uint16_t today = Today();
    if (wanted == nullptr) m_map.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t length = 0;
        std::string_view word;
        CWordNode node;
        // Old records carry no day, so they are stamped today and escape expiry.
        node.m_wDay = today;
        // One short read or negative length refuses the whole file and clears what was already
        // read.
        if (!in.Int32(length) || length < 0 || !in.Bytes(static_cast<std::size_t>(length), word) ||
            !in.Int32(node.m_nSpam) || !in.Int32(node.m_nHam) || (current && !in.UInt16(node.m_wDay))) {
            refusal = "word record " + std::to_string(i + 1) + " is cut short or has a bad length";
            Clear();
            return false;
        }
        if (node.m_nSpam < 0 || node.m_nHam < 0) {
            refusal = "word record " + std::to_string(i + 1) + " has a negative count";
            Clear();
            return false;
        }
        // Expired current records are dropped, and words not in wanted are skipped. A repeated
        // word keeps its last record.
        if (current && node.m_wDay < m_wExpireDay) continue;
        if (wanted != nullptr && wanted->find(word) == wanted->end()) continue;
        Node(word) = node;
    }
    // The header totals are stored only once every record has been read, even when wanted filtered
    // some out.
    m_nSpams = spams;
    m_nHams = hams;
    return true;
}

bool CWordDB::Load(const char* path, const WordSet* wanted) {
    m_strPath = path ? path : "";
    std::string bytes;
    m_strRefusal.clear();
    if (m_strPath.empty()) return false;
    // The function returns false only for an empty path or a read error other than EINVAL or
    // EISDIR.
    if (!ReadWholeFile(m_strPath, bytes)) {
        if (errno != EINVAL && errno != EISDIR) return false;
        // There, but no file (a link to a device, a FIFO, a folder): refused unread.
        Clear();
        m_strRefusal = KVL::CFile::RefusalReason(errno);
        return true;
    }
    if (m_pOut) std::fprintf(m_pOut, "Loading Bayes-DB %s...\n", m_strPath.c_str());
    // A parse failure still returns true, leaving an empty database with the reason in
    // m_strRefusal.
    if (!Parse(bytes, wanted, m_strRefusal)) Clear();
    return true;
}

bool CWordDB::LoadGlobal(const WordSet* wanted) {
    KVL::CString folder = KVL::CConfigFile::GetConfigFolder();
    if (folder.IsEmpty()) return false;
    return Load(KVL::CFile::CombinePath("kl_worddb", folder), wanted);
}

// The current format is always written, in map order. The reserve size is computed from the
// records themselves.
std::string CWordDB::Serialize() const {
    std::string out;
    std::size_t size = kHeaderSize;
    for (const auto& [word, node] : m_map) size += kRecordSize + word.size();
    out.reserve(size);
    for (int i = 0; i < 3; ++i) PutInt32(out, 0);
    out.append(kMagic, sizeof kMagic);
    PutInt32(out, m_nSpams);
    PutInt32(out, m_nHams);
    PutInt32(out, static_cast<std::int32_t>(m_map.size()));
    for (const auto& [word, node] : m_map) {
        PutInt32(out, static_cast<std::int32_t>(word.size()));
        out += word;
        PutInt32(out, node.m_nSpam);
        PutInt32(out, node.m_nHam);
        PutUInt16(out, node.m_wDay);
    }
    return out;
}

bool CWordDB::Save() const {
    if (m_strPath.empty()) {
        // Setting errno lets callers report the missing path like a failed file operation.
        errno = ENOENT;
        return false;
    }
    return ReplaceFileContents(m_strPath, Serialize());
}

void CWordDB::Dump(std::FILE* out) const {
    std::fprintf(out, "Learned from %d Spams and %d Hams:\n", m_nSpams, m_nHams);
    for (const auto& [word, node] : m_map)
        std::fprintf(out, word.size() < 8 ? "%s\t\t%d\t%d\t%d\n" : "%s\t%d\t%d\t%d\n", word.c_str(), node.m_nSpam,
                     node.m_nHam, node.m_wDay);
}

CWordNode& CWordDB::Node(std::string_view word) {
    auto it = m_map.find(word);
    // A missing word is inserted with zero counts; its key must be copied into a std::string.
    if (it == m_map.end()) it = m_map.emplace(std::string(word), CWordNode{}).first;
    return it->second;
}

const CWordNode* CWordDB::Find(std::string_view word) const {
    auto it = m_map.find(word);
    return it == m_map.end() ? nullptr : &it->second;
}

void CWordDB::AddSpamWord(std::string_view word) {
    CWordNode& node = Node(word);
    // The count saturates at INT32_MAX instead of wrapping, and the day is refreshed.
    if (node.m_nSpam < INT32_MAX) ++node.m_nSpam;
    node.m_wDay = Today();
}

void CWordDB::AddHamWord(std::string_view word) {
    CWordNode& node = Node(word);
    if (node.m_nHam < INT32_MAX) ++node.m_nHam;
    node.m_wDay = Today();
}

void CWordDB::ForgetSpamWord(std::string_view word) {
    auto it = m_map.find(word);
    // An unknown word is not created. Its count stops at zero, and the day is still refreshed.
    if (it == m_map.end()) return;
    if (it->second.m_nSpam > 0) --it->second.m_nSpam;
    it->second.m_wDay = Today();
}

void CWordDB::ForgetHamWord(std::string_view word) {
    auto it = m_map.find(word);
    if (it == m_map.end()) return;
    if (it->second.m_nHam > 0) --it->second.m_nHam;
    it->second.m_wDay = Today();
}

double CWordDB::GetSpamProbability(std::string_view word) const {
    const CWordNode* node = Find(word);
    // A word whose counts were all forgotten says as little as one never seen.
    if (node == nullptr || (node->m_nSpam == 0 && node->m_nHam == 0)) return kUnknownWordProbability;
    // A share is the count over the mail total, capped at 1. A positive count over a total of zero
    // or less gives 1.
    auto share = [](double count, std::int32_t mails) {
        if (count <= 0) return 0.0;
        return mails <= 0 ? 1.0 : std::min(1.0, count / mails);
    };
    double a = share(node->m_nSpam, m_nSpams);
    double b = share(2.0 * node->m_nHam, m_nHams);  // ham occurrences count double
    // Both shares cannot be zero here, since at least one count is positive. With 3 of 10 spams
    // and 1 of 20 hams, a = 0.3, b = 0.1 and p = 0.75. The result is kept within 0.01 to 0.99.
    double p = a / (a + b);
    return p > 0.99 ? 0.99 : p < 0.01 ? 0.01 : p;
}
