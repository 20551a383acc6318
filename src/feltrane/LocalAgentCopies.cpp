// What each recipient's copy of a queued mail gets: generated file names, the Received
// header, the rewrite of forwarded mail, and the intercept copies.
#include <sys/time.h>

#include <ctime>

#include "LocalAgent.h"
#include "Version.h"
#include "common/Dmarc.h"
#include "common/Srs.h"
#include "kvl/CConfigFile.h"
#include "kvl/CDirectory.h"
#include "kvl/CException.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"

namespace {

KVL::CConfigFile& Config() { return KVL::GetConfig(); }

struct LocalStamp {
    struct tm tm {};
    int milliseconds = 0;
};

// Reads the clock once, so the seconds and the milliseconds come from the same instant;
// localtime_r fills the caller's struct, so workers calling at once do not share a result buffer.
LocalStamp Now() {
    LocalStamp stamp;
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &stamp.tm);
    stamp.milliseconds = static_cast<int>(tv.tv_usec / 1000);
    return stamp;
}

// Returns a pointer into a per-thread string, valid until this thread calls again; an empty
// recipient list yields an empty string, so the log line never gets a null.
const char* FirstRecipient(const CMail& mail) {
    static thread_local KVL::CString first;
    first = mail.m_lstRecipients.IsEmpty() ? KVL::CString() : mail.m_lstRecipients.GetHead();
    return first.GetBuffer();
}

}  // namespace

// Each character outside letters, digits and . _ @ + - becomes an underscore, and so does every
// dot of a leading run: "../x" becomes "___x". No separator survives, so the result cannot step
// into another folder; null or empty input gives "_".
KVL::CString SanitizeFileNameComponent(const char* text) {
    KVL::CString out = text ? text : "";
    bool leading = true;
    for (unsigned i = 0; i < out.GetLength(); ++i) {
        char c = out[i];
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '@' || c == '+' || c == '-';
        if (!safe || (leading && c == '.')) out.SetAt(static_cast<int>(i), '_');
        // Uses the character as read, so only dots before the first other character count as
        // leading.
        leading = leading && c == '.';
    }
    if (out.IsEmpty()) out = "_";
    return out;
}

// The member counter follows the four-digit milliseconds and grows on each call, so two names made
// in one millisecond differ (counter 7 ends in "0007.eml"); past 9999 the field just widens.
KVL::CString CLocalAgent::MakeFilterName() {
    LocalStamp s = Now();
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d%04d%04d.eml", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.milliseconds, m_nCounter++);
    return name;
}

// The thread id takes the place of the milliseconds, so names made in the same second by different
// threads do not collide.
KVL::CString CLocalAgent::MakeRecipientName() {
    LocalStamp s = Now();
    KVL::CString name;
    name.Format("%04d%02d%02d%02d%02d%02d%05u%04d.eml", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, static_cast<unsigned>(GetThreadId()), m_nCounter++);
    return name;
}

KVL::CString CLocalAgent::MakeInterceptName(const KVL::CString& messageId, const char* direction) {
    LocalStamp s = Now();
    KVL::CString name;
    // The whole name is sanitized, so characters such as '<' and '>' of a Message-ID turn into
    // underscores too.
    name.Format("%04d%02d%02d%02d%02d%02d_%s_%s.eml", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, messageId.GetBuffer(), direction);
    // The Message-ID comes from outside: it must not lead out of the intercept folder.
    return SanitizeFileNameComponent(name);
}

void CLocalAgent::AddReceivedHeader(CMail& copy, const KVL::CString& recipient) {
    KVL::CString forText;
    if (Config().GetInt("Header.Received.Recipient", 1) != 0) forText.Format(" for <%s>", recipient.GetBuffer());
    KVL::CString received;
    received.Format("by %s (%s %d.%02d.%04d.%d%s)\r\n\twith DMTP%s; %s", m_localHost.m_strHostName.GetBuffer(),
                    Feltrane::kDisplayName, FELTRANE_VERSION_ARGS, forText.GetBuffer(),
                    KVL::CTime::GetCurrentTime().FormatMailDate().GetBuffer());
    // Added at the head, so the newest Received line comes first.
    copy.m_lstReceived.AddHead(received);
}

