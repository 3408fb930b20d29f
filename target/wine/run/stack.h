// The part of the Bluetooth stack that qzv-wine-run plays: it loads the
// transport, opens it, keeps one reader thread in HCI_ReadPacket that
// queues what arrives, sends commands and ACL data, and closes.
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

class Stack {
public:
    Stack();
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    bool Load(const wchar_t* pszDll);
    // HCI_OpenConnection, the parameters, the callback, the reader.
    bool Open();
    // Sends the command (opcode and parameter length first) and waits for
    // its Command Complete with status 0; *pComplete gets that event.
    bool Command(const Bytes& command, DWORD dwTimeoutMs, Bytes* pComplete);
    // Sends one ACL packet and waits for one with the same payload.
    bool AclEcho(WORD wHandle, const Bytes& payload, DWORD dwTimeoutMs, Bytes* pEchoed);
    // HCI_CloseConnection; the reader must then leave HCI_ReadPacket.
    bool Close(DWORD dwTimeoutMs);

private:
    using OpenFn = int (*)();
    using CloseFn = void (*)();
    using WriteFn = int (*)(DWORD, PACKET_BUFFER*);
    using ReadFn = int (*)(DWORD*, PACKET_BUFFER*);
    using ParametersFn = int (*)(TRANSPORT_PARAMETERS*);
    using CallbackFn = int (*)(PFN_HCI_CALLBACK);

    static DWORD WINAPI ReaderThread(LPVOID pvStack);
    bool Write(DWORD dwType, const Bytes& packet);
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
    HANDLE m_hReader = nullptr;
    HANDLE m_hArrived = nullptr;
    CRITICAL_SECTION m_cs;
    std::deque<Packet> m_queue;
    bool m_fOpen = false;
};

}  // namespace run
