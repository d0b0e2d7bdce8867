#include "transport/CConnectionOutput.h"

#include "transport/IByteStream.h"

#include <algorithm>

// The connections of this thread whose pass-end sending waits for the flush delay. They are sent
// together, at the time the first of them was due (the delay is one for all), with one call
// queued with the reactor.
class CConnectionOutput::CDelayedFlushes
{
public:
    static CDelayedFlushes& forThisThread()
    {
        static thread_local CDelayedFlushes flushes;
        return flushes;
    }

    void add(CConnectionOutput& output, std::chrono::steady_clock::time_point due)
    {
        output.mDelayedSlot = mWaiting.size();
        output.mDelayedRound = mRound;
        mWaiting.push_back(&output);
        ++mLive;
        if (mReactor)
            return;
        mReactor = &output.mReactor;
        mReactor->callAt(due, CNetworkReactor::CCallback::to<&CDelayedFlushes::onDue>(*this));
    }

    // Before the output is destroyed, or sends without waiting any longer. Constant time: a
    // storm of departures forgets thousands of waiting outputs.
    void forget(CConnectionOutput& output)
    {
        if (output.mDelayedRound != mRound)
        {
            // Added before the round being sent now, and not reached yet.
            (*mRunning)[output.mDelayedSlot] = nullptr;
            return;
        }
        mWaiting[output.mDelayedSlot] = nullptr;
        if (--mLive == 0 && mReactor)
        {
            mReactor->cancelAfterTimeout(CNetworkReactor::CCallback::to<&CDelayedFlushes::onDue>(*this));
            mReactor = nullptr;
            mWaiting.clear();
        }
    }

private:
    void onDue()
    {
        mReactor = nullptr;
        std::vector<CConnectionOutput*> due;
        due.swap(mWaiting);
        mLive = 0;
        ++mRound;  // what is added from here on waits for the next call
        mRunning = &due;
        const auto now = std::chrono::steady_clock::now();
        // By index: a sending that fails removes its connection, and may remove others, which
        // forget themselves here.
        for (std::size_t i = 0; i < due.size(); ++i)
        {
            CConnectionOutput* output = due[i];
            if (!output)
                continue;
            output->mDelayed = false;
            output->mLastSent = now;
            output->sendAfterPass();
        }
        mRunning = nullptr;
    }

    std::vector<CConnectionOutput*> mWaiting;  // null: forgotten
    std::size_t mLive = 0;  // not null in mWaiting
    std::vector<CConnectionOutput*>* mRunning = nullptr;  // those being sent now
    std::uint64_t mRound = 0;  // counts the calls that sent mWaiting
    CNetworkReactor* mReactor = nullptr;  // holds the call, while any wait
};

CConnectionOutput::CConnectionOutput(CNetworkReactor& reactor, const Poco::Net::Socket& socket, IByteStream& stream,
                                     INetworkConnection& connection, IOwner& owner)
    : mReactor(reactor),
      mSocket(socket),
      mStream(stream),
      mConnection(connection),
      mOwner(owner),
      mTrimmer(COutputTrimmer::forThisThread())
{
}

CConnectionOutput::~CConnectionOutput()
{
    if (mPassEndQueued)
        mReactor.cancelPassEnd(*this);  // output not sent yet goes with the connection
    if (mTrimWatched)
        mTrimmer.forget(*this, mReactor);
    if (mDelayed)
        CDelayedFlushes::forThisThread().forget(*this);
}

// ---------------------------------------------------------------------------------------------
// Appending

COutputQueue* CConnectionOutput::placeFor(std::size_t n)
{
    // A source's own packets are asked for as the stream drains: they never count, and they go
    // to the front, behind what the source follows.
    if (mProducing)
        return &mFront;
    if (!mFront.fits(n, mHeldBytes))
    {
        flush();  // what the stream takes now does not count against the bound
        if (!mFront.fits(n, mHeldBytes))
            return nullptr;
    }
    if (!mSource && mHeld.empty())
        return &mFront;
    // Behind the last source, whose packets are not written yet.
    if (mHeld.empty() || mHeld.back()->mSource)
        mHeld.push_back(std::make_unique<CSegment>());
    mLast = nullptr;
    return &mHeld.back()->mBytes;
}

void CConnectionOutput::appended(COutputQueue& target, std::size_t n)
{
    if (&target != &mFront)
    {
        mHeldBytes += n;  // sent once the sources before them are done
        return;
    }
    if (mFront.pending() >= kFlushEarly)
        flush();
    sendAtPassEnd();
}

bool CConnectionOutput::append(const std::uint8_t* data, std::size_t n)
{
    COutputQueue* target = placeFor(n);
    if (!target)
        return false;
    if (n != 0)
        target->append(data, n, !mProducing);
    appended(*target, n);
    return true;
}

void CConnectionOutput::sendFrom(std::unique_ptr<IPacketSource> source)
{
    if (mStopped || !source)
        return;  // destroyed unused
    mLast = source.get();
    if (!mSource && mHeld.empty())
        mSource = std::move(source);
    else
    {
        if (mHeld.empty() || mHeld.back()->mSource)
            mHeld.push_back(std::make_unique<CSegment>());
        mHeld.back()->mSource = std::move(source);
    }
    produce();
    // A source the pass's allowance left waiting is asked again at the pass end.
    if (mSource)
        sendAtPassEnd();
}

// ---------------------------------------------------------------------------------------------
// Sending

void CConnectionOutput::flush()
{
    for (;;)
    {
        if (!mFront.empty())
            mFront.flush(mStream);
        if (!mFront.empty() || mSource || mHeld.empty())
            return;
        advance();
    }
}

