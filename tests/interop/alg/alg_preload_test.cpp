// The AF_ALG calls btvirt makes, through whatever serves them here: the
// kernel where it has AF_ALG, else the preloaded OpenSSL stand-in (this
// test is linked to it, so its calls go where btvirt's would). Checked
// against the AES-128 example of FIPS-197 (appendix C.1) and the AES-CMAC
// examples of RFC 4493 (section 4).
#include <gtest/gtest.h>

#include <linux/if_alg.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#ifndef SOL_ALG
// Runs AES-ECB and AES-CMAC through plain socket calls and compares the results with published
// values. Bound opens a socket and names the algorithm, Keyed sets the key and accepts an
// operation socket, and EcbEncrypt and Cmac send the data and read the answer back. A failed step
// gives -1 from the first two and an empty vector from the others, so it shows in a test as a
// mismatch with the expected bytes.
#define SOL_ALG 279
#endif

namespace {

using Bytes = std::vector<unsigned char>;

// Two digits make a byte, so "0c0d" gives 0x0c and 0x0d. A single digit left at the end is
// dropped, and empty text gives no bytes.
Bytes Hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The socket bound to the algorithm, as btvirt sets it up.
int Bound(const char* type, const char* name)
{
    int fd = socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_alg salg{};
    salg.salg_family = AF_ALG;
    // Callers must pass strings that fit the fixed arrays of sockaddr_alg with their terminator:
    // 14 bytes for the type, 64 for the name.
    std::strcpy(reinterpret_cast<char*>(salg.salg_type), type);
    std::strcpy(reinterpret_cast<char*>(salg.salg_name), name);
    if (bind(fd, reinterpret_cast<sockaddr*>(&salg), sizeof salg) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The operation socket returned is the caller's to close; bound stays open whether this works or
// not.
int Keyed(int bound, const Bytes& key)
{
    if (setsockopt(bound, SOL_ALG, ALG_SET_KEY, key.data(), static_cast<socklen_t>(key.size())) != 0) {
        return -1;
    }
    return accept(bound, nullptr, nullptr);
}

Bytes EcbEncrypt(const Bytes& key, const Bytes& block)
{
    int bound = Bound("skcipher", "ecb(aes)");
    int op = bound >= 0 ? Keyed(bound, key) : -1;
    Bytes out(block.size());
    if (op >= 0) {
        uint32_t encrypt = ALG_OP_ENCRYPT;
        char control[CMSG_SPACE(sizeof encrypt)] = {};
        iovec iov{const_cast<unsigned char*>(block.data()), block.size()};
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Gives null unless msg_control and msg_controllen are already set, so the header is
        // filled in only after them.
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_ALG;
        c->cmsg_type = ALG_SET_OP;
        c->cmsg_len = CMSG_LEN(sizeof encrypt);
        std::memcpy(CMSG_DATA(c), &encrypt, sizeof encrypt);
        // Flags of 0, without MSG_MORE, complete the operation, so the result is there for the
        // read. A short count on either side is treated as failure.
        if (sendmsg(op, &msg, 0) != static_cast<ssize_t>(block.size()) ||
            read(op, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
            out.clear();
        }
        close(op);
    } else {
        out.clear();
    }
    if (bound >= 0) {
        close(bound);
    }
    return out;
}

Bytes Cmac(const Bytes& key, const Bytes& message)
{
    int bound = Bound("hash", "cmac(aes)");
    int op = bound >= 0 ? Keyed(bound, key) : -1;
    Bytes out(16);
    // The order of the tests is the order of the work: op is checked, then the message goes out,
    // then the MAC is read. An empty message still needs its send, which returns 0 and completes
    // the operation.
    if (op < 0 || send(op, message.data(), message.size(), 0) != static_cast<ssize_t>(message.size()) ||
        read(op, out.data(), out.size()) != 16) {
        out.clear();
    }
    if (op >= 0) {
        close(op);
    }
    if (bound >= 0) {
        close(bound);
    }
    return out;
}

TEST(AlgPreload, SaysWhichPathServesAfAlg)
{
    // A raw system call goes past the preloaded socket function, so the answer is the kernel's
    // own.
    long fd = syscall(SYS_socket, AF_ALG, SOCK_SEQPACKET, 0);
    const bool kernel = fd >= 0;
    if (kernel) {
        close(static_cast<int>(fd));
    }
    const char* path = kernel ? "the kernel's AF_ALG" : "the OpenSSL stand-in (the kernel has no AF_ALG)";
    RecordProperty("af_alg", path);
    std::printf("AF_ALG served by %s\n", path);
    // This one goes through the ordinary socket call and must succeed on either path.
    int bound = Bound("skcipher", "ecb(aes)");
    EXPECT_GE(bound, 0);
    close(bound);
}

TEST(AlgPreload, AesEcbMatchesFips197)
{
    EXPECT_EQ(EcbEncrypt(Hex("000102030405060708090a0b0c0d0e0f"), Hex("00112233445566778899aabbccddeeff")),
              Hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
}

TEST(AlgPreload, AesCmacMatchesRfc4493)
{
    const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string m =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
    struct Case {
        size_t length;
        const char* mac;
    };
    // The lengths cover an empty message, one full block, a partial last block (40 is 2 * 16 + 8)
    // and four full blocks.
    const Case cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                          {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                          {40, "dfa66747de9ae63030ca32611497c827"},
                          {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const Case& c : cases) {
        // Two hex digits stand for a byte, so the 40-byte case takes the first 80 characters of m.
        EXPECT_EQ(Cmac(key, Hex(m.substr(0, 2 * c.length))), Hex(c.mac)) << "message of " << c.length << " bytes";
    }
}

TEST(AlgPreload, AnotherAlgorithmIsRefusedAsTheKernelWould)
{
    // Bound closes its socket when bind fails, so there is no descriptor to release here.
    EXPECT_LT(Bound("skcipher", "cbc(des)"), 0);
}

}  // namespace