void CLocalAgent::RewriteForwarded(CMail& copy, const KVL::CString& recipient) {
    copy.m_strResentFor = recipient;
    KVL::CString srsDomain = Config().GetString("SRS.Domain", "");
    KVL::CString srsKey = Config().GetString("SRS.Challenge", "");
    // A sender field naming several addresses stays as read, so no bounce picks one of them.
    KVL::CString rewritten = SrsRewriteSender(copy, srsDomain, srsKey);
    // An empty result from SrsRewriteSender leaves the envelope sender unchanged.
    if (!rewritten.IsEmpty()) copy.SetSender(rewritten);

    // A bounce (null sender) keeps its From: there is no sender to put in its place.
    if (copy.m_strEnvelopeFrom.IsEmpty() || Config().GetInt("Header.Forward.DMARCWorkaround", 1) == 0) return;
    const KVL::CString& from = copy.m_strFromAddress;
    int at = from.Find('@');
    // A From without '@' counts as policy "none" and is left alone.
    KVL::CString policy = at < 0 ? KVL::CString("none") : GetDmarcPolicy(from.Mid(static_cast<unsigned>(at + 1)));
    // Only a "reject" policy of the author's domain leads on: the author moves to Sender and
    // Reply-To where these are not set yet, From takes the envelope sender, and the DKIM-Signature
    // header FindHeader returns is removed.
    if (policy != "reject") return;
    if (copy.FindHeader("Sender").IsEmpty()) copy.AddHeaderLine(KVL::CString("Sender: ") + from.GetBuffer());
    if (copy.m_strReplyTo.IsEmpty()) copy.m_strReplyTo = KVL::CString("<") + from.GetBuffer() + ">";
    copy.m_strFromAddress = copy.m_strEnvelopeFrom;
    KVL::CString dkim = copy.FindHeader("DKIM-Signature");
    if (!dkim.IsEmpty()) copy.m_lstHeaders.Remove(dkim);
}

void CLocalAgent::InterceptMail(const CMail& mail, const KVL::CString& address, const char* direction) {
    try {
        // One folder per intercepted address, its name sanitized like the file names.
        KVL::CString folder = KVL::CFile::CombinePath(SanitizeFileNameComponent(address), m_strInterceptDir);
        // Another worker may make the folder at the same moment.
        bool ready = KVL::CDirectory::Exists(folder) || KVL::CDirectory::Create(folder) ||
                     KVL::CDirectory::Exists(folder);
        KVL::CString name = MakeInterceptName(mail.m_strMessageID, direction);
        KVL::CString path = KVL::CFile::CombinePath(name, folder);
        // Two copies of one mail within a second keep both: the later gets a number.
        bool saved = ready && mail.SaveNew(path, CMessage::modeEnvelope);
        // Numbers 2 to 99 are tried only while the path just tried exists; a save that fails for
        // any other reason ends the loop at once.
        for (int n = 2; ready && !saved && n < 100 && KVL::CFile::Exists(path); ++n) {
            KVL::CString numbered;
            // Left drops the ".eml" before the number is appended.
            numbered.Format("%s-%d.eml", name.Left(name.GetLength() - 4).GetBuffer(), n);
            path = KVL::CFile::CombinePath(numbered, folder);
            saved = mail.SaveNew(path, CMessage::modeEnvelope);
        }
        if (!saved)
            KVL::GetLogger().Error("intercepting mail <%s> from <%s> to <%s> failed", mail.m_strMessageID.GetBuffer(),
                                   mail.m_strEnvelopeFrom.GetBuffer(), FirstRecipient(mail));
    } catch (const KVL::CFileException& e) {
        // File errors are logged here and never reach the caller, so a failed intercept does not
        // stop the delivery that asked for it.
        KVL::GetLogger().Error("intercepting mail <%s> from <%s> to <%s> failed: error %s at %s:%d",
                               mail.m_strMessageID.GetBuffer(), mail.m_strEnvelopeFrom.GetBuffer(),
                               FirstRecipient(mail), e.DescribeError().c_str(), e.GetFile(),
                               e.GetLine());
    }
}
