// The Bluetooth stack's side of a session with the driver library, loaded
// the way the stack loads it: through the platform loader, entry points by
// name. A reader thread keeps a read posted, as the stack's reader does,
// and queues what it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <windows.h>

#include "hci/hci_transport.h"

namespace hci_integration {

using Bytes = std::vector<uint8_t>;

struct HciEntryPoints {
    int (*pfnOpen)(void) = nullptr;
    void (*pfnClose)(void) = nullptr;
    int (*pfnWrite)(DWORD, PACKET_BUFFER*) = nullptr;
    int (*pfnRead)(DWORD*, PACKET_BUFFER*) = nullptr;
    int (*pfnParameters)(TRANSPORT_PARAMETERS*) = nullptr;
    int (*pfnSetCallback)(PFN_HCI_CALLBACK) = nullptr;
};

// Loads the library; empty when it or one of its entry points is missing.
std::optional<HciEntryPoints> ResolveEntryPoints(HMODULE hModule);

// A delivered packet: its type and the window's bytes.
struct Delivered {
    DWORD dwType;
    Bytes bytes;
};

class PacketReader {
public:
    explicit PacketReader(const HciEntryPoints& hci);
    // Joins; a test that stops early (a failed assertion) leaves the
    // connection open, and the close then releases the blocked read.
    ~PacketReader();
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // The next packet for which keep() holds, skipping others; empty when
    // none came within the time.
    std::optional<Delivered> Next(const std::function<bool(const Delivered&)>& keep,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The reader has seen a read end without a packet (the close).
    bool WaitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    void Run();

    const HciEntryPoints& m_hci;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Delivered> m_packets;
    bool m_ended = false;
    std::thread m_thread;
};

// Sends one packet of the type through HCI_WritePacket, as the stack
// builds it: one free byte in front.
int WritePacket(const HciEntryPoints& hci, DWORD dwType, const Bytes& packet);

}  // namespace hci_integration
