// The hand-off between the callers of WritePacket, ReadPacket and
// ExecuteRequest and the dispatch thread, and the dispatch thread's own
// state. Internal to the transport engine.
//
// Postings. There is one request posting (csRequest) and one read posting
// (csRead). Each is described by one word of g_hci, dwRequestPosting and
// dwReadPosting: the posting's sequence number in the upper 28 bits and its
// phase in the lower 4. Only the caller that owns the lock starts a posting:
// it stores the posting's fields, then the word with the next sequence
// number and POSTED. After that the word moves only by compare-exchange of
// the whole word, so a move meant for one posting never lands on a later
// one:
//
//   request (write, cancel):  POSTED -> BUSY -> TAKEN -> DONE
//   read:                     POSTED -> TAKEN -> BUSY -> DONE
//   read cancelled:           POSTED -> BUSY -> DONE
//   caller gives up:          POSTED or TAKEN -> WITHDRAWN
//
// BUSY belongs to the dispatch thread and is the only phase in which it
// touches the caller's memory: it copies a writer's packet into its own
// buffer (then sends from the copy, in TAKEN), or copies a received packet,
// which it has read from the port into its own buffer while TAKEN, into the
// reader's buffer. BUSY lasts one memory copy; a caller that gives up while
// it sees BUSY waits for it to end. So once a caller has returned, the
// thread neither reads its packet nor writes into its buffer, however long
// the port stalls.
//
// Wake-ups. A caller waits on its auto-reset event and, on every wake, looks
// at its own word: DONE with its sequence number is its completion; a
// changed dwReleaseCount (ReleaseWaiters, called by a close) releases it;
// anything else is a stale signal (a completion that came as its earlier
// owner gave up, or a close's event set without a release) and the caller
// waits out the rest of its time.
//
// Field ownership:
//   pWriteData, cbWriteData, dwRequestType: stored by the caller before
//     POSTED; read by the thread only while BUSY (dwRequestType also to
//     choose the step), which clears them before it leaves BUSY; a caller
//     that withdrew clears them itself, still under csRequest.
//   fRequestPending: set by the caller after POSTED, before SetCommMask;
//     the thread swaps it to 0 before it looks at the word, and sets it
//     again when the request stays posted (controller asleep or waking).
//   pReadBuffer, cbReadBuffer: stored by the reader before POSTED; the
//     thread reads cbReadBuffer once it has taken the posting and
//     pReadBuffer only while BUSY, and clears both before DONE.
//   cbReadResult: stored by the thread while BUSY; read by the reader after
//     DONE; cleared by the reader on its way out.
//   dwReleaseCount: bumped by ReleaseWaiters; each caller notes it when it
//     posts.
//   dwGeneration: bumped by each dispatch thread at its start (it keeps the
//     new value) and by each close (WakeDispatchThread). A thread whose
//     value is no longer current belongs to a finished connection: it
//     leaves every shared field alone and ends. It uses only the port and
//     event handles it captured at its start.
//   dwSleepState: the dispatch thread's (and the open's).
//
// Who owns the controller. The stack's writers, programs on QZV1: and the
// driver's own configuration after a Reset all send to one controller, and
// its answers come back on one stream. The rule, which every caller can
// count on whatever the others do:
// - An HCI Reset, whoever sends it, holds the controller from its send
//   (HOLD_RESET) and the configuration after it owns the controller from
//   the Reset's Command Complete until the configuration's end
//   (HOLD_CONFIG, on the thread of the stack's read that got it). A packet
//   that anyone else posts meanwhile waits, within its own time-out and
//   before it takes csRequest, and goes out after; a Reset among them is
//   served after the configuration and brings one of its own, never
//   interleaved with it. So no packet of another caller reaches the
//   controller while the configuration talks to it, and none of the
//   configuration's answers can be anyone else's: the configuration takes
//   only the answer whose opcode is its command's (init/), and the stack
//   gets the answers to its own commands, each once, in order.
// - The word dwControllerHold: the link's number in the upper 28 bits,
//   the phase in the lower 4; a word of an earlier connection holds
//   nobody. HOLD_RESET is set by WritePacket under csRequest, before the
//   Reset is posted (so the next writer, who enters csRequest after it,
//   finds it); it ends when the Reset's Command Complete is delivered to
//   the stack's read (which turns it into HOLD_CONFIG), read by another
//   reader or consumed for want of one, or when the controller has not
//   answered the Reset within DriverTimeout. HOLD_CONFIG ends when the
//   configuration ends (EndConfiguration, by the owning thread). The
//   configuration's own packets pass, its own Reset (a script may send
//   one) changes nothing; the close's cancel (ExecuteRequest) is never
//   held. dwHoldOwner and dwHoldSince are written before the word.
// - hControllerFreeEvent is set while nothing holds the controller: the
//   holder resets it before it writes the word, the one who ends a hold
//   writes the word first and sets it after; waiters look at the word on
//   every wake. A close (WakeDispatchThread) sets it, and its waiters
//   then find the link closing and are refused.
// - A packet that no reader will ever take (test mode after the stack has
//   let go, fReaderGone) is read whole and consumed, counted in
//   dwConsumedPackets, so that the dispatch thread goes on serving the
//   writers; the wire still carries it.
//
// Who may post at all, what a close does to a posting, and who may start a
// recovery: the lifecycle, frame/lifecycle.h.
#pragma once

