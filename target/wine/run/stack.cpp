// The stack stand-in of qzv-wine-run.
#include "stack.h"

#include <cstdio>

namespace run {
namespace {

constexpr LONG kReadBufferSize = 4096;
constexpr LONG kWriteHeadroom = 1;  // the transport puts the type byte in front
constexpr DWORD kServiceStepMs = 30000;
constexpr DWORD kQzvOpenContext = 1;  // what the device manager passes back: QZV_Open's answer

// Service is a plain function pointer without a context argument, so it finds its object here.
Stack* g_pStack = nullptr;  // the one whose service commands come from BTD0:

int Callback(DWORD dwEvent, LPVOID)
{
    Say("callback " + std::to_string(dwEvent));
    return 0;
}

}  // namespace

// Line and newline go out in one unbuffered write: a question is sent before Ask blocks on its
// answer, and Service and Callback may write from other threads.
void Say(const std::string& line)
{
    std::string out = line + "\n";
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &cbWritten,
              nullptr);
}

// Prints the question even without a harness and then returns an empty string, which callers take
// as "skipped". Input that ends before an answer gives the same result.
std::string Ask(const std::string& line)
{
    Say(line);
    if (GetEnvironmentVariableW(L"QZV_WINE_HARNESS", nullptr, 0) == 0) {
        return std::string();
    }
    std::string answer;
    char ch = 0;
    DWORD cbRead = 0;
    // Reads single bytes so that nothing beyond the newline is taken from the next answer.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &cbRead, nullptr) && cbRead == 1 && ch != '\n') {
        answer += ch;
    }
    return answer;
}

std::string Narrow(const wchar_t* psz)
{
    std::string text;
    for (; *psz; ++psz) {
        text += static_cast<char>(*psz < 0x80 ? *psz : '?');
    }
    return text;
}

// All eight fields must convert. An empty answer gives false, and a partly matching one may leave
// some fields already overwritten.
bool AskStats(SimStats* pStats)
{
    std::string answer = Ask("ask: stats");
    return std::sscanf(answer.c_str(), "in=%u out=%u line=%u resets=%u hci=%u acl=%u aclbytes=%u cmds=%u",
                       &pStats->bytesIn, &pStats->bytesOut, &pStats->lineHigh, &pStats->lineResets,
                       &pStats->hciResets, &pStats->aclIn, &pStats->aclBytesIn, &pStats->commands) == 8;
}

