// Whatever the controller sends, the transport neither crashes nor stores
// beyond a reader's buffer (the address-sanitizer build watches that), and
// no caller waits past its time-out; the close still ends the thread.
#include <atomic>
#include <random>
#include <thread>

#include "transport_fixture.h"

namespace transport_test {
namespace {

constexpr DWORD kCallTimeout = 300;
// What a call may take beyond its time-out on a loaded machine.
constexpr DWORD kSlack = 5000;
constexpr DWORD kReaderCapacity = 1100;

enum class StreamKind { kMostlyFramed, kRandom };

// A stream of packets of every type (some larger than the reader's buffer,
// some cut short), sleep-protocol bytes, and now and then a byte that
// starts no packet; or plain random bytes.
Bytes MakeStream(StreamKind kind, unsigned seed)
{
    std::mt19937 rng(seed);
    auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    Bytes stream;
    if (kind == StreamKind::kRandom) {
        stream.resize(2000 + below(4000));
        for (auto& b : stream) {
            b = static_cast<uint8_t>(rng());
        }
        return stream;
    }
    const unsigned cItems = 20 + below(60);
    for (unsigned i = 0; i < cItems; i++) {
        Bytes item;
        switch (below(10)) {
        case 0:
        case 1:
            item = MakeAcl(static_cast<uint16_t>(rng()),
                           Pattern(below(4) == 0 ? 1100 + below(1500) : below(300), 0x30));
            break;
        case 2:
            item = MakeSco(static_cast<uint16_t>(rng()), Pattern(below(256), 0x31));
            break;
        case 3:
        case 4:
            item = MakeEvent(static_cast<uint8_t>(rng()), Pattern(below(256), 0x32));
            break;
        case 5:
        case 6:
            item = {static_cast<uint8_t>(0x30 + below(4))};
            break;
        case 7:
            // Cut short: what follows is taken for the rest of it.
            item = MakeAcl(static_cast<uint16_t>(rng()), Pattern(20 + below(200), 0x33));
            item.resize(1 + below(static_cast<unsigned>(item.size()) - 1));
            break;
        case 8:
            item = MakeEvent(0x0E, Pattern(below(10), 0x34));
            break;
        default:
            if (below(4) == 0) {
                item = {static_cast<uint8_t>(rng())};  // may start no packet
            }
            break;
        }
        stream.insert(stream.end(), item.begin(), item.end());
    }
    return stream;
}

struct RobustnessCase {
    StreamKind kind;
    unsigned seed;
};

class RobustnessTest : public TransportTest, public ::testing::WithParamInterface<RobustnessCase> {};

// The length a delivered packet must have by its own header; 0 when its
// type byte starts no packet.
size_t FramedLength(const BYTE* pb, DWORD cb)
{
    switch (pb[0]) {
    case HCI_PACKET_ACL:
        return cb >= 5 ? 5u + (pb[3] | (pb[4] << 8)) : 0;
    case HCI_PACKET_SCO:
        return cb >= 4 ? 4u + pb[3] : 0;
    case HCI_PACKET_EVENT:
        return cb >= 3 ? 3u + pb[2] : 0;
    default:
        return 0;
    }
}

TEST_P(RobustnessTest, AnyByteStreamLeavesCallersAndTheCloseWithinTheirTime)
{
    const RobustnessCase& c = GetParam();
    OpenLink();
    const Bytes stream = MakeStream(c.kind, c.seed);

    std::atomic<bool> fStop{false};
    std::atomic<DWORD> dwLongestCall{0};
    std::atomic<int> cBadDeliveries{0};
    auto noteCall = [&](DWORD dwStart) {
        const DWORD dwTook = GetTickCount() - dwStart;
        DWORD dwLongest = dwLongestCall.load();
        while (dwTook > dwLongest && !dwLongestCall.compare_exchange_weak(dwLongest, dwTook)) {
        }
    };
    std::thread reader([&] {
        // Guard bytes behind the reader's capacity catch a store past it.
        Bytes buffer(kReaderCapacity + 64, 0xA5);
        while (!fStop) {
            const DWORD dwStart = GetTickCount();
            const DWORD cb = ReadPacket(&g_hci, buffer.data(), kReaderCapacity, kCallTimeout);
            noteCall(dwStart);
            if (cb > kReaderCapacity || (cb != 0 && FramedLength(buffer.data(), cb) != cb)) {
                cBadDeliveries++;
            }
            for (DWORD i = kReaderCapacity; i < buffer.size(); i++) {
                cBadDeliveries += buffer[i] != 0xA5 ? 1 : 0;
            }
        }
    });
    std::thread writer([&] {
        const Bytes packet = {HCI_PACKET_COMMAND, 0x03, 0x0C, 0x00};
        while (!fStop) {
            const DWORD dwStart = GetTickCount();
            WritePacket(&g_hci, packet.data(), 4, kCallTimeout);
            noteCall(dwStart);
        }
    });
    // The driver's answers and packets are taken off the line.
    std::thread drain([&] {
        while (!fStop) {
            m_controller.Receive(4096, milliseconds(20));
        }
    });

    std::mt19937 rng(c.seed);
    for (size_t cbDone = 0; cbDone < stream.size();) {
        const size_t cb = std::min<size_t>(stream.size() - cbDone, 1 + rng() % 700);
        m_controller.Send(Bytes(stream.begin() + cbDone, stream.begin() + cbDone + cb));
        cbDone += cb;
    }
    // Until the driver has taken the stream or its thread has given up.
    EXPECT_TRUE(WaitUntil([&] { return m_controller.NotTaken() == 0 || m_link.WaitThreadEnded(milliseconds(0)); }));
    fStop = true;
    reader.join();
    writer.join();
    drain.join();
    EXPECT_EQ(0, cBadDeliveries.load());
    EXPECT_LE(dwLongestCall.load(), kCallTimeout + kSlack);
    EXPECT_TRUE(m_link.Close());
}

std::vector<RobustnessCase> RobustnessCases()
{
    std::vector<RobustnessCase> cases;
    for (unsigned seed = 1; seed <= 16; seed++) {
        cases.push_back({StreamKind::kMostlyFramed, seed});
    }
    for (unsigned seed = 1; seed <= 6; seed++) {
        cases.push_back({StreamKind::kRandom, seed});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, RobustnessTest, ::testing::ValuesIn(RobustnessCases()),
                         [](const auto& info) {
                             return std::string(info.param.kind == StreamKind::kRandom ? "Random"
                                                                                        : "Framed") +
                                    std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace transport_test
