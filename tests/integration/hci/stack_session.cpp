/*
 * Plays the stack's part for the tests by calling the driver through function pointers looked up
 * by name. A background thread reads packet after packet into a queue, from which the test thread
 * takes the ones it wants. A mutex guards the queue and the end flag, and a condition variable
 * announces changes to either. The connection must be open before a reader is built, since a
 * failed read ends its thread for good.
 */
#include "stack_session.h"

#include <cstring>

namespace hci_integration {

namespace {

// Stores null in *ppfn when the name is not exported.
template <class Fn>
bool Resolve(HMODULE hModule, const char* pszName, Fn* ppfn)
{
    FARPROC pfn = GetProcAddress(hModule, pszName);
    // Through void (*)(): the one function type any other converts from.
    *ppfn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(pfn));
    return pfn != nullptr;
}

}  // namespace

std::optional<HciEntryPoints> ResolveEntryPoints(HMODULE hModule)
{
    HciEntryPoints hci;
    // Stops at the first missing name, and the partly filled table is dropped.
    if (hModule == nullptr || !Resolve(hModule, "HCI_OpenConnection", &hci.pfnOpen) ||
        !Resolve(hModule, "HCI_CloseConnection", &hci.pfnClose) ||
        !Resolve(hModule, "HCI_WritePacket", &hci.pfnWrite) ||
        !Resolve(hModule, "HCI_ReadPacket", &hci.pfnRead) ||
        !Resolve(hModule, "HCI_ReadHciParameters", &hci.pfnParameters) ||
        !Resolve(hModule, "HCI_SetCallback", &hci.pfnSetCallback)) {
        return std::nullopt;
    }
    return hci;
}

PacketReader::PacketReader(const HciEntryPoints& hci) : m_hci(hci)
{
    // Started in the body, when every member the thread uses has been built.
    m_thread = std::thread([this] { Run(); });
}

PacketReader::~PacketReader()
{
    bool ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ended = m_ended;
    }
    // The close runs without the lock, because Run needs it to record the end before the join can
    // finish.
    if (!ended) {
        m_hci.pfnClose();
    }
    m_thread.join();
}

void PacketReader::Run()
{
    std::vector<uint8_t> bytes(1024);
    for (;;) {
        PACKET_BUFFER buffer{};
        buffer.cbSize = static_cast<LONG>(bytes.size());
        buffer.pData = bytes.data();
        DWORD dwType = 0;
        const int ok = m_hci.pfnRead(&dwType, &buffer);
        // Taken only after the read returns, so a blocked read does not hold up Next.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ok) {
            m_ended = true;
            m_changed.notify_all();
            return;
        }
        // Copied out because the next read reuses the buffer.
        m_packets.push_back(
            Delivered{dwType, Bytes(bytes.begin() + buffer.iStart, bytes.begin() + buffer.iEnd)});
        m_changed.notify_all();
    }
}

std::optional<Delivered> PacketReader::Next(const std::function<bool(const Delivered&)>& keep,
                                            std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        while (!m_packets.empty()) {
            Delivered packet = std::move(m_packets.front());
            m_packets.pop_front();
            if (keep(packet)) {
                return packet;
            }
        }
        if (m_ended ||
            m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // A packet may have come in right at the deadline; if so, the loop looks at it first.
            if (m_packets.empty()) {
                return std::nullopt;
            }
        }
    }
}

bool PacketReader::WaitForEnd(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_ended; });
}

int WritePacket(const HciEntryPoints& hci, DWORD dwType, const Bytes& packet)
{
    // A 3-byte packet gives a 4-byte buffer with its window from 1 to 4.
    Bytes bytes(packet.size() + 1);
    std::memcpy(bytes.data() + 1, packet.data(), packet.size());
    PACKET_BUFFER buffer{};
    buffer.cbSize = static_cast<LONG>(bytes.size());
    buffer.iStart = 1;
    buffer.iEnd = static_cast<LONG>(bytes.size());
    buffer.pData = bytes.data();
    return hci.pfnWrite(dwType, &buffer);
}

}  // namespace hci_integration
