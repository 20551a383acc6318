// The failure transcript "<mail>.err": a small mail telling what went wrong, which the
// reply program turns into the bounce to the sender.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "common/LocalHost.h"
#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "kvl/SecurityStatus.h"
#include "smtpclient/SMTPSendThread.h"

namespace {

const char* const kSource = "SMTPClient";

// givenUp: the mail waited too long before any server took it; refused: it can never be
// delivered (the caller's reason). For both the text is the reason.
enum class Variant { socket, security, temporary, permanent, givenUp, refused };

// The enhanced status code ("5.1.1") at the start of a reply's text, or empty.
std::string EnhancedCode(const std::string& reply) {
    std::size_t start = reply.find_first_not_of("0123456789");
    if (start == std::string::npos || start != 3) return std::string();
    std::size_t pos = reply.find_first_not_of(" -", start);
    if (pos == std::string::npos || (reply[pos] != '2' && reply[pos] != '4' && reply[pos] != '5')) return std::string();
    std::size_t end = reply.find_first_not_of("0123456789.", pos);
    std::string code = reply.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    int dots = 0;
    for (char c : code) dots += c == '.';
    return dots == 2 && code.back() != '.' && code.find("..") == std::string::npos ? code : std::string();
}

// What ended a dialogue, without marker and line end: the server's last reply ("<<< 550
// 5.1.1 ..."), or a refusal of this side written after it (an entry without marker), which
// no reply of the server stands behind. Only a text in the form of a reply is a diagnostic;
// empty otherwise.
std::string LastWord(const KVL::CStringList* transcript) {
    std::string found;
    for (int i = transcript ? transcript->GetCount() - 1 : -1; i >= 0; --i) {
        std::string entry = transcript->GetAt(i).GetBuffer();
        if (entry.rfind(">>> ", 0) == 0) continue;
        found = entry.rfind("<<< ", 0) == 0 ? entry.substr(4) : entry;
        break;
    }
    // A reply of several lines: its last line; no control byte reaches a header.
    std::size_t last = found.find_last_of('\n', found.size() > 1 ? found.size() - 2 : 0);
    if (last != std::string::npos && last + 1 < found.size()) found = found.substr(last + 1);
    std::string out;
    for (char c : found)
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) out += c;
    bool reply = out.size() >= 3 && std::isdigit(static_cast<unsigned char>(out[0])) &&
                 std::isdigit(static_cast<unsigned char>(out[1])) && std::isdigit(static_cast<unsigned char>(out[2])) &&
                 (out.size() == 3 || out[3] == ' ' || out[3] == '-');
    return reply ? out : std::string();
}

// The fields the reply program turns into the machine-readable part of its report.
std::string StatusFields(Variant variant, const KVL::CStringList* transcript, const char* status, const char* host) {
    std::string reply = LastWord(transcript);
    std::string code = status != nullptr && *status ? status : EnhancedCode(reply);
    bool permanent = variant == Variant::permanent || variant == Variant::refused;
    if (code.empty() || (permanent && code[0] != '5') || (!permanent && code[0] != '4')) {
        switch (variant) {
        case Variant::socket: code = "4.4.1"; break;
        case Variant::security: code = "4.7.0"; break;
        case Variant::givenUp: code = "4.4.7"; break;
        case Variant::temporary: code = "4.0.0"; break;
        default: code = "5.0.0"; break;
        }
    }
    std::string out = "X-Report-Status: " + code + "\r\n";
    if (!reply.empty()) out += "X-Report-Diagnostic: smtp; " + reply + "\r\n";
    if (host != nullptr && *host) {
        std::string name;
        for (const char* p = host; *p; ++p)
            if (static_cast<unsigned char>(*p) > 0x20 && static_cast<unsigned char>(*p) < 0x7f) name += *p;
        if (!name.empty()) out += "X-Report-Remote: dns; " + name + "\r\n";
    }
    return out;
}

struct Addresses {
    KVL::CString postmaster;
    KVL::CString from;
};

// "postmaster@<this host>", replaced by Postmaster of feltrane.cfg when that file loads
// (whatever program writes the transcript).
Addresses FindAddresses(Variant variant) {
    CLocalHost local;
    local.Resolve();
    Addresses a;
    a.postmaster = KVL::CString("postmaster@") + local.m_strHostName;
    KVL::CString folder = KVL::CConfigFile::GetConfigFolder();
    if (!folder.IsEmpty()) {
        KVL::CConfigFile config;
        if (config.Load(KVL::CFile::CombinePath("feltrane.cfg", folder))) {
            a.postmaster = config.GetString("Postmaster", a.postmaster);
            a.from = config.GetString("Postmaster.From", a.postmaster);
        }
    }
    if (a.from.IsEmpty() || variant == Variant::socket || variant == Variant::security) a.from = a.postmaster;
    return a;
}

