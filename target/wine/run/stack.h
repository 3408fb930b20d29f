// The part of the Bluetooth stack that qzv-wine-run plays: it loads the
// transport, opens it, keeps one reader thread in HCI_ReadPacket that
// queues what arrives, sends commands and ACL data, and closes; it acts on
// the driver's service commands to BTD0: as the stack does (a stop closes
// the transport, a start opens it and sends HCI Reset); and it plays the
// device manager's calls of the stream device.
#pragma once

#include <windows.h>

#include <deque>
#include <string>
#include <vector>

#include "hci/hci_transport.h"

namespace run {

using Bytes = std::vector<BYTE>;

void Say(const std::string& line);
// Says the line and returns the harness's answer line; "" without a harness
// (QZV_WINE_HARNESS unset).
std::string Ask(const std::string& line);
std::string Narrow(const wchar_t* psz);

struct Packet {
    DWORD dwType;
    Bytes bytes;  // without the type byte
};

// What the harness's simulator has seen so far (its answer to "ask: stats").
struct SimStats {
    unsigned bytesIn = 0, bytesOut = 0, lineHigh = 0, lineResets = 0, hciResets = 0;
    unsigned aclIn = 0, aclBytesIn = 0, commands = 0;
};
// false without a harness, or with an answer that is no statistics line.
bool AskStats(SimStats* pStats);

class Stack {
public:
    // hHardwareChange: the stack's event, signalled once a service stop has
    // closed the transport.
    explicit Stack(HANDLE hHardwareChange);
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // LoadLibrary and the entry points; the service commands of BTD0: come
    // to this stack from then on.
    bool Load(const wchar_t* pszDll);
    // FreeLibrary as it stands, the connection open or not; the reader, if
    // any, must then leave HCI_ReadPacket within the time-out.
    bool Unload(DWORD dwReaderTimeoutMs);
    // HCI_OpenConnection, the parameters, the callback, the reader.
    bool Open();
    // Open, then HCI Reset (which brings the configuration after it).
    bool OpenAndReset(DWORD dwTimeoutMs);
    bool IsOpen() const { return m_fOpen; }
    // HCI_WritePacket of a whole packet, nothing awaited.
    bool Write(DWORD dwType, const Bytes& packet);
    // The stream device's requests.
    BOOL IoControl(DWORD dwCode, DWORD dwIn, DWORD dwOut);
    DWORD StreamWrite(const Bytes& packet);
    // Service stops and starts handled so far; the waits end when the count
    // has passed the given one, or at the time-out.
    LONG Stops() const { return m_cStops; }
    LONG Starts() const { return m_cStarts; }
    bool WaitStops(LONG cAbove, DWORD dwTimeoutMs) const;
    bool WaitStarts(LONG cAbove, DWORD dwTimeoutMs) const;
    // Sends the command (opcode and parameter length first) and waits for
    // its Command Complete with status 0; *pComplete gets that event.
    bool Command(const Bytes& command, DWORD dwTimeoutMs, Bytes* pComplete);
    // Sends one ACL packet and waits for one with the same payload.
    bool AclEcho(WORD wHandle, const Bytes& payload, DWORD dwTimeoutMs, Bytes* pEchoed);
    // HCI_CloseConnection; the reader must then leave HCI_ReadPacket.
    bool Close(DWORD dwTimeoutMs);

private:
    static BOOL WINAPI Service(DWORD dwStart);
    bool WaitCount(const volatile LONG* pCount, LONG cAbove, DWORD dwTimeoutMs) const;
    using IoControlFn = BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
    using StreamWriteFn = DWORD (*)(DWORD, LPCVOID, DWORD);
    using OpenFn = int (*)();
    using CloseFn = void (*)();
    using WriteFn = int (*)(DWORD, PACKET_BUFFER*);
    using ReadFn = int (*)(DWORD*, PACKET_BUFFER*);
    using ParametersFn = int (*)(TRANSPORT_PARAMETERS*);
    using CallbackFn = int (*)(PFN_HCI_CALLBACK);

    static DWORD WINAPI ReaderThread(LPVOID pvStack);
    // The next packet of the type for which accept is true, others dropped.
    template <typename Accept>
    bool WaitFor(DWORD dwType, DWORD dwTimeoutMs, Accept accept, Bytes* pBytes);

    HMODULE m_hDll = nullptr;
    OpenFn m_pfnOpen = nullptr;
    CloseFn m_pfnClose = nullptr;
    WriteFn m_pfnWrite = nullptr;
    ReadFn m_pfnRead = nullptr;
    ParametersFn m_pfnParameters = nullptr;
    CallbackFn m_pfnCallback = nullptr;
    IoControlFn m_pfnIoControl = nullptr;
    StreamWriteFn m_pfnStreamWrite = nullptr;
    HANDLE m_hHardwareChange;
    volatile LONG m_cStops = 0;
    volatile LONG m_cStarts = 0;
    HANDLE m_hReader = nullptr;
    HANDLE m_hArrived = nullptr;
    CRITICAL_SECTION m_cs;
    std::deque<Packet> m_queue;
    volatile bool m_fOpen = false;  // changed by service commands on the driver's threads
};

}  // namespace run
