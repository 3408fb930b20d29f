// The kernel's AF_ALG crypto sockets, for a program run on a kernel that
// lacks them (socket(AF_ALG, ...) fails with EAFNOSUPPORT), as far as
// BlueZ's emulator uses them: "skcipher" "ecb(aes)" and "hash" "cmac(aes)",
// keyed with ALG_SET_KEY, one operation per accepted socket (sendmsg or
// send, then read). Loaded with LD_PRELOAD; where the kernel has AF_ALG,
// every call goes to it unchanged. The work is done by OpenSSL.
#include <dlfcn.h>
#include <linux/if_alg.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#ifndef SOL_ALG
// Serves the socket calls of an AF_ALG user inside the process when the kernel refuses such a
// socket. socket registers an eventfd in a shared table, bind picks the algorithm, setsockopt
// stores the key, and accept copies both into a second entry that carries the data of an
// operation. sendmsg and send gather input there and compute when a call comes without MSG_MORE;
// read then hands out the result. One mutex guards the table, and calls on descriptors that are
// not in it go on to the real function.
#define SOL_ALG 279
#endif

namespace {

enum class Kind { kUnbound, kEcb, kCmac };

// A socket of ours: the bound one (algorithm and key) or an accepted one
// (an operation's input and output).
struct AlgSocket {
    // Set by a successful bind and copied to accepted sockets; while it is kUnbound, accept is
    // refused with EINVAL.
    Kind kind = Kind::kUnbound;
    bool accepted = false;
    // Empty until ALG_SET_KEY, then 16 bytes; Compute fails on any other size.
    std::vector<unsigned char> key;
    // Gathered across calls that pass MSG_MORE, and emptied once the operation has been tried.
    std::vector<unsigned char> input;
    // Result bytes not read yet; read removes them from the front.
    std::vector<unsigned char> output;
};

// Libc fills this by position, so the members and its initializer must keep the same order.
struct Real {
    int (*socket)(int, int, int);
    int (*bind)(int, const sockaddr*, socklen_t);
    int (*setsockopt)(int, int, int, const void*, socklen_t);
    int (*accept)(int, sockaddr*, socklen_t*);
    int (*accept4)(int, sockaddr*, socklen_t*, int);
    ssize_t (*sendmsg)(int, const msghdr*, int);
    ssize_t (*send)(int, const void*, size_t, int);
    ssize_t (*read)(int, void*, size_t);
    int (*close)(int);
};

template <typename F>
F Next(const char* name)
{
    // RTLD_NEXT skips this library's own definition of the name; finding the hook again would make
    // it call itself without end.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const Real& Libc()
{
    // Looked up on the first hooked call; a local static is initialised once even if several
    // threads arrive together.
    static const Real real{Next<decltype(Real::socket)>("socket"),   Next<decltype(Real::bind)>("bind"),
                           Next<decltype(Real::setsockopt)>("setsockopt"),
                           Next<decltype(Real::accept)>("accept"),   Next<decltype(Real::accept4)>("accept4"),
                           Next<decltype(Real::sendmsg)>("sendmsg"), Next<decltype(Real::send)>("send"),
                           Next<decltype(Real::read)>("read"),       Next<decltype(Real::close)>("close")};
    return real;
}

// The sockets of ours by descriptor (each a real eventfd, so that the
// number is the process's own and close works on it).
struct Table {
    // Guards the map and the AlgSocket objects in it. Find takes no lock itself, so its callers
    // hold this one for as long as they use the pointer.
    std::mutex mutex;
    std::map<int, AlgSocket> sockets;
};

Table& Sockets()
{
    static Table* table = new Table;  // outlives every static destructor's close
    return *table;
}

bool Compute(AlgSocket& s)
{
    // A result left unread from an earlier operation on this socket is dropped here.
    s.output.clear();
    if (s.key.size() != 16) {
        return false;
    }
    if (s.kind == Kind::kEcb) {
        // Without padding, ECB takes whole blocks only: 32 bytes pass, 20 are refused.
        if (s.input.size() % 16 != 0) {
            return false;
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // One spare block beyond the input gives OpenSSL room to write; the resize below cuts the
        // result to the n + tail bytes it produced.
        s.output.resize(s.input.size() + 16);
        int n = 0, tail = 0;
        // The chain stops at the first failure, a null ctx included, and the free below accepts
        // null.
        bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, s.key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, s.output.data(), &n, s.input.data(), static_cast<int>(s.input.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, s.output.data() + n, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        s.output.resize(ok ? static_cast<size_t>(n + tail) : 0);
        return ok;
    }
    // What is left is kCmac, since AcceptOp makes no operation from an unbound socket. Empty input
    // is valid here and still gives a 16-byte MAC.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char cipher[] = "AES-128-CBC";
    // The size of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
    size_t length = 0;
    s.output.resize(16);
    bool ok = ctx && EVP_MAC_init(ctx, s.key.data(), s.key.size(), params) == 1 &&
              EVP_MAC_update(ctx, s.input.data(), s.input.size()) == 1 &&
              EVP_MAC_final(ctx, s.output.data(), &length, s.output.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    s.output.resize(ok ? length : 0);
    return ok;
}

AlgSocket* Find(int fd)
{
    auto it = Sockets().sockets.find(fd);
    return it == Sockets().sockets.end() ? nullptr : &it->second;
}

int Fail(int error)
{
    errno = error;
    return -1;
}

void SayOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::fprintf(stderr, "alg-preload: the kernel has no AF_ALG; AES-ECB and AES-CMAC from OpenSSL\n");
    });
}

int AcceptOp(int fd)
{
    std::lock_guard<std::mutex> lock(Sockets().mutex);
    AlgSocket* parent = Find(fd);
    if (!parent || parent->accepted || parent->kind == Kind::kUnbound) {
        return Fail(EINVAL);
    }
    int op = eventfd(0, EFD_CLOEXEC);
    if (op < 0) {
        return -1;
    }
    AlgSocket child;
    child.kind = parent->kind;
    child.accepted = true;
    // A copy, so a later ALG_SET_KEY on the parent does not change the key of an operation already
    // accepted.
    child.key = parent->key;
    Sockets().sockets[op] = std::move(child);
    return op;
}

// Takes data for an operation; without MSG_MORE the operation is complete
// and its result waits for the read.
ssize_t Feed(AlgSocket& s, const struct iovec* iov, size_t count, int flags)
{
    ssize_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = static_cast<const unsigned char*>(iov[i].iov_base);
        s.input.insert(s.input.end(), p, p + iov[i].iov_len);
        total += static_cast<ssize_t>(iov[i].iov_len);
    }
    // With MSG_MORE the bytes only pile up: 16 sent with it and then 24 without give Compute all
    // 40, while the second call returns 24, its own share.
    if (!(flags & MSG_MORE)) {
        bool ok = Compute(s);
        // Cleared after a failure too, or the next operation would start with these bytes.
        s.input.clear();
        if (!ok) {
            return Fail(EINVAL);
        }
    }
    return total;
}

}  // namespace

