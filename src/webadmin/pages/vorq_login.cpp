// vorq_login: checks a web user's name and password and hands out the session cookie; with
// "logout" it ends the session and sends the browser back to the login form.
#include <cstdlib>
#include <ctime>
#include <string>

#include "kvl/CLogger.h"
#include "webadmin/WebPage.h"
#include "webadmin/WebUserTable.h"

namespace {

void WriteMovedBody(const std::string& url) {
    WriteLine("<html>");
    WriteLine("<head>");
    WriteLine("<title>Permanently Moved</title>");
    WriteLine("<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">");
    WriteLine("</head>");
    WriteLine("<body>");
    WriteLine("<div><a href=\"" + url + "\">Permanently Moved</a></div>");
    WriteLine("</body>");
    WriteLine("</html>");
}

// The session ends on the server too (a copied cookie stops working) when the request
// comes from a page of it; the browser drops its cookie in any case.
void Logout(const CCgiRequest& request) {
    CWebAccess access;
    if (access.IsLoggedIn() && access.MayChange(request)) {
        if (EndWebSessions(access.GetUser())) KVL::GetLogger().Notice("web user \"%s\" logged out", access.GetUser().c_str());
        else KVL::GetLogger().Error("could not end the sessions of web user \"%s\"", access.GetUser().c_str());
    }
    WriteLine("Location: ../");
    WriteLine(ClearCookieHeader());
    EndHeader();
    WriteMovedBody("../");
}

}  // namespace

int main() {
    InitWebLog();
    WriteContentType();
    CCgiRequest request;
    if (!request.Get("logout").empty()) {
        Logout(request);
        return 0;
    }
    // A body beyond the bound is never read: say so rather than call it a failed login.
    if (request.IsBodyTooLarge()) {
        KVL::GetLogger().Warning("refused a login with a request body over %ld bytes", kMaxContentLength);
        EndHeader();
        WriteHtmlHead(2, "Anmeldung");
        WriteErrorRow(2, Messages::kTooLarge);
        WriteHtmlFoot(2, "Zur&uuml;ck", "../");
        return 0;
    }
    const char* software = std::getenv("SERVER_SOFTWARE");
    std::string server = software ? software : "";
    // Credentials come from a posted form only: a query string lands in logs and histories.
    std::string user = request.GetPosted("username");
    std::string password = request.GetPosted("password");

    std::string stored, key, cookie;
    bool valid = request.IsPost() && CheckWebLogin(user, password, stored) && GetServerKey(key);
    if (server != "Microsoft-IIS/3.0" && server != "Microsoft-IIS/4.0" && server != "Microsoft-IIS/5.0")
        WriteLine("Location: vorq_domains_list");
    WriteLine("P3P: CP=\"NOI CURa ADMa DEVa TAIa OUR BUS IND UNI COM NAV INT\"");
    if (valid) {
        cookie = MakeSessionCookie(key, user, stored, GetSessionGeneration(user), std::time(nullptr) + kSessionSeconds);
        WriteLine(SessionCookieHeader(cookie));
    } else {
        // A failed login ends any earlier session of this browser.
        WriteLine(ClearCookieHeader());
        if (IsValidWebUserName(user)) KVL::GetLogger().Warning("failed web login of \"%s\"", user.c_str());
        else KVL::GetLogger().Warning("failed web login with an unusable user name");
    }
    EndHeader();
    WriteMovedBody("vorq_domains_list");
    return 0;
}
