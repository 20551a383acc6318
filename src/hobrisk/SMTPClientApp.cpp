// CSMTPClientApp: the command line, the instance lock, the file list and the two modes.
#include "hobrisk/SMTPClientApp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Domains.h"
#include "common/FileList.h"
#include "hobrisk/SendBatch.h"
#include "hobrisk/SendJobs.h"
#include "kvl/CFile.h"
#include "kvl/CLogger.h"
#include "smtpclient/SMTPSendThread.h"
#include "smtpclient/SmartHost.h"

namespace {

const char* const kBanner = "Tolvane SMTP client 5.00.6003.1\n-----------------------------\n\n";

const char* const kUsage =
    "Usage: HOBRISK <server>|-mx <mailfile(s)>|- [-f <addr>] [-t <addr>] [-p <n>] [-b]\n"
    "       [-k] [-s] [-sz <size>] [-mf <maskfile>] [-au <username>] [-ap <password>]\n"
    "       [-fqdn <sender-fqdn>] [-li <local-hostname>]\n"
    "\n"
    "  <server>:\n"
    "      destination SMTP server to which the mail should be sent\n"
    "  <mailfile(s)>:\n"
    "      mailfile(s) which should be sent to the destination SMTP server\n"
    "  -au <username>:\n"
    "      specify the username which should be used for SMTP authentication\n"
    "  -ap <password>:\n"
    "      specify the password which should be used for SMTP authentication\n"
    "  -b:\n"
    "      bounce, keep MAIL From: <> empty\n"
    "  -:\n"
    "      read mail from stdin instead of a file\n"
    "  -f <addr>:\n"
    "      use given address instead of sender-field in header\n"
    "  -fqdn <sender-fqdn>:\n"
    "      use FQDN in EHLO/HELO instead of system-hostname\n"
    "  -k:\n"
    "      don't delete mailfile after sending\n"
    "  -li <local-ipv4-hostname>:\n"
    "      bind outgoing IPv4-socket to specified local hostname\n"
    "  -li6 <local-ipv6-hostname>:\n"
    "      bind outgoing IPv6-socket to specified local hostname\n"
    "  -mf <maskfile>:\n"
    "      specify full path to file to use to masquerade the senders adresses\n"
    "  -mx:\n"
    "      specify instead of server to send each mail directly to its MX\n"
    "  -nosmarthosts:\n"
    "      don't use a smarthosts-file for relay server selection\n"
    "  -notls:\n"
    "      don't use STARTTLS, even if offered by the remote server\n"
    "  -p <n>:\n"
    "      specify the TCP-port (by default 25 or 465 with TLS)\n"
    "  -s:\n"
    "      run silent, don't show product and version information\n"
    "  -sz <size>:\n"
    "      only processes mails above or below (use -) a specific size (in kb)\n"
    "  -t <addr>:\n"
    "      use given address instead of recipient-field in header\n"
    "  -tls:\n"
    "      use TLS (which implies TCP-port 465) to set up the connection\n"
    "  -tout <n>:\n"
    "      specify other timeout span, default is 300 seconds\n"
    "\n";

using KVL::COptionRule;
using KVL::EOptionValue;

// The first word is the server or "-mx", the second the mail files or "-" ("-c" of old)
// for standard input.
const KVL::CCommandLineSpec kCommandLine{
    .program = "hobrisk",
    .places = {{"<server>", {"-mx"}}, {"<mailfile(s)>", {"-", "-c"}}},
    .options = {{"-mx"},
                {"-"},
                {"-c"},
                {"-q", EOptionValue::required},
                {"-f", EOptionValue::required},
                {"-t", EOptionValue::required},
                {"-b"},
                {"-k"},
                {"-p", EOptionValue::required},
                {"-tls"},
                {"-notls"},
                {"-insecure"},
                {"-cipherlist", EOptionValue::required},
                {"-au", EOptionValue::required},
                {"-ap", EOptionValue::required, true},
                {"-fqdn", EOptionValue::required},
                {"-li", EOptionValue::required},
                {"-li6", EOptionValue::required},
                {"-tout", EOptionValue::required},
                {"-sz", EOptionValue::required},
                {"-mf", EOptionValue::required},
                {"-nosmarthosts"},
                {"-s"},
                {"-v"},
                {"-nolock"}},
    // The connection options are the one server's; the mail exchangers are reached as
    // the delivery agent reaches them.
    .rules = {{COptionRule::notWith, "-mx", {"-p", "-tls", "-insecure", "-au", "-ap", "-b"}},
              {COptionRule::onlyWith, "-q", {"-mx"}},
              {COptionRule::onlyWith, "-au", {"-ap"}},
              {COptionRule::onlyWith, "-ap", {"-au"}},
              {COptionRule::notWith, "-b", {"-f"}},
              {COptionRule::notWith, "-tls", {"-notls"}}},
    .help = true,
};

// Text-mode input: every line ends in CR LF in the stored mail.
void AppendWithCrLf(std::string& out, const char* data, std::size_t size, bool& lastWasCr) {
    // lastWasCr is carried from call to call, so a CR that ends one read buffer and an LF that
    // starts the next still form one CR LF and get no second CR.
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        // "a\nb" becomes "a\r\nb", while "a\r\nb" stays as it is; a CR without an LF after it is
        // kept bare.
        if (c == '\n' && !lastWasCr) out += '\r';
        out += c;
        lastWasCr = c == '\r';
    }
}

}  // namespace