extern "C" {

int socket(int domain, int type, int protocol)
{
    int fd = Libc().socket(domain, type, protocol);
    // Success, another domain or another error is passed back as it is, with errno still from the
    // real call; only a missing AF_ALG goes on to the eventfd.
    if (fd >= 0 || domain != AF_ALG || errno != EAFNOSUPPORT) {
        return fd;
    }
    SayOnce();
    fd = eventfd(0, (type & SOCK_CLOEXEC) ? EFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(Sockets().mutex);
    Sockets().sockets[fd] = AlgSocket{};
    return fd;
}

int bind(int fd, const sockaddr* address, socklen_t length)
{
    std::lock_guard<std::mutex> lock(Sockets().mutex);
    AlgSocket* s = Find(fd);
    if (!s) {
        return Libc().bind(fd, address, length);
    }
    if (length < sizeof(sockaddr_alg)) {
        return Fail(EINVAL);
    }
    const sockaddr_alg* alg = reinterpret_cast<const sockaddr_alg*>(address);
    const char* type = reinterpret_cast<const char*>(alg->salg_type);
    const char* name = reinterpret_cast<const char*>(alg->salg_name);
    // Both strings must match as a pair; an unknown pair leaves kind as it was.
    if (std::strcmp(type, "skcipher") == 0 && std::strcmp(name, "ecb(aes)") == 0) {
        s->kind = Kind::kEcb;
    } else if (std::strcmp(type, "hash") == 0 && std::strcmp(name, "cmac(aes)") == 0) {
        s->kind = Kind::kCmac;
    } else {
        return Fail(ENOENT);  // as the kernel says of an algorithm it lacks
    }
    return 0;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    std::lock_guard<std::mutex> lock(Sockets().mutex);
    AlgSocket* s = Find(fd);
    if (!s) {
        return Libc().setsockopt(fd, level, name, value, length);
    }
    // Sixteen bytes means AES-128; longer AES keys and other options get EINVAL. The kind is not
    // looked at, so the key may be set before or after bind.
    if (level != SOL_ALG || name != ALG_SET_KEY || length != 16) {
        return Fail(EINVAL);
    }
    const unsigned char* p = static_cast<const unsigned char*>(value);
    s->key.assign(p, p + length);
    return 0;
}

int accept(int fd, sockaddr* address, socklen_t* length)
{
    {
        // The block ends the lock before AcceptOp, which takes the same mutex; std::mutex cannot
        // be locked twice by one thread.
        std::lock_guard<std::mutex> lock(Sockets().mutex);
        if (!Find(fd)) {
            return Libc().accept(fd, address, length);
        }
    }
    return AcceptOp(fd);
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags)
{
    {
        std::lock_guard<std::mutex> lock(Sockets().mutex);
        if (!Find(fd)) {
            return Libc().accept4(fd, address, length, flags);
        }
    }
    // The flags matter only to the real accept4; the eventfd made here is close-on-exec whatever
    // they say.
    return AcceptOp(fd);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    std::lock_guard<std::mutex> lock(Sockets().mutex);
    AlgSocket* s = Find(fd);
    if (!s) {
        return Libc().sendmsg(fd, message, flags);
    }
    if (!s->accepted) {
        return Fail(EINVAL);
    }
    // Only encryption is asked for (ALG_SET_OP ALG_OP_ENCRYPT); a cipher
    // operation that asks to decrypt is refused.
    for (cmsghdr* c = CMSG_FIRSTHDR(message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(message), c)) {
        if (c->cmsg_level == SOL_ALG && c->cmsg_type == ALG_SET_OP) {
            uint32_t op;
            // Copied out rather than read through a cast, as control data need not be aligned for
            // a uint32_t.
            std::memcpy(&op, CMSG_DATA(c), sizeof op);
            if (op != ALG_OP_ENCRYPT) {
                return Fail(EINVAL);
            }
        }
    }
    return Feed(*s, message->msg_iov, message->msg_iovlen, flags);
}

ssize_t send(int fd, const void* data, size_t size, int flags)
{
    std::lock_guard<std::mutex> lock(Sockets().mutex);
    AlgSocket* s = Find(fd);
    if (!s) {
        return Libc().send(fd, data, size, flags);
    }
    if (!s->accepted) {
        return Fail(EINVAL);
    }
    // iov_base is not const, hence the cast; Feed only reads through it.
    iovec one{const_cast<void*>(data), size};
    return Feed(*s, &one, 1, flags);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(Sockets().mutex);
        if (AlgSocket* s = Find(fd)) {
            // A short read leaves the rest for the next one: of a 16-byte MAC, a read of 10
            // returns 10 and the following one at most 6. With nothing waiting the answer is 0,
            // and it does not block.
            size_t n = std::min(size, s->output.size());
            std::memcpy(buffer, s->output.data(), n);
            s->output.erase(s->output.begin(), s->output.begin() + static_cast<long>(n));
            return static_cast<ssize_t>(n);
        }
    }
    return Libc().read(fd, buffer, size);
}

int close(int fd)
{
    {
        std::lock_guard<std::mutex> lock(Sockets().mutex);
        // Erased before the real close: once the number is free, another thread may get it for a
        // new socket, and erasing afterwards would remove that thread's entry.
        Sockets().sockets.erase(fd);
    }
    return Libc().close(fd);
}

}  // extern "C"
