// Account folders: created complete or not at all.
#include "webadmin/AccountFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/AccountRemoval.h"
#include "common/Encoding.h"
#include "common/Users.h"
#include "kvl/CException.h"
#include "kvl/CLogger.h"
#include "webadmin/Cgi.h"
#include "webadmin/MapEx.h"

namespace {

// An address and a login reach it (IsNewAccountName), and no "#", which begins a comment in
// the mailbox's line of aliases.
bool IsSafeAccountName(const std::string& name) {
    return IsNewAccountName(name.c_str()) && name.find('#') == std::string::npos;
}

}  // namespace

// Returns an empty string when the name is accepted; otherwise an HTML message that shows the name
// escaped, so that markup in a typed name cannot enter the page.
std::string CheckNewAccountName(const std::string& name) {
    if (IsSafeAccountName(name)) return std::string();
    return "Fehler: Der Name <b>" + EscapeHtml(name) +
           "</b> kann kein Postfach werden, keine Adresse oder Anmeldung erreichte es: erlaubt sind Buchstaben, "
           "Ziffern und " +
           EscapeHtml("! $ & ' + - = ^ _ ` { | } ~") +
           " in W&ouml;rtern, die einzelne Punkte verbinden (kein Punkt am Anfang, am Ende oder zwei hintereinander).";
}

std::string MakeReplyTemplate(const std::string& subject, const std::string& message) {
    std::string body;
    // Normalizes line ends: every CR is dropped and every LF becomes CR LF, so "a\r\nb" and "a\nb"
    // both give "a\r\nb", and a lone CR vanishes.
    for (char c : message) {
        if (c == '\r') continue;
        if (c == '\n') body += "\r\n";
        else body += c;
    }
    // The form's text as typed: its charset declared, the subject in encoded words.
    const char* charset = GuessTextCharset((subject + body).c_str());
    std::string text = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + std::string(charset) + "\r\n";
    // The 8bit header is written only for a charset other than us-ascii; plain ASCII text needs no
    // transfer encoding.
    if (std::strcmp(charset, "us-ascii") != 0) text += "Content-Transfer-Encoding: 8bit\r\n";
    return text + "Subject: " + EncodeHeaderText(subject.c_str(), charset, std::strlen("Subject")).GetBuffer() + "\r\n\r\n" + body + "\r\n";
}

bool CreateAccount(const std::string& spoolDir, const CNewAccount& account, std::string& error) {
    if (!IsSafeAccountName(account.name)) {
        error = "invalid account name";
        return false;
    }
    std::string folder = JoinPath(spoolDir, account.name);
    if (!CreateAccountFolder(spoolDir.c_str(), account.name.c_str())) {
        // EEXIST is mapped to kAccountExists so callers can compare against that constant; any
        // other errno becomes its strerror text.
        error = errno == EEXIST ? kAccountExists : std::strerror(errno);
        return false;
    }
    KVL::CString passwordLine;
    // ok carries each failure forward: once one step fails, the later writes are skipped, but the
    // cleanup below still runs.
    bool ok = EncodeVexcrypt(account.name.c_str(), account.password.c_str(), passwordLine);
    std::string config = "NextUID: 1\nPassword: vexcrypt\n";
    if (account.bSpamFilter) config += "RunKelvoran: 1\n";
    if (account.bAutoReply) config += std::string("RunDuviz: 1\nRunDuvizTemplate: ") + kReplyTemplateName + "\n";
    if (ok && account.bAutoReply)
        ok = ReplaceFileContents(JoinPath(folder, kReplyTemplateName),
                                 MakeReplyTemplate(account.replySubject, account.replyMessage));
    // The config is written only after the reply template has succeeded.
    ok = ok && ReplaceFileContents(JoinPath(folder, "config"), config);
    if (ok) {
        try {
            // WritePasswordFile reports failure by throwing, so the exception is turned into ok =
            // false and the folder is still removed.
            WritePasswordFile(folder.c_str(), passwordLine);
        } catch (const KVL::CException&) {
            ok = false;
        }
    }
    if (!ok) {
        error = "could not write the account files";
        // Removes the folder that was just made, so that a failed creation leaves no half-written
        // account behind.
        CAccountRemoval::Remove(spoolDir.c_str(), account.name.c_str(), CAccountRemoval::GetLockWait());
        return false;
    }
    return true;
}