// Replaces path with a new file name made from the local time to the second, the process id (at
// least four digits) and "0000". For example, pid 4321 ends the name in "43210000.eml". All of
// standard input goes into that file with CR LF line ends.
bool CSMTPClientApp::ReadStandardInput(KVL::CString& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    path.Format("%04d%02d%02d%02d%02d%02d%04d%04d.eml", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(::getpid()), 0);
    std::printf("Please enter mail with full header (end with Ctrl+D):\n");
    std::fflush(stdout);
    // Created new: an existing mail of that name is never overwritten.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The caller reports this as a failure to create the temporary file.
    if (fd < 0) return false;
    std::string text;
    bool lastWasCr = false;
    char buffer[256];
    for (;;) {
        // EINTR retries the read. Zero (Ctrl+D) ends the input, and so does any other read error;
        // the text gathered so far is then written.
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        AppendWithCrLf(text, buffer, static_cast<std::size_t>(n), lastWasCr);
    }
    const char* data = text.data();
    std::size_t left = text.size();
    // write may take only part of the text, so the loop goes on from where it stopped.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The mail counts as written only when every byte was written, synced and closed. Otherwise
    // the file is unlinked, so no partial mail is left to be sent.
    bool written = left == 0 && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written) ::unlink(path);
    return written;
}

// Keeps the regular files that match pattern and pass the -sz filter; stat follows links, and an
// entry it fails on is skipped. Returns false when no file is left.
bool CSMTPClientApp::BuildFileList(const char* pattern, KVL::CStringList& files) {
    KVL::CStringList found;
    if (!GetFileList(pattern, found)) return false;
    // 0 means no filter, a positive value keeps larger files and a negative one keeps smaller
    // files. When the filter is on, an empty file is always dropped.
    long long filter = m_nSizeKB;
    for (KVL::CStringList::CIterator it(found); it.HasNext();) {
        KVL::CString path = it.Next();
        struct stat status;
        if (::stat(path, &status) != 0 || !S_ISREG(status.st_mode)) continue;
        long long size = static_cast<long long>(status.st_size);
        // With -sz 10, a file of 10240 bytes is dropped and one of 10241 is kept. With -sz -10,
        // 10240 is dropped and 10239 kept.
        if (filter > 0 && (size == 0 || size <= filter * 1024)) continue;
        if (filter < 0 && (size == 0 || size >= -filter * 1024)) continue;
        files.AddTail(path);
    }
    return !files.IsEmpty();
}

bool CSMTPClientApp::ReadNumbers() {
    // A day is far beyond any answer worth waiting for; the sending multiplies the seconds.
    constexpr int kMaxTimeout = 86400;
    // Capping the magnitude at LLONG_MAX / 1024 keeps filter * 1024 and -filter * 1024 from
    // overflowing in BuildFileList.
    constexpr long long kMaxSizeKB = LLONG_MAX / 1024;  // compared as bytes
    // The && chain stops at the first option that is out of range or not a number. The default
    // port follows -tls: 465 with it, 25 without.
    return GetNumberOption("-p", 1, 65535, HasOption("-tls") ? 465 : 25, m_nPort) &&
           GetNumberOption("-tout", 1, kMaxTimeout, 300, m_nTimeout) && GetNumberOption("-q", 0, INT_MAX, 5, m_nSlots) &&
           GetNumberOption("-sz", -kMaxSizeKB, kMaxSizeKB, 0LL, m_nSizeKB);
}

// Single-server mode: every file goes to the server named by the first word.
int CSMTPClientApp::RunBatch(KVL::CStringList& files) {
    CSendBatchOptions options;
    options.m_pszServer = m_argv[1];
    options.m_pszFqdn = GetOption("-fqdn");
    options.m_pszLocalHost4 = GetOption("-li");
    options.m_pszLocalHost6 = GetOption("-li6");
    options.m_pszSender = GetOption("-f");
    options.m_pszRecipient = GetOption("-t");
    options.m_bTls = HasOption("-tls");
    options.m_nPort = m_nPort;
    options.m_bBounce = HasOption("-b");
    options.m_bKeep = HasOption("-k");
    options.m_bStartTls = !HasOption("-notls");
    options.m_bInsecure = HasOption("-insecure");
    // Without -cipherlist, m_dwProtocols keeps the default set by CSendBatchOptions.
    if (const char* list = GetOption("-cipherlist")) options.m_dwProtocols = KVL::ParseCipherProtocols(list);
    options.m_pszUser = GetOption("-au");
    // A null password unless -ap gave one.
    options.m_pszPassword = m_bPassword ? m_strPassword.GetBuffer() : nullptr;
    options.m_nTimeout = m_nTimeout;
    return SMTPSendBatch(files, options);
}