#include "frame/lifecycle.h"
#include "transport/handoff_trace.h"
#include "transport/transport.h"

// How long a waiter looks at the other side's answer before it blocks.
// While packets flow back to back the answer comes within microseconds,
// and a wait that blocks costs a sleep and a wake-up on both sides; when
// packets are spaced out (a paced line) every spin runs to its end in
// vain. So a wait spins the long budget until HANDOFF_SPIN_MISSES waits in
// a row have blocked all the same, and from then on only probes, but for
// every HANDOFF_SPIN_RETRY-th wait, which tries the long budget again to
// notice that traffic has picked up; a wait answered in its spin starts
// the count again. (One miss alone is often a preempted thread on a busy
// machine.)
//
// The budgets are times: a look at a word costs a different time on every
// processor, and a budget counted in looks was a fraction of the intended
// wait on a fast one, shorter than the other side's wake-up, so that two
// sides that had once blocked went on blocking. The long budget outlasts
// a wake-up on another core and one write to the port, the longest step
// between a post and its completion. No yield in between: a yield hands
// the core to any other thread for a time slice. Between two looks the
// spinner counts a little on its own stack instead, so that it does not
// keep taking the shared word's cache line from the thread that is about
// to write it.
#define HANDOFF_SPIN_LONG_US 50
// A reader's wait for a packet: while packets are buffered the dispatch
// thread delivers each within a few microseconds of the post, and on a
// paced line every spin runs out, so it is kept short.
#define HANDOFF_SPIN_READ_US 15
#define HANDOFF_SPIN_PROBE_US 1
#define HANDOFF_SPIN_PAUSE 32
#define HANDOFF_SPIN_MISSES 4
#define HANDOFF_SPIN_RETRY 16
// The budget of the next wait at one place, in microseconds, from its two
// words of state: the waits in a row that blocked, and a count of its
// waits; dwLong is the place's long budget.
#define HANDOFF_SPIN_BUDGET(dwMisses, dwWaits, dwLong)                                 \
    (((dwMisses) < HANDOFF_SPIN_MISSES || (dwWaits) % HANDOFF_SPIN_RETRY == 0)           \
         ? (dwLong)                                                                      \
         : HANDOFF_SPIN_PROBE_US)
// Whether a wait may spin at all: with one processor (the target has one)
// a spin only keeps the thread it waits for off the core, so waits block
// at once.
BOOL HandoffMaySpin(void);
// The misses after a wait that blocked (counted up to the limit).
#define HANDOFF_SPIN_MISSED(dwMisses) \
    (((dwMisses) < HANDOFF_SPIN_MISSES) ? (dwMisses) + 1 : (dwMisses))

// One spin: its budget, its end on the performance counter (set at the
// first SpinOn), and its looks so far.
typedef struct _HANDOFF_SPIN {
    DWORD dwMicroseconds;
    LONGLONG llUntil;
    DWORD dwLooks;
} HANDOFF_SPIN;
// Starts a spin of the given budget; a budget of 0 ends at the first look.
void BeginSpin(HANDOFF_SPIN* pSpin, DWORD dwMicroseconds);
// Backs off between two looks; FALSE once the budget has run out. The
// counter is read only every few looks.
BOOL SpinOn(HANDOFF_SPIN* pSpin);

// Phases of a posting word.
#define POSTING_IDLE 0
#define POSTING_POSTED 1
#define POSTING_TAKEN 2
#define POSTING_BUSY 3
#define POSTING_DONE 4
#define POSTING_WITHDRAWN 5

