// The mailing-list command processor: carries out one subscribe, unsubscribe or who
// command sent by mail and answers the sender with a short mail through the queue.
#pragma once
#include <memory>

#include "common/AnswerRecord.h"
#include "common/MailList.h"
#include "common/CommonConsoleApp.h"

class CListCommandApp : public CCommonConsoleApp {
public:
    int Run() override;

private:
    // The run; an exception leaves it with the batch still open.
    int Handle();
    // Writes an answer from the command's recipient with the null sender; skipped (false)
    // when there is nobody to send it to or the asker had its answers for now (the owner's
    // notice is not counted).
    bool Answer(const char* to, const char* subject, const KVL::CString& text, bool ownerNotice = false);
    // Whether the record lets an answer go to the asker (counted when it does); a refusal is
    // reported.
    bool MayAnswer(const char* to, const char* subject, bool failure);
    // A mail that is neither carried out nor answered: the reason on standard output and
    // in the log; 0.
    int Ignore(const KVL::CString& why, const char* mailPath);
    // The failed subscribe: the reason on standard error and to the asker; 1.
    int RefuseAdding(const char* listName, const KVL::CString& address, const char* why);
    // A subscribe or unsubscribe whose address text (m_strGiven) names several or none:
    // the reason on standard error and to the asker; 1.
    int RefuseNoAddress(const KVL::CString& verb, const char* listName);
    int Subscribe(CMailList& list, const char* listName, const KVL::CString& address);
    int Unsubscribe(CMailList& list, const char* listName, const KVL::CString& address);
    // Saves both list files; false (reported) when the member file could not be written.
    bool SaveList(CMailList& list);
    // The rights check and the command, with its answers; the exit code (a refused
    // command sets m_bKeepMail).
    int Carry(CMailList& list, const char* name, const CListCommand& command, const KVL::CString& address);
    // Puts the answers of the run into the queue, all of them or none.
    void QueueAnswers();

    KVL::CString m_strFrom;
    KVL::CString m_strAsker;
    KVL::CString m_strAskerFrom;  // the command mail's From address
    KVL::CString m_strGiven;      // a command's address text that names no single address
    KVL::CString m_strIdDomain;  // the right side of the answers' Message-IDs
    unsigned m_nAnswers = 0;
    std::unique_ptr<CListQueueWriter> m_pWriter;
    std::unique_ptr<CAnswerRecord> m_pRecord;
    bool m_bAnswerLost = false;  // an answer of the run could not be written
    bool m_bKeepMail = false;    // the command was refused: its mail stays
};