Stack::Stack(HANDLE hHardwareChange) : m_hHardwareChange(hHardwareChange)
{
    InitializeCriticalSection(&m_cs);
    // Auto-reset: several arrivals can merge into one signal, which is why WaitFor empties the
    // queue rather than taking one packet per wake-up.
    m_hArrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// The close comes first, as it calls into the library and ends the reader, which uses the event
// and the critical section deleted last. After Unload both the close and the free are skipped.
Stack::~Stack()
{
    if (m_fOpen) {
        Close(5000);
    }
    if (m_hDll != nullptr) {
        FreeLibrary(m_hDll);
    }
    if (g_pStack == this) {
        g_pStack = nullptr;
    }
    CloseHandle(m_hArrived);
    DeleteCriticalSection(&m_cs);
}

bool Stack::Load(const wchar_t* pszDll)
{
    m_hDll = LoadLibraryW(pszDll);
    if (m_hDll == nullptr) {
        return false;
    }
    auto get = [this](const char* pszName) {
        FARPROC p = GetProcAddress(m_hDll, pszName);
        if (p == nullptr) {
            Say(std::string("missing export ") + pszName);
        }
        // Through the generic function type, which any function pointer converts to.
        return reinterpret_cast<void (*)()>(p);
    };
    m_pfnOpen = reinterpret_cast<OpenFn>(get("HCI_OpenConnection"));
    m_pfnClose = reinterpret_cast<CloseFn>(get("HCI_CloseConnection"));
    m_pfnWrite = reinterpret_cast<WriteFn>(get("HCI_WritePacket"));
    m_pfnRead = reinterpret_cast<ReadFn>(get("HCI_ReadPacket"));
    m_pfnParameters = reinterpret_cast<ParametersFn>(get("HCI_ReadHciParameters"));
    m_pfnCallback = reinterpret_cast<CallbackFn>(get("HCI_SetCallback"));
    m_pfnIoControl = reinterpret_cast<IoControlFn>(get("QZV_IOControl"));
    m_pfnStreamWrite = reinterpret_cast<StreamWriteFn>(get("QZV_Write"));
    // The test coredll hands BTD0:'s commands to the stack that asks for them.
    HMODULE hCoredll = GetModuleHandleW(L"coredll.dll");
    using SetServiceFn = void(WINAPI*)(BOOL(WINAPI*)(DWORD));
    auto pfnSetService = reinterpret_cast<SetServiceFn>(
        reinterpret_cast<void (*)()>(hCoredll != nullptr ? GetProcAddress(hCoredll, "Play_SetStackService") : nullptr));
    if (pfnSetService == nullptr) {
        Say("missing export Play_SetStackService of coredll.dll");
        return false;
    }
    // Set before the registration, so that a command arriving at once finds its stack.
    g_pStack = this;
    pfnSetService(&Stack::Service);
    // Tested only at the end, so that the log names each missing export and not just the first. On
    // failure the library stays loaded until the destructor.
    return m_pfnOpen && m_pfnClose && m_pfnWrite && m_pfnRead && m_pfnParameters && m_pfnCallback &&
           m_pfnIoControl && m_pfnStreamWrite;
}

// Frees the library without HCI_CloseConnection, then waits for the reader to leave. Success needs
// both the free and the reader's end.
bool Stack::Unload(DWORD dwReaderTimeoutMs)
{
    HMODULE hDll = m_hDll;
    // Cleared before FreeLibrary, so that Service refuses commands sent while the library unloads
    // and the destructor makes no call through its old pointers.
    m_hDll = nullptr;
    m_fOpen = false;
    BOOL fFreed = FreeLibrary(hDll);
    // No reader is left when a service stop has already closed the transport, as in a recovery's
    // pause.
    if (m_hReader == nullptr) {
        return fFreed != FALSE;
    }
    bool fEnded = WaitForSingleObject(m_hReader, dwReaderTimeoutMs) == WAIT_OBJECT_0;
    CloseHandle(m_hReader);
    m_hReader = nullptr;
    return fFreed && fEnded;
}

bool Stack::OpenAndReset(DWORD dwTimeoutMs)
{
    // HCI Reset is opcode 0x0C03, sent low byte first, with a parameter length of 0.
    return Open() && Command({0x03, 0x0C, 0x00}, dwTimeoutMs, nullptr);
}

// Both values are passed by address, and dwOut also carries input: the power request puts the
// wanted state there. What the driver writes back is dropped.
BOOL Stack::IoControl(DWORD dwCode, DWORD dwIn, DWORD dwOut)
{
    DWORD cbOut = 0;
    return m_pfnIoControl(kQzvOpenContext, dwCode, reinterpret_cast<PBYTE>(&dwIn), sizeof dwIn,
                          reinterpret_cast<PBYTE>(&dwOut), sizeof dwOut, &cbOut);
}

DWORD Stack::StreamWrite(const Bytes& packet)
{
    return m_pfnStreamWrite(kQzvOpenContext, packet.data(), static_cast<DWORD>(packet.size()));
}

// BTD0:'s "card" commands, on the driver's thread that sent them: a stop
// closes the transport and then signals the hardware change, a start opens
// it and sends HCI Reset.
BOOL WINAPI Stack::Service(DWORD dwStart)
{
    Stack* pStack = g_pStack;
    if (pStack == nullptr || pStack->m_hDll == nullptr) {
        Say("stack: service command with no transport loaded: refused");
        return FALSE;
    }
    if (dwStart == 0) {
        // A transport that is already closed counts as a successful stop.
        bool fClosed = !pStack->m_fOpen || pStack->Close(kServiceStepMs);
        Say(std::string("stack: service stop, transport ") + (fClosed ? "closed" : "not closed"));
        SetEvent(pStack->m_hHardwareChange);
        // Counted last, so that whoever WaitStops releases finds the close attempted and the event
        // set.
        InterlockedIncrement(&pStack->m_cStops);
        return fClosed;
    }
    bool fStarted = pStack->m_fOpen || pStack->OpenAndReset(kServiceStepMs);
    Say(std::string("stack: service start, transport ") + (fStarted ? "open and reset" : "not opened"));
    // Failed starts count too, so WaitStarts returning true does not prove that the transport is
    // open.
    InterlockedIncrement(&pStack->m_cStarts);
    return fStarted;
}

// The caller reads cAbove before it triggers the change: with 1 read, a count of 2 ends the wait.
// Reading it afterwards could miss the change and run into the time-out.
bool Stack::WaitCount(const volatile LONG* pCount, LONG cAbove, DWORD dwTimeoutMs) const
{
    // Bounded polling: the counts move on the driver's threads.
    DWORD dwStart = GetTickCount();
    while (*pCount <= cAbove) {
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it is 32 ms.
        if (GetTickCount() - dwStart >= dwTimeoutMs) {
            return false;
        }
        Sleep(10);
    }
    return true;
}

bool Stack::WaitStops(LONG cAbove, DWORD dwTimeoutMs) const
{
    return WaitCount(&m_cStops, cAbove, dwTimeoutMs);
}

bool Stack::WaitStarts(LONG cAbove, DWORD dwTimeoutMs) const
{
    return WaitCount(&m_cStarts, cAbove, dwTimeoutMs);
}

// Expects the previous reader to be gone, since m_hReader is overwritten. The queue is cleared
// before the driver opens, and the reader starts last, once the parameters and callback are done.
bool Stack::Open()
{
    EnterCriticalSection(&m_cs);
    m_queue.clear();  // nothing of an earlier connection counts
    LeaveCriticalSection(&m_cs);
    if (m_pfnOpen() != 1) {
        return false;
    }
    // Set before the remaining steps, so that the destructor still closes the connection when one
    // of them fails.
    m_fOpen = true;
    TRANSPORT_PARAMETERS parameters = {};
    parameters.uiSize = sizeof parameters;
    if (m_pfnParameters(&parameters) != 1) {
        return false;
    }
    Say("parameters: max read " + std::to_string(parameters.dwMaxSizeRead) + ", max write " +
        std::to_string(parameters.dwMaxSizeWrite));
    m_pfnCallback(&Callback);
    m_hReader = CreateThread(nullptr, 0, &ReaderThread, this, 0, nullptr);
    return m_hReader != nullptr;
}

DWORD WINAPI Stack::ReaderThread(LPVOID pvStack)
{
    Stack* pStack = static_cast<Stack*>(pvStack);
    std::vector<BYTE> data(kReadBufferSize);
    for (;;) {
        // Rebuilt for each read, because the driver reports the packet's place through iStart and
        // iEnd.
        PACKET_BUFFER buffer = {};
        buffer.cbSize = kReadBufferSize;
        buffer.pData = data.data();
        DWORD dwType = 0;
        if (pStack->m_pfnRead(&dwType, &buffer) != 1) {
            return 0;  // the close released the reader, or the transport failed
        }
        // The bytes are copied out, as the next read reuses the same buffer.
        Packet packet{dwType, Bytes(data.begin() + buffer.iStart, data.begin() + buffer.iEnd)};
        EnterCriticalSection(&pStack->m_cs);
        pStack->m_queue.push_back(packet);
        LeaveCriticalSection(&pStack->m_cs);
        // Signalled after the push, so that a woken WaitFor finds the packet.
        SetEvent(pStack->m_hArrived);
    }
}

bool Stack::Write(DWORD dwType, const Bytes& packet)
{
    // Works on a copy, because the byte before the packet is the transport's to fill. The 3-byte
    // Read BD_ADDR gives cbSize 4, iStart 1 and iEnd 4.
    Bytes data(kWriteHeadroom);
    data.insert(data.end(), packet.begin(), packet.end());
    PACKET_BUFFER buffer = {};
    buffer.cbSize = static_cast<LONG>(data.size());
    buffer.iStart = kWriteHeadroom;
    buffer.iEnd = static_cast<LONG>(data.size());
    buffer.pData = data.data();
    return m_pfnWrite(dwType, &buffer) == 1;
}

// Returns the first queued packet that has the type and passes accept; those before it are
// discarded. Only one request can therefore be awaited at a time. accept runs inside the critical
// section.
template <typename Accept>
bool Stack::WaitFor(DWORD dwType, DWORD dwTimeoutMs, Accept accept, Bytes* pBytes)
{
    DWORD dwStart = GetTickCount();
    for (;;) {
        EnterCriticalSection(&m_cs);
        while (!m_queue.empty()) {
            Packet packet = m_queue.front();
            m_queue.pop_front();
            if (packet.dwType == dwType && accept(packet.bytes)) {
                LeaveCriticalSection(&m_cs);
                *pBytes = packet.bytes;
                return true;
            }
        }
        LeaveCriticalSection(&m_cs);
        DWORD dwElapsed = GetTickCount() - dwStart;
        // Waits only for the time left: 12000 ms into a 30000 ms limit, at most 18000. A signal
        // left over from a packet already taken just leads to another look at the queue.
        if (dwElapsed >= dwTimeoutMs || WaitForSingleObject(m_hArrived, dwTimeoutMs - dwElapsed) != WAIT_OBJECT_0) {
            return false;
        }
    }
}

bool Stack::Command(const Bytes& command, DWORD dwTimeoutMs, Bytes* pComplete)
{
    if (!Write(1, command)) {
        Say("HCI_WritePacket refused the command");
        return false;
    }
    // Command Complete: 0E, length, credits, opcode (2), status.
    Bytes complete;
    // For HCI Reset, 0E 04 01 03 0C 00 matches: bytes 3 and 4 repeat the opcode and byte 5 is the
    // status. The size test comes first, so that the indexing stays in range.
    bool fDone = WaitFor(4, dwTimeoutMs, [&](const Bytes& e) {
        return e.size() >= 6 && e[0] == 0x0E && e[3] == command[0] && e[4] == command[1];
    }, &complete);
    // A non-zero status is a failure like a time-out, and pComplete is then left untouched.
    if (!fDone || complete[5] != 0) {
        return false;
    }
    if (pComplete != nullptr) {
        *pComplete = complete;
    }
    return true;
}

bool Stack::AclEcho(WORD wHandle, const Bytes& payload, DWORD dwTimeoutMs, Bytes* pEchoed)
{
    WORD wHeader = static_cast<WORD>(wHandle | 0x2000);  // first automatically flushable fragment
    // Handle and flags, then the length, both low byte first: handle 1 with 10 payload bytes
    // starts 01 20 0A 00.
    Bytes packet = {static_cast<BYTE>(wHeader & 0xFF), static_cast<BYTE>(wHeader >> 8),
                    static_cast<BYTE>(payload.size() & 0xFF), static_cast<BYTE>(payload.size() >> 8)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    if (!Write(2, packet)) {
        Say("HCI_WritePacket refused the ACL packet");
        return false;
    }
    Bytes echoed;
    // Only the size and the payload are compared, so the echo's handle and flags may differ. The
    // equal size also guarantees the 4 header bytes that are skipped.
    if (!WaitFor(2, dwTimeoutMs, [&](const Bytes& a) { return a.size() == packet.size() && Bytes(a.begin() + 4, a.end()) == payload; },
                 &echoed)) {
        return false;
    }
    *pEchoed = Bytes(echoed.begin() + 4, echoed.end());
    return true;
}

// The driver's close makes the pending read fail, which ends ReaderThread. False means that the
// reader had not ended in time; its handle is given up even so. Without a reader, as after an Open
// that failed early, there is nothing to await.
bool Stack::Close(DWORD dwTimeoutMs)
{
    m_pfnClose();
    m_fOpen = false;
    if (m_hReader == nullptr) {
        return true;
    }
    bool fEnded = WaitForSingleObject(m_hReader, dwTimeoutMs) == WAIT_OBJECT_0;
    CloseHandle(m_hReader);
    m_hReader = nullptr;
    return fEnded;
}

}  // namespace run
