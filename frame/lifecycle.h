// The driver's lifecycle: who may open or close the connection, what a close
// does to the callers still inside the driver, when a recovery may restart
// the stack, and how the unload waits for the driver's own threads.
//
// The callers are independent threads: the stack (open, close, its reader
// and writers), the power manager (HCI_SetPower through QZV_IOControl),
// other programs on QZV1: (test mode, raw writes), the driver's dispatch,
// recovery and scan-timer threads, and the device manager (unload).
//
// The link. One word, g_dwLinkState: the connection's number in the upper
// 28 bits, its phase in the lower 4.
//
//   CLOSED  -> OPENING    an open begins
//   OPENING -> OPEN       the open is done
//   OPENING -> CLOSING    the open failed and closes what it made
//   OPEN    -> CLOSING    a close (the stack's, test mode's end, a
//                         switch-off's or a recovery's stop, the unload)
//   OPEN, OPENING -> FAILED   a real fault of this connection
//   FAILED  -> CLOSING    a close (normally the recovery's stop)
//   FAILED  -> OPEN       the end of the recovery of this connection, when
//                         the stack did not act on its stop
//   CLOSING -> CLOSED     the close is done
//   OPENING -> CLOSED     an open that failed before its port opened: there
//                         is nothing to close, yet every close ends CLOSED
//
// - Open and close run one at a time, each whole under the lifecycle lock
//   (MODULE_LOCK_LIFECYCLE); only they move the word, but for the move to
//   FAILED and back, each a compare-exchange of the whole word. A second closer waits for the first and then finds nothing left
//   to tear down, so two closes never free the same thing.
// - The move to FAILED is a compare-exchange of the whole word by whoever
//   meets a real fault of the live link: an unrecognised byte or a failed
//   port on the dispatch thread, a write whose wait ran out. Only the
//   winner starts the recovery: one fault, one recovery. A failure that a
//   close caused finds the word CLOSING (or naming a later connection) and
//   starts none.
// - A link is never FAILED with no recovery running: a stack that refuses
//   or ignores the stop leaves the word as it was, and the recovery's end
//   moves it back to OPEN (for the connection it noted at its start), so
//   that the next fault, a write time-out at the latest, asks the stack
//   again. A recovery that cannot be started does the same at once.
// - Test mode keeps a working link across the stack's close, never one
//   whose dispatch thread is gone: a failed one, which the recovery's close
//   tears down, nor one whose thread ended itself (a failed send or
//   acknowledgement, which moves no word but leaves fStopThread set).
// - The hand-off admits a caller only while the word is OPEN or FAILED:
//   ReadPacket and WritePacket note dwReleaseCount and then look at the
//   word, under their lock. A close moves the word to CLOSING before it
//   releases the waiters, so every caller is either released or refused at
//   once, and the exact reads and writes of the dispatch thread give up on
//   a packet left half done. Once the dispatch thread has ended, the close
//   takes csRequest and csRead once each: no released caller is left inside
//   when the events go. Its cancel is not waited for once the dispatch
//   thread has ended itself.
// - The critical sections live as long as the library (the unload deletes
//   them): a released caller may still be leaving one when a close ends.
//
// Recovery. It stops the stack's transport, pauses, and starts it again only
// when the radio is still meant to be on (D0) and nothing unloads; it looks
// and starts under the power lock, so a switch-off cannot slip in between.
// When it leaves the transport stopped for a switch-off, a stop of its own
// that the stack took counts as the card stopped (g_bCardStopped): the
// switch-off's own stop may have been refused, the card being stopped
// already, and the next switch-on must start it.
//
// On-time. A close stores its seconds and counts itself done under the
// on-time lock (MODULE_LOCK_ONTIME); a switch-on looks for a deferred record
// under the same lock, so it never takes seconds a close has not stored.
//
// Driver threads. Recovery and scan-timer threads are counted from before
// they are created until their last step. Their pauses are waits on
// g_hUnloadEvent, which the unload sets; the unload then waits until the
// count is zero, and then for the threads' ends through their handles,
// kept for that: a thread that has counted itself out still returns
// through a few instructions of the library.
// A connection the stack left open is closed by the unload for the same
// reason (its dispatch thread). The dispatch thread says it has stopped by
// setting its connection's end event (hDispatchEndEvent), its last step in
// the library's code; the close waits for that (up to DISPATCH_STOP_WAIT),
// and then for its handle.
// The loader lock. The target's loader holds its lock through DllMain, and
// a thread's exit takes it: while the unload runs, no thread's handle is
// signalled, though its routine has returned. Every wait for a thread's
// handle that can run inside the unload therefore comes after the thread's
// own word that it is done (the count, the end event), and is short and
// bounded: DRIVER_THREAD_END_WAIT, once for the dispatch thread, and once
// for all kept handles together (one deadline), the time an ending thread
// needs for its last instructions. Nothing waits for a handle without such
// a word first, or the unload would wait out the whole bound for nothing.
#pragma once