void CConnectionOutput::advance()
{
    if (mSource || mHeld.empty() || !mFront.empty())
        return;
    CSegment& next = *mHeld.front();
    mHeldBytes -= next.mBytes.pending();
    // The front is empty: the segment's storage becomes the front's, nothing is copied.
    mFront.takeOver(next.mBytes);
    mSource = std::move(next.mSource);
    mHeld.erase(mHeld.begin());
    if (!mFront.empty())
        sendAtPassEnd();
}

std::size_t& CConnectionOutput::allowance() const
{
    // One allowance per network thread, renewed by the first source of each pass.
    static thread_local struct
    {
        const CNetworkReactor* mReactor = nullptr;
        std::uint64_t mPass = 0;
        std::size_t mLeft = 0;
    } allowance;
    if (allowance.mReactor != &mReactor || allowance.mPass != mReactor.passesEnded())
    {
        allowance.mReactor = &mReactor;
        allowance.mPass = mReactor.passesEnded();
        allowance.mLeft = kSourcesPerPass;
    }
    return allowance.mLeft;
}

void CConnectionOutput::produce()
{
    if (!mSource)
        return;  // most connections at most pass ends: nothing to look up
    std::size_t& left = allowance();
    while (!mStopped && !mProducing && mSource && mFront.pending() < kSourceLowMark && left > 0)
    {
        const std::size_t before = mFront.pending();
        mProducing = true;
        const bool more = mSource->produce(mConnection, kSourceBudget);
        mProducing = false;
        const std::size_t gave = mFront.pending() > before ? mFront.pending() - before : 0;
        left -= std::min(left, gave);
        if (more)
        {
            if (gave == 0)
                return;  // nothing this time; the next pass end or writable notice asks again
            continue;
        }
        // The source is done: what waits behind it follows once the front has gone.
        if (mLast == mSource.get())
            mLast = nullptr;
        mSource.reset();
        advance();
    }
}

void CConnectionOutput::sendAtPassEnd()
{
    // A writable notice sends output that waits for a slow reader; otherwise the pass end does.
    if (mPassEndQueued || mWatchingWritable)
        return;
    mReactor.callAtPassEnd(*this);
    mPassEndQueued = true;
}

void CConnectionOutput::onWritable()
{
    if (mStopped)
    {
        watchWritable(false);  // the connection is about to end
        return;
    }
    flush();
    produce();
    // The pass end decides whether to go on watching.
    if (!mPassEndQueued)
    {
        mReactor.callAtPassEnd(*this);
        mPassEndQueued = true;
    }
}

void CConnectionOutput::onPassEnd()
{
    mPassEndQueued = false;
    if (mStopped)
        return;
    const std::chrono::microseconds delay = mReactor.flushDelay();
    if (delay.count() != 0)
    {
        const bool small = !mSource && mHeld.empty() && !mWatchingWritable && mFront.pending() < kDelayBelow;
        if (small && mDelayed && !mAnswerAwaited)
            return;  // sent with the others when the delay is over
        if (mDelayed)
        {
            // It has grown past what waits, or it answers the peer: it goes now.
            CDelayedFlushes::forThisThread().forget(*this);
            mDelayed = false;
        }
        if (small)
        {
            const auto now = std::chrono::steady_clock::now();
            if (!mAnswerAwaited && now - mLastSent < delay)
            {
                mDelayed = true;
                CDelayedFlushes::forThisThread().add(*this, mLastSent + delay);
                return;
            }
            mLastSent = now;
        }
        mAnswerAwaited = false;
    }
    sendAfterPass();
}

void CConnectionOutput::sendAfterPass()
{
    if (mStopped)
        return;
    try
    {
        flush();
        produce();
        flush();  // what the sources gave, while the stream still takes it
    }
    catch (const Poco::Exception& e)
    {
        mOwner.outputFailed(e);  // may have destroyed this object
        return;
    }
    mOwner.publishWaiting(waiting());
    if (mPassEndQueued)
        return;  // the sources gave more than the stream took at once: that pass end decides
    // A connection that sent in this pass keeps its front's storage; the end of the first later
    // pass in which it sent nothing frees it (trimOutput).
    if (mFront.endPass() && !mTrimWatched)
    {
        mTrimmer.watch(*this, mReactor);
        mTrimWatched = true;
    }
    // A source that still has packets is asked again on the next writable notice, even when the
    // stream took everything: nothing else would ask it.
    watchWritable(!mFront.empty() || mSource || !mHeld.empty());
}

bool CConnectionOutput::trimOutput()
{
    mTrimWatched = mFront.endPass();
    return mTrimWatched;
}

void CConnectionOutput::watchWritable(bool on)
{
    if (on == mWatchingWritable)
        return;
    mReactor.watchWritable(mSocket, on);
    mWatchingWritable = on;
}

// ---------------------------------------------------------------------------------------------
// The end

void CConnectionOutput::stop()
{
    mStopped = true;
}

void CConnectionOutput::closeNow() noexcept
{
    mStopped = true;
    try
    {
        // A source under way ends here; what was appended behind it, the Quit packet above all,
        // follows the frames the client has or that wait whole in the front.
        // Each held segment is written from where it lies once everything before it has gone:
        // a client leaving with much held behind a burst costs no copy of it.
        mLast = nullptr;
        mSource.reset();
        COutputQueue* next = &mFront;
        for (std::size_t i = 0;; ++i)
        {
            if (!next->empty())
            {
                next->flush(mStream);  // a last chance, as far as the stream takes it now
                if (!next->empty())
                    break;
            }
            if (i == mHeld.size())
                break;
            next = &mHeld[i]->mBytes;
        }
    }
    catch (...)
    {
        // The connection ends anyway.
    }
    // The sources behind go now, while the connection they send through is still whole.
    mHeld.clear();
    mHeldBytes = 0;
}
