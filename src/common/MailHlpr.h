// Mail helpers shared by the servers: the login name rule and the script hooks.
#pragma once

#include "kvl/CSimpleString.h"

// Turns a login name into an account folder name: every '%' and '@' becomes '.'.
void NormalizeUserName(KVL::CString& name);