#define POSTING_PHASE_MASK 0xFu

// The word of the next posting after the given one, in phase POSTED.
DWORD NextPosting(DWORD dwPosting);
// The posting's word in another phase.
DWORD PostingAt(DWORD dwPosting, DWORD dwPhase);
DWORD PostingPhase(DWORD dwPosting);
// Moves the word from exactly dwFrom to dwFrom's posting in dwPhase.
BOOL MovePosting(DWORD* pdwWord, DWORD dwFrom, DWORD dwPhase);
// The caller's way out: withdraws the posting unless it is done, waiting
// while the thread is BUSY with it. POSTING_DONE or POSTING_WITHDRAWN.
DWORD FinishPosting(DWORD* pdwWord, DWORD dwPosted);

void CopyBytes(BYTE* pDest, const BYTE* pSource, DWORD cbCount);
// What is left of a time-out begun at dwStart; INFINITE stays INFINITE.
DWORD RemainingTime(DWORD dwStart, DWORD dwTimeout);

// Serial link on an explicit port handle (the dispatch thread's captured one).
BOOL WriteUartPort(HANDLE hUart, const BYTE* pData, DWORD cbData);
BOOL ReadUartPort(HCI_CONTEXT* pContext, HANDLE hUart, BYTE* pData, DWORD cbData);

// What one dispatch thread works with; it lives on that thread's stack.
typedef struct _DISPATCH_STATE {
    HCI_CONTEXT* pContext;
    HANDLE hUart;
    HANDLE hReadBufferEvent;
    HANDLE hReadPacketEvent;
    HANDLE hRequestDoneEvent;
    DWORD dwGeneration;
    DWORD dwLink;       // the link word when the thread started (frame/lifecycle.h)
    DWORD dwEventMask;  // result of the last successful WaitCommEvent
    BOOL fStop;         // end at the end of this pass
    PBYTE pRxPacket;    // TRANSPORT_MAX_READ_PACKET bytes: the packet being received
    PBYTE pTxPacket;    // TRANSPORT_MAX_WRITE_PACKET bytes: the packet being sent
} DISPATCH_STATE;

BOOL IsStale(const DISPATCH_STATE* pState);
// Ends the thread at the end of this pass, and says so in fStopThread.
void EndThreadSelf(DISPATCH_STATE* pState);
void SetSleepState(DISPATCH_STATE* pState, DWORD dwSleepState);

// Steps of the dispatch thread.
void ServeRequest(DISPATCH_STATE* pState);
void SendPacketRequest(DISPATCH_STATE* pState, DWORD dwPosted);
void CancelReadRequest(DISPATCH_STATE* pState, DWORD dwPosted);
void DeliverPacket(DISPATCH_STATE* pState, BYTE bType);
// Withdraws a read posting that the thread has not taken yet; the reader
// returns 0. FALSE when no such posting exists.
BOOL CancelReadPosting(DISPATCH_STATE* pState);
void ProcessSleepInd(DISPATCH_STATE* pState);

// Phases of the hold word (dwControllerHold).
#define HOLD_FREE 0
#define HOLD_RESET 1   // a Reset has gone out; its Command Complete is awaited
#define HOLD_CONFIG 2  // the configuration after it runs, on thread dwHoldOwner

BOOL IsResetCommand(const BYTE* pPacket, DWORD cbPacket);
// 0 when the calling thread may send now; else how long to wait at most
// before looking again (INFINITE: until the hold's end is signalled).
DWORD ControllerHoldWait(HCI_CONTEXT* pContext);
// Waits until the calling thread may send, or a close has begun; FALSE
// when the time-out (counted from dwStart) ran out first.
BOOL AwaitController(HCI_CONTEXT* pContext, DWORD dwStart, DWORD dwTimeout);
// Under csRequest, before a Reset is posted.
void HoldForReset(HCI_CONTEXT* pContext);
// The stack's read got a Reset's Command Complete: the calling thread owns
// the controller until EndConfiguration.
void ClaimController(HCI_CONTEXT* pContext);
// A Reset's Command Complete that brings no configuration (read by another
// reader, or consumed for want of one).
void EndResetHold(HCI_CONTEXT* pContext);
// Wakes the callers that wait for a hold to end (a close).
void ReleaseHoldWaiters(HCI_CONTEXT* pContext);
void ProcessWakeUpInd(DISPATCH_STATE* pState);
