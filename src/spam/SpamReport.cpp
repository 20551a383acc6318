// Rewriting a spam mail into the spam report.
#include "spam/SpamReport.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/Message.h"
#include "kvl/CConfigFile.h"
#include "spam/SpamScore.h"

namespace {

// Line width of the report's text part, used by WrapText.
constexpr std::size_t kWrapWidth = 72;

const char* const kDefaultPart1 =
    "Das Programm zur Spambeurteilung auf dem Server %s hat diese Mail als Spam eingestuft. Sie finden die "
    "Originalnachricht im Anhang.";
const char* const kDefaultPart2 = "Der Bewertung liegen folgende Kriterien zugrunde:";
const char* const kDefaultPart3 =
    "Sollte es sich hierbei nicht um Spam gehandelt haben, wenden Sie sich bitte an %s.";

// def is passed to GetString as the value to use when the key has no setting.
std::string Setting(const KVL::CConfigFile& config, const char* key, const char* def) {
    KVL::CString value = config.GetString(key, def);
    return std::string(value.GetBuffer(), value.GetLength());
}

// A configured text with one "%s": only that one conversion is honoured, so a stray
// "%" in kl.cfg cannot read arguments that are not there.
std::string FillIn(const std::string& format, const std::string& value) {
    // "%%" gives "%", the first "%s" takes value, and any later "%s", other conversion or final
    // lone '%' is copied as written: "50%% on %s, %s" with "mx" gives "50% on mx, %s".
    std::string out;
    bool filled = false;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            char next = format[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (next == 's' && !filled) {
                out += value;
                filled = true;
                ++i;
                continue;
            }
        }
        out += format[i];
    }
    return out;
}

// Local time to the second, then the process id padded to at least four digits: at 12:03:04 on 2
// January of year Y with pid 77 it gives Y, "0102120304" and "0077".
std::string MakeBoundary() {
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    return FormatText("%04d%02d%02d%02d%02d%02d%04d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(::getpid()));
}

}  // namespace

// An 80-character text whose last space within the first 72 is at index 70 gives a 70-character
// line, then the 9 characters after that space; without space or tab the first line is cut hard at
// 72.
void WrapText(const std::string& text, std::string& out) {
    std::string rest = text;
    while (rest.size() > kWrapWidth) {
        std::string line = rest.substr(0, kWrapWidth);
        // A tab is looked for only when the piece has no space; a space at index 0 gives an empty
        // line.
        std::size_t cut = line.rfind(' ');
        if (cut == std::string::npos) cut = line.rfind('\t');
        if (cut == std::string::npos) {
            out += line;
            rest.erase(0, kWrapWidth);
        } else {
            out += line.substr(0, cut);
            rest.erase(0, cut + 1);  // the space or tab itself is dropped
        }
        out += "\r\n";
    }
    out += rest;
    out += "\r\n";
}

void BuildSpamReport(const CMail& mail, const std::vector<std::string>& reasons, double spam, double ham,
                     const KVL::CConfigFile& config, CMail& report) {
    // The report is marked with the result header set to "failed", which GetTagHeader then reads
    // back.
    report.AddHeaderLine((std::string(kSpamResultHeader) + ": failed").c_str());
    std::string subject = Setting(config, "Spam.Subject.Prefix", "*****SPAM*****") + " " +
                          std::string(mail.m_strSubject.GetBuffer(), mail.m_strSubject.GetLength());
    while (!subject.empty() && std::isspace(static_cast<unsigned char>(subject.back()))) subject.pop_back();
    report.m_strSubject = subject.c_str();
    std::string boundary = MakeBoundary();
    report.SetContentType(
        FormatText("multipart/report; report-type=delivery-status;\r\n\tboundary=\"%s\"", boundary.c_str()).c_str());
    // The body becomes multipart, so the copied mail's transfer encoding no longer applies.
    report.m_strContentTransferEncoding.Empty();
    // A multipart body means nothing to a reader without it.
    if (report.m_strMimeVersion.IsEmpty()) report.m_strMimeVersion = "1.0";

    std::string body = "This is a multi-part message in MIME format.\r\n\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Type: text/plain\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    // The first text takes the server name, "localhost" when none is set.
    WrapText(FillIn(Setting(config, "Spam.Body.Part1", kDefaultPart1), Setting(config, "Server.Name", "localhost")),
             body);
    body += "\r\n";
    body += Setting(config, "Spam.Body.Part2", kDefaultPart2) + "\r\n\r\n";
    for (const std::string& reason : reasons) body += "* " + reason + "\r\n";
    body += std::string(60, '=') + "\r\n";
    // The total shown is the spam share of spam plus ham.
    body += FormatText("Spam-Wahrscheinlichkeit insgesamt ist %f\r\n", spam / (spam + ham)) + "\r\n";
    WrapText(FillIn(Setting(config, "Spam.Body.Part3", kDefaultPart3),
                    Setting(config, "Server.Administrator", "root@localhost")),
             body);
    body += "\r\n";
    body += "--" + boundary + "\r\n";
    body += "Content-Type: message/rfc822\r\nContent-Description: original message\r\n"
            "Content-Disposition: attachment\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    // Start of the attached mail in body, so the end check below looks only at its bytes.
    std::size_t attached = body.size();
    KVL::CString headers;
    mail.GetHeaders(headers, CMessage::modeReturnPath);
    body.append(headers.GetBuffer(), headers.GetLength());
    std::size_t length = ByteCount(mail.m_body);
    if (length > 0) {
        body.append(reinterpret_cast<const char*>(mail.m_body.GetData()), length);
        // A trailing CR LF "." CR LF, the SMTP end-of-data mark, is cut from the attached mail.
        if (body.size() - attached >= 5 && body.compare(body.size() - 5, 5, "\r\n.\r\n") == 0) body.resize(body.size() - 5);
    }
    body += "\r\n--" + boundary + "--\r\n";
    AssignBytes(report.m_body, body.data(), body.size());
}

bool TagSpamMail(const char* path, const CMail& mail, const std::vector<std::string>& reasons, double spam,
                 double ham, const KVL::CConfigFile& config) {
    // The copy keeps the mail's headers and envelope; its body is emptied before the report is
    // built into it.
    CMail report(mail);
    AssignBytes(report.m_body, "", 0);
    BuildSpamReport(mail, reasons, spam, ham, config, report);
    // CMessage::Save writes aside and renames: readers see the old mail or the whole report.
    int mode = mail.m_lstRecipients.IsEmpty() ? CMessage::modeReturnPath : CMessage::modeEnvelope;
    if (report.Save(path, mode)) return true;
    // The failure is printed on standard output.
    std::printf("Tagging mail \"%s\" failed!\n", path);
    return false;
}
