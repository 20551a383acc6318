// Base of the suite's console tools: the version text, the banner and usage switches, the
// log destination and the program configuration from MAILCONFIGDIR, alike in every tool.
#pragma once
#include "kvl/CConsoleApplication.h"
#include "kvl/CSimpleString.h"

class CCommonConsoleApp : public KVL::CConsoleApplication {
public:
    // The tools' version, "5.00.6003.1".
    static KVL::CString VersionText();

protected:
    // Prints the banner unless "-s" is given; with "-?" or "/?" prints the usage text and
    // returns true: the program then ends with 0.
    bool ShowBannerOrUsage(const char* banner, const char* usage) const;
    // Log lines go to the console (console true) or as syslog datagrams to 127.0.0.1:514,
    // facility "mail", under ident.
    static void SetLogDestination(const char* ident, bool console);
    // Log lines as syslog datagrams to the destination the program configuration loaded
    // names with the services' keys (LogHost, LogPort, LogFacility), under ident.
    static void ConfigureLogDestination(const char* ident);
    // Loads "$MAILCONFIGDIR/<name>" into the program configuration. False when the variable
    // is missing (*missingFolder true) or the file cannot be read.
    static bool LoadProgramConfig(const char* name, bool* missingFolder);
    // Removes the mail file a run has handled, unless "-k" keeps it; a file that cannot be
    // removed is named with the error's meaning and the run goes on.
    void RemoveHandledMail(const char* mailPath) const;
};
