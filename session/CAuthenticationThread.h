#pragma once

#include "core/CRefPtr.h"
#include "session/CAuthenticator.h"
#include "session/CClientInfo.h"

#include <Poco/Message.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CLogger;

// Runs the logins' credential checks away from the network thread, so that a check that takes a
// second (a password hash of proper cost, a plug-in that asks a directory) holds up no relay.
//
// The network thread hands a check over (submit) and goes on at once; a worker thread calls the
// authenticator; the answer waits in a list, and the notifier tells the network thread, which
// then calls deliverResults: every answer goes to the result sink there, on the network thread,
// in the order the checks ended. Nothing on the network thread ever waits for a worker.
//
// Workers: as many as given to the constructor (one by default). With one, the authenticator is
// never called twice at once, as a plug-in expects; with more, it must be thread-safe.
//
// What the authenticator logs during a check (through CAuthenticator::getLogger) is kept with
// the answer (CCheck::mLines) for the network thread to log in the block that answers the login;
// what it throws is kept too (CCheck::mFailure) and handed over unthrown.
//
// Shutdown (stop): checks not begun are dropped; the ones running are waited for up to the
// limit. Past it they are abandoned with a log line: their threads are left to the end of the
// process, and they keep the authenticator (which is then never destroyed) and the shared lists
// alive, so a late answer touches nothing freed and reaches no one.
//
// Threads: constructed, stopped and destroyed on the main thread; submit and deliverResults on
// the network thread; the notifier is called on a worker thread.
class CAuthenticationThread
{
public:
    // How long stop() waits for checks in flight when the destructor calls it.
    static constexpr std::chrono::milliseconds kShutdownLimit{10000};

    // One login's check: what the Login packet brought, and the authenticator's answer.
    struct CCheck
    {
        std::uint32_t mClientId = 0;
        // The session's mark of this check on the client's record: a record with another mark
        // (an id given again to a newcomer) is not the one that asked.
        std::uint64_t mSerial = 0;
        std::string mUser;
        std::string mPassword;
        std::string mLoginData;
        Vec3f mPosition;
        Vec3f mOrientation;

        bool mAccepted = false;
        std::string mUserName;
        std::string mAvatarUrl;
        std::vector<Poco::Message> mLines;  // what the authenticator logged during the check
        std::exception_ptr mFailure;        // what it threw; the answer is a refusal then
    };

    // Where answers go, on the network thread.
    class IResultSink
    {
    public:
        virtual void onCheckDone(CCheck& check) = 0;

    protected:
        ~IResultSink() = default;
    };

    // Starts the workers (threads at least 1). The authenticator is shared; log is the logger
    // whose framework logger the authenticator's lines are kept for and that deliverResults
    // closes each answer's block on. Throws std::system_error when a thread cannot start.
    CAuthenticationThread(CRefPtr<CAuthenticator> authenticator, unsigned threads, CLogger& log);
    // stop(kShutdownLimit) unless stop ran.
    ~CAuthenticationThread();
    CAuthenticationThread(const CAuthenticationThread&) = delete;
    CAuthenticationThread& operator=(const CAuthenticationThread&) = delete;

    // Set before the first submit; neither is changed while checks run. The notifier is called
    // on a worker thread after an answer was added to a list that was empty, and must only
    // arrange for deliverResults to run on the network thread (CNetworkReactor::post).
    void setResultSink(IResultSink* sink) { mSink = sink; }
    void setNotifier(std::function<void()> notifier);

    // Network thread: queues the check.
    void submit(CCheck check);
    // Network thread: hands every answer that waits to the sink, each in a log block of its own.
    // Rethrows the first exception of the sink once every answer has been handed over.
    void deliverResults();

    // Main thread, after the network thread has ended: drops the checks not begun, waits up to
    // the limit for the running ones, logs their kept lines, and abandons those still running
    // with a log line. Returns how many were abandoned. Later calls return 0.
    std::size_t stop(std::chrono::milliseconds limit);

private:
    struct CShared;

    std::shared_ptr<CShared> mShared;
    CLogger& mLog;
    IResultSink* mSink = nullptr;
    bool mStopped = false;
};
