// The reply shape UIDL and XAUTHLIST share: one value per mail, for one mail or all.
#pragma once
#include <functional>

#include "gusterly/POP3Mail.h"
#include "gusterly/POP3Session.h"

// number 0: "+OK", one "n value" line per mail not marked deleted, "."; else one line.
void ReplyMailList(CPOP3Session& session, int number, const std::function<KVL::CString(CPOP3Mail&)>& value);
