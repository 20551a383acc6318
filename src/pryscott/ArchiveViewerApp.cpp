// pryscott: lists mail files with their sender, recipients, subject and date.
#include <cstdio>
#include <cstring>

#include "common/CommonConsoleApp.h"
#include "common/Encoding.h"
#include "common/FileList.h"
#include "common/Message.h"
#include "kvl/CSocket.h"

namespace {

const char kBanner[] = "Tolvane List-Archiv-Viewer 5.00.6003.1\n------------------------------------\n\n";
const char kUsage[] =
    "Usage: PRYSCOTT <mailfiles> [-s <spec>]\n\n"
    "  <mailfiles>:\n      file-pattern for files to be listed\n"
    "  -s <spec>:\n      suppress specified headers in listing, the following header specifiers can be combined\n"
    "  dfst      d - the \"date\"-header-information will not be listed\n"
    "      f - the \"from\"-header-information will not be listed\n"
    "      s - the \"subject\"-header-information will not be listed\n"
    "      t - the \"to\"-header-information will not be listed\n";

// "-s" alone (or before an option) shows every field and no banner; with letters, the
// fields they name.
const KVL::CCommandLineSpec kCommandLine{
    .program = "pryscott",
    .places = {{"<mailfiles>"}},
    .options = {{"-s", KVL::EOptionValue::optional}},
    .rules = {},
    .help = true,
};
// The letters "-s" accepts, and also the spec used when "-s" is not given, so that a plain run
// shows all four fields.
const char kFields[] = "dfst";

class CArchiveViewerApp : public CCommonConsoleApp {
public:
    int Run() override;

private:
    // Prints one block per mail: the path, a rule, the chosen fields and a blank line.
    static void List(const char* path, const char* spec);
};

void CArchiveViewerApp::List(const char* path, const char* spec) {
    CMail mail;
    // A mail without Date is listed without one, not with the time it is read.
    mail.m_strDate.Empty();
    // A file that cannot be loaded is skipped without any output, and the listing goes on with the
    // next file.
    if (!mail.Load(path, true)) return;
    std::printf("File:    %s\n", path);
    std::printf("----------------------------------------------------------------------\n");
    // Each field is printed only when its letter is in the spec, always in the order From, To,
    // Subject, Date. The letters' order does not matter, so "sd" prints Subject and then Date.
    if (std::strchr(spec, 'f')) {
        // The display name is decoded and quoted. Without one, only the address is shown in angle
        // brackets.
        if (!mail.m_strFromName.IsEmpty())
            std::printf("From:    \"%s\" <%s>\n", DecodeHeaderText(mail.m_strFromName).GetBuffer(),
                        mail.m_strFromAddress.GetBuffer());
        else
            std::printf("From:    <%s>\n", mail.m_strFromAddress.GetBuffer());
    }
    // The To header is printed as read, not decoded like the Subject and the From name.
    if (std::strchr(spec, 't')) std::printf("To:      %s\n", mail.m_strTo.GetBuffer());
    if (std::strchr(spec, 's')) std::printf("Subject: %s\n", DecodeHeaderText(mail.m_strSubject).GetBuffer());
    if (std::strchr(spec, 'd')) std::printf("Date:    %s\n", mail.m_strDate.GetBuffer());
    std::printf("\n");
}

int CArchiveViewerApp::Run() {
    if (ShowBannerOrUsage(kBanner, kUsage)) return 0;
    // Sockets are started before the arguments are checked, so a failure here ends the run with 1
    // even for a bad command line.
    if (!KVL::CSocket::Startup()) {
        std::printf("warning: could not initialize sockets, DNS resolver may not be available\n");
        return 1;
    }
    if (m_argc < 2) {
        std::printf("error: not enough parameters, use -? for help\n");
        return 1;
    }
    if (!ReadCommandLine(kCommandLine)) return 1;
    const char* spec = GetOption("-s");
    if (spec == nullptr) spec = kFields;
    // The spec must be non-empty and made only of letters from kFields. "dx" is refused because
    // strspn stops at 1 and spec[1] is 'x', while a repeated letter such as "ss" passes.
    if (*spec == 0 || spec[std::strspn(spec, kFields)] != 0) {
        std::fprintf(stderr, "error: -s takes the fields to show, letters of \"%s\", not \"%s\", use -? for help\n",
                     kFields, spec);
        return 1;
    }
    SetLogDestination("Pryscott", false);
    KVL::CList<KVL::CString> files;
    // The pattern is taken straight from the first argument.
    if (!GetFileList(m_argv[1], files)) {
        std::fprintf(stderr, "error: no files found matching \"%s\"\n", m_argv[1]);
        return 1;
    }
    // Every matching file is listed in the list's order with the same spec.
    for (KVL::CList<KVL::CString>::CIterator it(files); it.HasNext(); it.Advance()) List(it.Current(), spec);
    return 0;
}

CArchiveViewerApp g_app;

}  // namespace
