// qzv-host's end of the control channel (host/lib/ctl_protocol.h): a unix
// socket that only the host's user can reach. The socket is created mode
// 0600 in a directory of that user closed to everyone else (0700; made
// when missing, refused when it is anyone else's or open to others), and
// each peer's user id is checked with SO_PEERCRED; other users get a
// refusal. Requests are served one at a time on the server's own thread,
// through the platform API only (CtlDevice).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/lib/ctl_device.h"
#include "sim/unique_fd.h"

namespace qzv::host {

// The right to serve a control socket path: an exclusive lock on a file
// beside the socket, held while the object lives. A host takes it before
// it starts or opens anything, so that a second host on the same path is
// refused before it touches the files, the simulator or the socket of the
// one that runs. The lock file stays (removing it would let two hosts
// each hold a lock on a different file of the same name).
class CtlClaim {
public:
    // nullptr with the reason when the folder is unusable or another host
    // holds the path (or, without the lock, listens on its socket).
    static std::unique_ptr<CtlClaim> Take(const std::string& path, std::string* error);
    const std::string& Path() const { return m_path; }

private:
    CtlClaim(std::string path, sim::UniqueFd lock) : m_path(std::move(path)), m_lock(std::move(lock)) {}
    const std::string m_path;
    sim::UniqueFd m_lock;
};

class CtlServer {
public:
    // Listens on path for peers of this process's user. A stale socket
    // there (no one listening) is replaced; a live one, or anything that
    // is not a socket, is an error. nullptr with the reason on failure.
    static std::unique_ptr<CtlServer> Start(const std::string& path, std::string* error);
    // The same, serving peers of the given user id only.
    static std::unique_ptr<CtlServer> Start(const std::string& path, uid_t allowedUid,
                                            std::string* error);
    // With the host's additions (cmd's answers, stats).
    static std::unique_ptr<CtlServer> Start(const std::string& path, CtlHooks hooks,
                                            std::string* error);
    ~CtlServer();  // ends the thread (after a request in progress), removes the socket
    CtlServer(const CtlServer&) = delete;
    CtlServer& operator=(const CtlServer&) = delete;

    const std::string& Path() const { return m_path; }

private:
    static std::unique_ptr<CtlServer> Start(const std::string& path, uid_t allowedUid,
                                            CtlHooks hooks, std::string* error);
    CtlServer(std::string path, uid_t allowedUid, sim::UniqueFd listen, sim::UniqueFd wake,
              ino_t inode, CtlHooks hooks);
    void Run();
    void Serve(int fd);
    // The request line, or nullopt when the peer sent none in time (or
    // the server stops); *pbTooLong when it overran the limit.
    std::optional<std::string> ReadLine(int fd, bool* pbTooLong);

    const std::string m_path;
    const uid_t m_allowedUid;
    sim::UniqueFd m_listen;
    sim::UniqueFd m_wake;  // eventfd: stop
    const ino_t m_inode;   // the socket file this server made
    CtlDevice m_device;
    std::thread m_thread;
};

}  // namespace qzv::host
