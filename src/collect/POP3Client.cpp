// POP3 client commands.
#include "collect/POP3Client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/Digest.h"
#include "common/Sasl.h"

namespace {

void PrintDot() {
    std::fputc('.', stdout);
    std::fflush(stdout);
}

std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// A line of a multi-line answer without its line end: the LF and one CR before it. A CR
// of the mail's own before that ("text\r\r\n") stays, as the server counted it.
std::string LineContent(const std::string& line) {
    std::size_t end = line.size();
    if (end > 0 && line[end - 1] == '\n') --end;
    if (end > 0 && line[end - 1] == '\r') --end;
    return line.substr(0, end);
}

}  // namespace

std::string FindApopTimeStamp(const std::string& greeting) {
    std::size_t open = greeting.find('<');
    if (open == std::string::npos) return std::string();
    std::size_t close = greeting.find('>', open);
    if (close == std::string::npos) return std::string();
    return greeting.substr(open, close - open + 1);
}

std::string CPOP3Client::CommandName() const {
    if (m_strLastCommand.empty()) return "the greeting";
    // Only the verb: arguments may be secrets.
    return m_strLastCommand.substr(0, m_strLastCommand.find(' '));
}

bool CPOP3Client::ReadAnswer(bool continuation, bool dataFollows) {
    CPacedRead paced(*this, EPace::Line);
    std::string line;
    if (!ReadLine(line)) {
        m_strLastReply.clear();
        throw CProtocolError("the server closed the connection instead of answering " + CommandName());
    }
    m_strLastReply = WithoutLineEnd(line);
    // A status word stands alone or before a blank: "+OKAY" or an empty line is no reply.
    auto status = [this](const char* word, std::size_t length) {
        return strncasecmp(m_strLastReply.c_str(), word, length) == 0 &&
               (m_strLastReply.size() == length || m_strLastReply[length] == ' ');
    };
    bool ok = continuation ? status("+", 1) : status("+OK", 3);
    if (!ok && !status("-ERR", 4))
        throw CProtocolError("unexpected answer to " + CommandName() + ": \"" + PrintableReply(m_strLastReply) + "\"");
    if (!ok || !dataFollows) ExpectNothingBuffered(CommandName().c_str());
    return ok;
}

bool CPOP3Client::ReadReply() { return ReadAnswer(false, false); }

bool CPOP3Client::ReadContinuation() { return ReadAnswer(true, false); }

bool CPOP3Client::Command(const std::string& command, bool dataFollows) {
    m_strLastCommand = command;
    SendText(command + "\r\n");
    return ReadAnswer(false, dataFollows);
}

bool CPOP3Client::Login(const char* user, const char* password, bool useApop) {
    if (!m_strTimeStamp.empty() && useApop) {
        std::printf("trying APOP...\n");
        std::string digest = Md5Hex((m_strTimeStamp + password).c_str()).GetBuffer();
        if (Command(std::string("APOP ") + user + " " + digest)) return true;
    }
    std::printf("trying USER/PASS...\n");
    if (!Command(std::string("USER ") + user)) return false;
    return Command(std::string("PASS ") + password);
}

bool CPOP3Client::AuthCram(const char* mechanism, bool sha1, const char* user, const char* password) {
    m_strLastCommand = std::string("AUTH ") + mechanism;
    SendText(m_strLastCommand + "\r\n");
    if (!ReadContinuation()) return false;
    std::string challenge = m_strLastReply.size() > 2 ? m_strLastReply.substr(2) : std::string();
    KVL::CString answer =
        ComputeCramAnswerLine(sha1 ? CramMechanism::sha1 : CramMechanism::md5, challenge.c_str(), user, password);
    SendText(std::string(answer.GetBuffer()) + "\r\n");
    return ReadReply();
}

bool CPOP3Client::AuthCramMd5(const char* user, const char* password) {
    return AuthCram("CRAM-MD5", false, user, password);
}

bool CPOP3Client::AuthCramSha1(const char* user, const char* password) {
    return AuthCram("CRAM-SHA1", true, user, password);
}

