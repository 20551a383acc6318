// The SMTP server's temporary spool file: a file of the configuration folder that
// vanishes when it is closed (or when the process dies).
#pragma once
#include "kvl/CTextFile.h"

class CTempFile : public KVL::CTextFile {
public:
    ~CTempFile() override;
    // Creates a file without a name in $MAILCONFIGDIR (where the file system cannot,
    // "YYYYMMDDhhmmssPPPPCCCC.tmp", its name removed at once) for reading and writing;
    // false when MAILCONFIGDIR is not set or the file cannot be made.
    bool Create();
};