#include "frame/hci_context.h"

// Phases of the link word.
#define LINK_CLOSED 0
#define LINK_OPENING 1
#define LINK_OPEN 2
#define LINK_FAILED 3
#define LINK_CLOSING 4
#define LINK_PHASE_MASK 0xFu

extern DWORD g_dwLinkState;

DWORD LinkPhase(DWORD dwLink);
// The current word in another phase, same connection. Lifecycle lock only.
void SetLinkPhase(DWORD dwPhase);
// A new connection's word in OPENING. Lifecycle lock only.
void BeginLink(void);
// The connection is usable by callers of the hand-off.
BOOL IsLinkAdmitting(DWORD dwLink);
// OPEN (or OPENING) -> FAILED for exactly this connection; TRUE for the one
// caller that made the move, who then starts the recovery.
BOOL FailLink(DWORD dwLink);
// FAILED -> OPEN for exactly this connection (a failed word): the end of a
// recovery that finds the stack did not close it.
void RearmLink(DWORD dwLink);
// The open's last step: OPENING -> OPEN, unless a fault came first.
void CompleteLinkOpen(void);
// The link is still the connection of dwLink, open or failed: not closing,
// not a later one.
BOOL IsSameLiveLink(DWORD dwLink);

// The module's locks, each made on its first use and deleted by the unload.
// Taken in this order when nested: POWER before LIFECYCLE and ONTIME,
// LIFECYCLE before ONTIME; WRITE before nothing of these.
#define MODULE_LOCK_WRITE 0      // g_WriteBuffer of the stream write
#define MODULE_LOCK_POWER 1      // power changes, and a recovery's restart
#define MODULE_LOCK_LIFECYCLE 2  // open and close
#define MODULE_LOCK_ONTIME 3     // the on-time measurement and its record
#define MODULE_LOCK_THREADS 4    // the handles of the driver's own threads
#define MODULE_LOCK_ADDRESS 5    // g_szBdAddr: noted by the stack's reader, read by QZV_IOControl
#define MODULE_LOCK_COUNT 6
void EnterModuleLock(DWORD dwLock);
void LeaveModuleLock(DWORD dwLock);
void DeleteModuleLocks(void);

// Driver threads and the unload.
// Longest wait for the handle of a driver thread that has said it is done
// (see the loader lock above).
#define DRIVER_THREAD_END_WAIT 200
// What the unload calls to close a connection left open; set by the open,
// under the lifecycle lock.
typedef void (*PFN_UNLOAD_CLOSE)(void);
extern PFN_UNLOAD_CLOSE g_pfnUnloadClose;
extern HANDLE g_hUnloadEvent;  // manual reset; set while the library unloads
extern DWORD g_dwDriverThreads;
extern HANDLE g_hThreadsGoneEvent;  // manual reset; set when the last counted thread leaves
// Creates the unload events if need be (the first driver thread does) and
// clears them.
void PrepareUnloadEvent(void);
// The load's step: a library loaded again starts with no unload under way.
// Creates nothing.
void ResumeDriverThreads(void);
// Starts a counted driver thread and closes its handle; FALSE when it could
// not be started, or the library is unloading.
BOOL StartDriverThread(LPTHREAD_START_ROUTINE pfnStart, LPVOID pvArgument);
// The last step of every counted thread.
void LeaveDriverThread(void);
// A pause of a driver thread; FALSE when it ended early for the unload.
BOOL DriverPause(DWORD dwMilliseconds);
BOOL IsUnloading(void);
// Ends every pause and waits for the counted threads; the unload's first step.
void StopDriverThreads(void);
// Thread handles kept for the unload (ended threads' included, until the
// next start reaps them).
DWORD KeptThreadHandles(void);