bool CPOP3Client::ReadMultiLine(std::string& text, std::size_t limit, std::size_t answerLimit, EPace pace) {
    CPacedRead paced(*this, pace);
    text.clear();  // its room stays
    std::size_t answer = 0;  // bytes of the answer as sent
    bool over = false;
    std::string dropped;
    // The most the text holds at any time: the limit, a line's room over it and its CR.
    const std::size_t most = limit + 4;
    int lines = 0;
    for (;;) {
        std::size_t at = text.size();
        std::string& into = over ? dropped : text;
        if (over) dropped.clear();
        // Room for the rest of the limit, a transparency dot and a line end; of a line
        // dropped only what tells the end line.
        std::size_t keep = over ? 3 : limit - at + 3;
        std::size_t length = TakeLine(into, keep, answerLimit - answer, nullptr, most);
        if (length == 0)
            throw CProtocolError("the server closed the connection during its answer to " + CommandName());
        if (length == kOverLimit)
            throw CProtocolError("the answer to " + CommandName() + " is longer than " + std::to_string(answerLimit) +
                                 " bytes");
        answer += length;
        if (++lines % 256 == 0) PrintDot();
        if (over) {
            if (length == dropped.size() && LineContent(dropped) == ".") break;
            continue;
        }
        if (text.size() - at == length) {
            // The line whole at at: the end line, or a line with its twin of a leading dot
            // dropped and its line end made CR LF (a CR of the mail's own before it stays).
            if (length <= 3 && LineContent(text.substr(at)) == ".") {
                text.resize(at);
                break;
            }
            if (text[at] == '.') text.erase(at, 1);
            if (text.size() - at < 2 || text[text.size() - 2] != '\r') {
                MakeRoom(text, text.size() + 1, most);
                text.insert(text.size() - 1, 1, '\r');
            }
            if (text.size() <= limit) continue;
        }
        // Past the limit: read on to the end line, holding nothing.
        over = true;
        std::string().swap(text);
    }
    ExpectNothingBuffered(CommandName().c_str());
    return !over;
}

void CPOP3Client::ReadListing(std::string& text, EPace pace) {
    if (!ReadMultiLine(text, kMaxListing, kMaxListing, pace))
        throw CProtocolError("the answer to " + CommandName() + " is longer than " + std::to_string(kMaxListing) +
                             " bytes");
}

bool CPOP3Client::GetCapabilities() {
    std::printf("detecting capabilities...\n");
    if (!Command("CAPA", true)) return false;
    std::string text;
    // A few lines: a status answer, whole within the time-out.
    ReadListing(text, EPace::Line);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end - start);
        start = end + 2;
        if (line.compare(0, 5, "SASL ") == 0) {
            std::size_t pos = 5;
            while (pos < line.size()) {
                std::size_t blank = line.find(' ', pos);
                if (blank == std::string::npos) blank = line.size();
                if (blank > pos) m_sasl.push_back(line.substr(pos, blank - pos));
                pos = blank + 1;
            }
        } else if (!line.empty()) {
            m_capabilities.push_back(line);
        }
    }
    return true;
}

bool CPOP3Client::HasSasl(const char* mechanism) const {
    for (const std::string& name : m_sasl)
        if (name == mechanism) return true;
    return false;
}

bool CPOP3Client::GetListing(const char* command, const char* progress,
                             const std::function<void(const std::string&, const std::string&)>& row) {
    if (!Command(command, true)) return false;
    std::printf("%s", progress);
    std::string text;
    ReadListing(text);
    std::printf(" finished\n");
    std::string number, value;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::size_t blank = text.find(' ', start);
        if (blank < end) {
            number.assign(text, start, blank - start);
            value.assign(text, blank + 1, end - blank - 1);
            row(number, value);
        }
        start = end + 2;
    }
    return true;
}

bool CPOP3Client::GetSizeList(std::map<int, long long>& sizes, std::set<int>* twice) {
    return GetListing("LIST", "retrieving size list .", [&](const std::string& first, const std::string& second) {
        // strtoll keeps an absurd size at its limit instead of wrapping it.
        int number = std::atoi(first.c_str());
        long long size = std::strtoll(second.c_str(), nullptr, 10);
        auto entry = sizes.emplace(number, size);
        if (!entry.second && entry.first->second != size && twice) twice->insert(number);
    });
}

bool CPOP3Client::GetUidList(std::map<std::string, std::string>& uids, std::set<std::string>* twice) {
    return GetListing("UIDL", "retrieving unique ID list .", [&](const std::string& number, const std::string& uid) {
        auto entry = uids.emplace(number, uid);
        if (!entry.second && entry.first->second != uid && twice) twice->insert(number);
    });
}

CPOP3Client::ERetrieved CPOP3Client::Retrieve(int number, std::string& mail, long long listed, std::size_t limit) {
    if (!Command("RETR " + std::to_string(number), true)) return ERetrieved::Refused;
    std::printf("retrieving mail %d of %d .", number, m_nWaiting);
    std::fflush(stdout);
    // A large mail is not copied on the way as it grows: room for it, a last line end the
    // count left out and the end line, read in before it is dropped. A listing of its line
    // ends as one byte each still takes one step more.
    mail.clear();
    if (listed > 0) mail.reserve(std::min(static_cast<std::size_t>(listed), limit) + 8);
    if (!ReadMultiLine(mail, limit, kMaxRetrieveAnswer)) {
        std::printf(" dropped, larger than %zu bytes\n", limit);
        return ERetrieved::TooLarge;
    }
    std::printf(" retrieved %zu bytes\n", mail.size());
    return ERetrieved::Mail;
}
