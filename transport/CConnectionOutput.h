#pragma once

#include "session/INetworkConnection.h"
#include "transport/CNetworkReactor.h"
#include "transport/COutputQueue.h"
#include "transport/COutputTrimmer.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class IByteStream;

// Everything a connection has to send, and when it goes: the bytes in order, the packet sources
// that are asked for more as the socket drains, the bound on what a slow reader may leave
// waiting, the sending at the end of a reactor pass or on a writable notice, and the freeing of
// storage a quiet connection no longer needs. The connection keeps the socket's life, the framing
// and the dispatch; the bytes reach the peer only through its IByteStream.
//
// Order: bytes leave in the order they were appended. A packet source's packets go out before
// anything appended after it was handed over; what is appended meanwhile waits behind the
// source, and sources follow each other in the order they were handed over. Waiting bytes are
// held in segments, each with the source that follows it, and a segment becomes the front when
// the one before it has been sent and its source is done: held bytes are not copied again.
//
// Sending costs few system calls: appended bytes go at the end of the pass (the reactor's
// pass-end call), all of the pass's bytes for the connection in one write; the front is written
// before the pass ends once it holds kFlushEarly bytes, so a busy pass holds little memory. What
// the stream does not take waits for the writable notices. With a flush delay set on the reactor
// (CNetworkReactor::flushDelay), a connection whose front holds less than kDelayBelow at a pass
// end, and that wrote less than the delay ago, keeps its bytes until the delay is over and then
// writes them with those of the passes since: many recipients of one small packet per pass cost
// one send per delay instead of one per pass. A peer that was heard from since the last write
// may be waiting for an answer (heardFromPeer): its next pass end writes without the delay, so
// a client that asks and waits never waits for it.
//
// The bound: beyond what the kernel takes, at most kMaxUnsent counted bytes wait for a reader
// that falls behind; an append that would pass it even after the stream took what it takes now
// is refused, and the caller decides what that means. Packets a source gives never count: they
// are asked for only while less than kSourceLowMark waits in the front, about kSourceBudget at a
// time, and the sources of all connections of a network thread give at most kSourcesPerPass in
// one pass, so that a storm of newcomers being told a large scene cannot hold up the logins and
// relays that the same passes handle.
//
// Storage: the front keeps its storage while the connection sends in every pass and frees it at
// the end of the first later pass in which it sent nothing (through the thread's
// COutputTrimmer); see COutputQueue.
//
// Failures: append, flush and onWritable throw the socket library's exception for an error of
// the stream. A failure found at a pass end is handed to the owner (IOwner::outputFailed), which
// may destroy the connection and with it this object. Once stopped (stop, closeNow) nothing is
// sent, produced or scheduled any more.
//
// Owned by its connection; network thread only; not copyable.
class CConnectionOutput : private CNetworkReactor::IPassEndHandler, private COutputTrimmer::IClient
{
public:
    class IOwner
    {
    public:
        // The stream failed while the output was sent at a pass end. May destroy this object.
        virtual void outputFailed(const Poco::Exception& e) = 0;
        // The output was sent at a pass end, and this many bytes still wait.
        virtual void publishWaiting(std::size_t waiting) = 0;

    protected:
        ~IOwner() = default;
    };

    // The most counted bytes that may wait for a slow reader.
    static constexpr std::size_t kMaxUnsent = std::size_t(1) << 20;
    // Bytes in the front beyond which it is written before the pass ends.
    static constexpr std::size_t kFlushEarly = std::size_t(64) << 10;
    // A packet source is asked for more while less than this waits in the front, ...
    static constexpr std::size_t kSourceLowMark = std::size_t(16) << 10;
    // ... for about this many bytes of packets at a time.
    static constexpr std::size_t kSourceBudget = std::size_t(16) << 10;
    // What the sources of all connections of a network thread may give in one pass.
    static constexpr std::size_t kSourcesPerPass = std::size_t(1) << 20;
    // A front that holds less at a pass end may wait for the flush delay.
    static constexpr std::size_t kDelayBelow = std::size_t(4) << 10;

    // socket is what the reactor watches for writability (already watched); stream carries the
    // bytes; connection is what sources send their packets through. None is owned; all outlive
    // this object.
    CConnectionOutput(CNetworkReactor& reactor, const Poco::Net::Socket& socket, IByteStream& stream,
                      INetworkConnection& connection, IOwner& owner);
    virtual ~CConnectionOutput();
    CConnectionOutput(const CConnectionOutput&) = delete;
    CConnectionOutput& operator=(const CConnectionOutput&) = delete;

    // Appends bytes: behind the last source when one is under way, otherwise to the front. They
    // go at the end of the pass (or now, past kFlushEarly). Returns false, appending nothing,
    // when counted bytes would pass kMaxUnsent even after the stream took what it takes now.
    // Throws the socket library's exception, and std::bad_alloc.
    bool append(const std::uint8_t* data, std::size_t n);
    // The same for bytes written in place: write(room) puts at most `most` bytes at room and
    // returns how many. Saves the copy of a frame built for many recipients.
    template <class Write>
    bool appendWritten(std::size_t most, Write&& write);

    // Hands over a source whose packets go before anything appended later (see above). Asks it
    // for its first packets at once when nothing is ahead of it, and at the pass end when the
    // pass's allowance left it waiting. On a stopped output the source is destroyed unused.
    void sendFrom(std::unique_ptr<IPacketSource> source);

    // A notice of the connection's reactor begins (before the handler's own work): lets the
    // thread's trimmer check its connections at the end of this pass.
    void onNotice() { mTrimmer.onNotice(mReactor); }
    // The peer sent something, which may want an answer: the next write does not wait for the
    // flush delay.
    void heardFromPeer() { mAnswerAwaited = true; }
    // The writable notice: writes what waits, asks the sources for more, and leaves it to the
    // pass end whether to go on watching. Throws the socket library's exception.
    void onWritable();