// The -mx mode. The command-line rules already reject the port, TLS, auth and bounce options here;
// -q sets the number of slots (default 5).
int CSMTPClientApp::RunSendJobs(KVL::CStringList& files) {
    // The backup domains are loaded before the jobs start.
    LoadBackupDomains();
    CSendJobSettings settings;
    settings.m_nSlots = m_nSlots;
    settings.m_bKeep = HasOption("-k");
    settings.m_pszFqdn = GetOption("-fqdn");
    settings.m_pszLocalHost4 = GetOption("-li");
    settings.m_pszLocalHost6 = GetOption("-li6");
    settings.m_pszSender = GetOption("-f");
    settings.m_pszRecipient = GetOption("-t");
    settings.m_nTimeout = m_nTimeout;
    settings.m_bStartTls = !HasOption("-notls");
    if (const char* list = GetOption("-cipherlist")) settings.m_dwProtocols = KVL::ParseCipherProtocols(list);
    return RunSMTPSendJobs(files, settings);
}

int CSMTPClientApp::Run() {
    // Banner or usage output ends the run before any option is checked.
    if (ShowBannerOrUsage(kBanner, kUsage)) return kExitUsage;
    // Before the instance lock: a bad word leaves no file behind.
    if (!ReadCommandLine(kCommandLine) || !ReadNumbers()) return kExitParameters;
    // m_bPassword records whether -ap yielded a value, which RunBatch needs to choose between the
    // password and null.
    m_bPassword = TakeSecretOption("-ap", m_strPassword);
    // With -nolock, a failed instance lock does not stop the run. Otherwise the reason is worked
    // out from the pid file.
    if (!LockInstance() && !HasOption("-nolock")) {
        struct stat st {};
        // lstat does not follow a symbolic link, so a link counts as not regular. If lstat fails,
        // st stays zeroed and the message names another instance.
        if (::lstat("Hobrisk.pid", &st) == 0 && !S_ISREG(st.st_mode))
            std::fputs("error: Hobrisk.pid is not a regular file; it is left as it is\n", stderr);
        else if (st.st_nlink > 1)
            std::fputs("error: Hobrisk.pid has a second name (a hard link); it is left as it is\n", stderr);
        else
            std::fputs("error: there is already another instance running\n", stderr);
        return kExitLocked;
    }
    // The server (or -mx) and the mail file word are both needed as words one and two.
    if (m_argc < 3) {
        std::fputs("error: not enough parameters, use -? for help\n", stderr);
        return kExitParameters;
    }
    // The smarthosts file is found under this folder, so a missing variable ends the run.
    const char* configFolder = std::getenv("MAILCONFIGDIR");
    if (configFolder == nullptr) {
        std::fputs("error: could not find MAILCONFIGDIR in environment\n", stderr);
        return kExitParameters;
    }
    SetLogDestination("Hobrisk", HasOption("-v"));

    // Loaded before any mail is sent so that relay selection can use it.
    if (!HasOption("-nosmarthosts")) GetSmartHosts().Load(KVL::CFile::CombinePath("smarthosts", configFolder));
    if (const char* maskFile = GetOption("-mf")) {
        // A masquerade file that fails to load is reported, but sending goes on without it.
        if (!GetMasqueradeMap().Load(maskFile))
            std::fprintf(stderr, "error: loading masquerade-file '%s' failed\n", maskFile);
    }

    KVL::CString pattern = m_argv[2];
    // With "-" or "-c", the pattern becomes the path of the file just written from standard input,
    // and that file then passes the -sz filter like any other.
    if (HasOption("-") || HasOption("-c")) {
        if (!ReadStandardInput(pattern)) {
            std::fputs("error: could not create temporary file\n", stderr);
            return kExitStdinFile;
        }
    }
    KVL::CStringList files;
    // This also ends the run when the -sz filter left no file.
    if (!BuildFileList(pattern, files)) {
        std::fputs("error: no files found\n", stderr);
        return kExitParameters;
    }
    // -mx sends through the job slots; otherwise everything goes to the one server.
    return HasOption("-mx") ? RunSendJobs(files) : RunBatch(files);
}

namespace {
// The program's one application object.
CSMTPClientApp g_app;
}
