// Mail helpers shared by the servers: the login name rule and the script hooks.
#include "common/MailHlpr.h"

void NormalizeUserName(KVL::CString& name) {
    for (unsigned i = 0, n = name.GetLength(); i < n; ++i)
        if (name[i] == '%' || name[i] == '@') name.SetAt(static_cast<int>(i), '.');
}