    // Nothing more is sent, produced or scheduled; what waits is dropped with this object.
    void stop();
    bool stopped() const { return mStopped; }
    // The connection closes: a source under way ends where it is, and what waits, the bytes
    // held behind sources included, is written as far as the stream takes it now, without
    // waiting. Stops the output. Never throws.
    void closeNow() noexcept;

    // The source handed over last, while nothing was appended or handed over behind it since;
    // null otherwise. Packets added to it still go where it stands.
    // Kept as it changes: a relay to many connections asks each of them.
    IPacketSource* lastSource() const { return mLast; }
    // A source's produce is running: what is appended now is the source's own.
    bool producing() const { return mProducing; }

    // A hint for a relay to many connections (see CTransportLayer's fan-out), which writes at
    // each output's tail: asks for the tail's line. Reads the front's first members. Changes
    // nothing.
    void prefetchTail() const { mFront.prefetchTail(); }

    // Bytes waiting to be sent: the front and the held segments.
    std::size_t waiting() const { return mFront.pending() + mHeldBytes; }
    // Whether a source is under way or the front holds kFlushEarly bytes or more, which it holds
    // only when the stream did not take them: what one pass appends is sent before it gets there.
    bool behind() const { return sourceUnderWay() || mFront.pending() >= kFlushEarly; }
    // Whether what is appended now waits behind a source.
    bool sourceUnderWay() const { return mSource || !mHeld.empty(); }
    // The front's storage now (for memory accounting and tests).
    std::size_t capacity() const { return mFront.capacity(); }

private:
    // Bytes that wait behind the source before them, and the source that follows them.
    struct CSegment
    {
        COutputQueue mBytes{kMaxUnsent};
        std::unique_ptr<IPacketSource> mSource;
    };

    // appendWritten past the bound for the most the writer may write: checks the bytes themselves
    // before refusing them. Out of line: a relay's appends rarely come here.
    template <class Write>
    [[gnu::noinline]] bool appendMeasured(std::size_t most, Write& write);
    // Where n counted bytes go, or null when they would pass the bound.
    COutputQueue* placeFor(std::size_t n);
    // Bytes were committed to `target`: schedules their sending.
    void appended(COutputQueue& target, std::size_t n);
    // Writes the front as far as the stream takes it, moving on to the held segments as the
    // front empties with its source done. Throws the socket library's exception.
    void flush();
    // Makes the first held segment the front while the front is empty and has no source.
    void advance();
    // Asks the front's source for more while the front is low and the pass allows.
    void produce();
    // What the sources of this thread may still give in the current pass.
    std::size_t& allowance() const;
    void sendAtPassEnd();
    void watchWritable(bool on);
    void onPassEnd() override;
    // The sending of a pass end: writes, asks the sources, keeps or frees the front's storage and
    // decides whether to watch for writability.
    void sendAfterPass();

    // The thread's connections whose pass-end sending waits for the flush delay.
    class CDelayedFlushes;
    bool trimOutput() override;

    // First, and together: what a relay's append reads (see CTransportLayer::prefetchState),
    // the front's own first (COutputQueue keeps those first too).
    std::unique_ptr<IPacketSource> mSource;  // gives its packets to the front, behind its bytes
    std::vector<std::unique_ptr<CSegment>> mHeld;  // in order; the first follows mSource
    bool mProducing = false;  // a source's produce is running: what is appended goes to the front, uncounted
    bool mStopped = false;
    bool mWatchingWritable = false;
    bool mPassEndQueued = false;
    COutputQueue mFront{kMaxUnsent};

    CNetworkReactor& mReactor;
    const Poco::Net::Socket& mSocket;
    IByteStream& mStream;
    INetworkConnection& mConnection;
    IOwner& mOwner;
    COutputTrimmer& mTrimmer;  // the network thread's
    std::size_t mHeldBytes = 0;  // in all of mHeld, all counted
    IPacketSource* mLast = nullptr;  // see lastSource
    bool mTrimWatched = false;  // the trimmer asks trimOutput at the end of a later pass
    bool mDelayed = false;  // waits with the thread's CDelayedFlushes
    bool mAnswerAwaited = false;  // heard from the peer since the last pass-end sending
    std::size_t mDelayedSlot = 0;  // while mDelayed: where it waits there
    std::uint64_t mDelayedRound = 0;  // while mDelayed: the round it waits for
    std::chrono::steady_clock::time_point mLastSent;  // of the last pass-end sending, with a flush delay
};

template <class Write>
bool CConnectionOutput::appendWritten(std::size_t most, Write&& write)
{
    // A relay's usual recipient: nothing waits behind a source, the bytes fit, and the pass end
    // is booked already. Such an append costs no call here; placeFor and appended would do
    // nothing else.
    const bool toFront = !mSource && mHeld.empty() && (mProducing || mFront.fits(most));
    COutputQueue* target = toFront ? &mFront : placeFor(most);
    if (!target)
        return appendMeasured(most, write);
    const std::size_t n = write(target->reserve(most));
    target->commit(n, !mProducing);
    if (target != &mFront || mFront.pending() >= kFlushEarly || !(mPassEndQueued || mWatchingWritable))
        appended(*target, n);
    return true;
}

template <class Write>
bool CConnectionOutput::appendMeasured(std::size_t most, Write& write)
{
    std::vector<std::uint8_t> bytes(most);
    bytes.resize(write(bytes.data()));
    return append(bytes.data(), bytes.size());
}
