// A small server on the framework for the end-to-end tests: greets, answers each line with
// "250" and the line, takes mail data after DATA and reports its size, turns the
// connection into TLS at STARTTLS, ends at QUIT.
#include <unistd.h>

#include <cstdio>

#include "../kvl/WaitUntil.h"
#include "common/ServerService.h"
#include "kvl/CConfigFile.h"
#include "kvl/CFile.h"
#include "kvl/CProcess.h"

namespace {

class CTestSession : public CConnectionThread {
public:
    using CConnectionThread::CConnectionThread;

    // While the file "hold-session-ends" is in the configuration folder (120 s at most), a
    // session's thread is held in its clean-up after its connection is done, as a starved
    // processor would hold it.
    ~CTestSession() override {
        KVL::CString hold = KVL::CFile::CombinePath("hold-session-ends", CCommonService::GetConfigFolder());
        WaitUntil([&] { return !KVL::CFile::Exists(hold); }, std::chrono::seconds(120), std::chrono::milliseconds(10));
    }

    void Shutdown() override {
        try {
            SendReply("421 framework test server shut down\r\n");
        } catch (const KVL::CException&) {
        }
        CConnectionThread::Shutdown();
    }

protected:
    void RunSession() override {
        SendReply("220 framework test server ready\r\n");
        KVL::CString line;
        while (m_bContinue && m_pSocket->ReceiveCommand(line)) {
            if (line.CompareNoCase("QUIT") == 0) {
                SendReply("221 bye\r\n");
                m_bContinue = false;
            } else if (line.CompareNoCase("DATA") == 0) {
                ReceiveData();
            } else if (line.CompareNoCase("STARTTLS") == 0) {
                SendReply("220 go ahead\r\n");
                m_pSocket->StartTLS(KVL::GetConfig().GetString("Certificate", ""));
                SendReply("220 secure now\r\n");
            } else {
                KVL::CString reply;
                reply.Format("250 %s\r\n", line.GetBuffer());
                SendReply(reply);
            }
        }
    }

private:
    void ReceiveData() {
        KVL::CString path;
        path.Format("%s/data-%u.tmp", CCommonService::GetConfigFolder().GetBuffer(), m_pSocket->m_nId);
        KVL::CFile file;
        file.Open(path, KVL::CFile::typeBinary | KVL::CFile::modeCreate | KVL::CFile::modeReadWrite |
                            KVL::CFile::modeDeleteOnClose);
        SendReply("354 go ahead\r\n");
        std::int64_t size = 0;
        switch (m_pSocket->ReceiveMail(file, 0, &size)) {
            case CServerSocket::EMailResult::Ok: {
                KVL::CString reply;
                reply.Format("250 mail of %lld bytes\r\n", static_cast<long long>(size));
                SendReply(reply);
                break;
            }
            case CServerSocket::EMailResult::BareLineEnd:
                SendReply("554 bare line end in mail data\r\n");
                m_bContinue = false;
                break;
            default:
                m_bContinue = false;
                break;
        }
    }
};

class CFrameworkTestService : public CServerService {
public:
    CFrameworkTestService() : CServerService("Tolvane framework test server", "FrameworkTest", 10025, 10465) {}

protected:
    CConnectionThreadFactory* CreateSessionFactory() override { return new CSessionFactory<CTestSession>(this); }
    const CRejectionTexts& GetRejectionTexts() const override {
        static const CRejectionTexts texts = {"451 too much load\r\n", "453 too many connections from you\r\n",
                                              "550 not available for you\r\n", 1, 1, 1};
        return texts;
    }
    const char* GetConfigFileName() const override { return "framework_test_server.cfg"; }
};

CFrameworkTestService g_service;

}  // namespace
