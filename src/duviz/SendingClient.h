// Handing an answer to the SMTP server through the sending client (hobrisk) with an empty
// sender: where it goes, the sending client's own folder, and what its end tells.
#pragma once
#include <string>

enum class HandOver {
    done,     // the server took it
    later,    // not taken for a reason that passes (4xx, no connection, a full disk, memory)
    refused,  // the server refused it for good, or the sending client was run wrongly
};

// Runs the sending client on text, the whole answer mail, for the server that dranmoor.cfg
// names (Port and the first Interface entry, a "*" there being 127.0.0.1). It runs in a
// folder of its own that is removed afterwards whatever the outcome: the caller keeps the
// mail it answers, so no copy of the answer is left anywhere to be sent a second time.
// recipients: for the messages only. A failure is told on standard error and in the log; a
// refusal for want of relaying as the configuration fault it is.
HandOver HandToSendingClient(const std::string& text, const char* recipients);