// "The original message was received at ..." from the first Received header with a from
// clause (the hop the mail came from, not a line this suite added on delivery), or empty.
std::string ArrivalParagraph(const CMail& mail) {
    for (CHeaderLines::CIterator it(mail.m_lstReceived); it.HasNext();) {
        std::string received = UnfoldHeaderText(it.Next()).GetBuffer();
        std::size_t start = received.find_first_not_of(" \t");
        if (start == std::string::npos || received.size() < start + 5 ||
            strncasecmp(received.c_str() + start, "from", 4) != 0 ||
            (received[start + 4] != ' ' && received[start + 4] != '\t'))
            continue;
        std::size_t semicolon = received.rfind(';');
        std::size_t open = received.find('(');
        std::size_t close = open == std::string::npos ? std::string::npos : received.find(')', open);
        if (semicolon == std::string::npos || close == std::string::npos) return std::string();
        // The date after the ';', however much white space (none, once unfolded) comes first.
        std::size_t date = received.find_first_not_of(" \t", semicolon + 1);
        std::string out = "The original message was received at ";
        out += date == std::string::npos ? std::string() : received.substr(date);
        out += "\r\nfrom ";
        out += received.substr(open + 1, close - open - 1);
        out += "\r\nwith id <";
        out += mail.m_strMessageID.GetBuffer();
        out += ">\r\n\r\n";
        return out;
    }
    return std::string();
}

void Write(Variant variant, const KVL::CStringList* transcript, const char* errorText, const char* mailPath,
           const char* host, const char* recipient, bool print, const char* status = nullptr) {
    CMail mail;
    mail.Load(mailPath, true);  // a mail that cannot be read gives no arrival paragraph

    KVL::CString path = KVL::CString(mailPath) + ".err";
    KVL::CString temp = path + ".tmp";
    KVL::CFile file;
    try {
        file.Open(temp, KVL::CFile::modeWrite | KVL::CFile::modeFresh | KVL::CFile::typeBinary);
    } catch (const KVL::CFileException&) {
        return;
    }
    try {
        Addresses a = FindAddresses(variant);
        bool byException = variant != Variant::temporary && variant != Variant::permanent;
        std::string text;
        text += "X-Envelope-From: <>\r\n";
        text += "From: \"Mail Delivery Subsystem\" <";
        text += a.from.GetBuffer();
        text += ">\r\n";
        text += "Subject: Returned mail: see transcript for details\r\n";
        text += StatusFields(variant, transcript, status, host);
        text += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        text += ArrivalParagraph(mail);
        text += variant == Variant::temporary || variant == Variant::givenUp
                    ? "\t----- The following addresses had continuous fatal errors -----\r\n"
                    : "\t----- The following addresses had permanent fatal errors -----\r\n";
        text += recipient ? recipient : "";
        text += "\r\n";
        if (byException) {
            text += "\t(reason: ";
            text += errorText;
            text += ")\r\n";
        }
        text += "\r\n\t----- Transcript of session follows -----\r\n";
        if (host != nullptr && *host) {
            text += ".... while talking to ";
            text += host;
            text += ":\r\n\r\n";
        }
        if (byException) {
            text += errorText;
            text += "\r\n";
        } else if (transcript != nullptr) {
            for (KVL::CStringList::CIterator it(*transcript); it.HasNext();) text += it.Next().GetBuffer();
        }
        file.Write(text.data(), static_cast<int>(text.size()));
        file.Sync();
        file.Close();
        // Replaced whole, so a reader never sees half of the new transcript.
        KVL::CFile::Rename(temp, path);
    } catch (const KVL::CFileException& e) {
        if (print)
            std::fprintf(stderr, "%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d\n", e.GetName(),
                         e.DescribeError().c_str(), e.GetLibError(), e.GetFile(), e.GetLine(), kSource, 128);
        KVL::GetLogger().Error("%s(SysError=%s, LibError=%d) at %s:%d caught at %s:%d", e.GetName(),
                               e.DescribeError().c_str(),
                               e.GetLibError(), e.GetFile(), e.GetLine(), kSource, 128);
        try {
            file.Close();
            KVL::CFile::Delete(temp);
        } catch (const KVL::CFileException&) {
        }
    }
}

}  // namespace

void CSMTPSendThread::WriteTranscript(const KVL::CSocketException& e, const char* mailPath, const char* host,
                                      const char* recipient) {
    Write(Variant::socket, nullptr, KVL::CSocketException::Message(e.GetError()), mailPath, host, recipient, m_bPrint);
}

void CSMTPSendThread::WriteTranscript(const KVL::CSecurityException& e, const char* mailPath, const char* host,
                                      const char* recipient) {
    Write(Variant::security, nullptr, KVL::GetSecurityStatusText(e.GetStatus()), mailPath, host, recipient, m_bPrint);
}

void CSMTPSendThread::WriteTranscript(const CSMTPTemporaryException& e, const char* mailPath, const char* host,
                                      const char* recipient) {
    Write(Variant::temporary, &e.m_lstTranscript, "", mailPath, host, recipient, m_bPrint);
}

void CSMTPSendThread::WriteTranscript(const CSMTPPermanentException& e, const char* mailPath, const char* host,
                                      const char* recipient) {
    Write(Variant::permanent, &e.m_lstTranscript, "", mailPath, host, recipient, m_bPrint);
}

void WriteGiveUpTranscript(const char* mailPath, const char* recipients, const char* reason) {
    Write(Variant::givenUp, nullptr, reason, mailPath, nullptr, recipients, false);
}

void WriteRefusalTranscript(const char* mailPath, const char* recipients, const char* reason, const char* status) {
    Write(Variant::refused, nullptr, reason, mailPath, nullptr, recipients, false, status);
}
