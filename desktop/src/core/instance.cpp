/*
 * Lets one process per data directory receive later launches. Holding a file lock, claim first
 * uses forward to send its arguments to a listener on a Unix socket. If it reaches none, it binds
 * the socket itself and starts a thread in serve, which hands each launch it receives to the
 * callback. The exchange is one line of JSON with "args" and "cwd", answered by the line "ok". The
 * guard owns the socket, the wake descriptor and the thread, and release takes them down in a
 * fixed order.
 */
#include "lumeth/desktop/core/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumeth/desktop/core/app_data.h"
#include "lumeth/base/json.h"

namespace lumeth::desktop {
namespace {

Error os_error(std::string context, int err) { return Error(std::move(context), Error(std::strerror(err))); }

// A socket address for `path`; paths too long for sun_path go through a directory
// descriptor ("/proc/self/fd/N/name").
struct SocketAddress {
    sockaddr_un addr{};
    // The /proc path resolves through this descriptor, so the SocketAddress must live until bind
    // or connect has returned.
    int dir_fd = -1;
    ~SocketAddress() {
        if (dir_fd >= 0) ::close(dir_fd);
    }
};

bool make_address(const std::filesystem::path& path, SocketAddress& out) {
    out.addr.sun_family = AF_UNIX;
    std::string text = path.string();
    // Equal length is already too long, because the closing zero byte needs room: a 108-byte
    // sun_path holds at most 107 characters.
    if (text.size() >= sizeof(out.addr.sun_path)) {
        out.dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (out.dir_fd < 0) return false;
        text = "/proc/self/fd/" + std::to_string(out.dir_fd) + "/" + path.filename().string();
        if (text.size() >= sizeof(out.addr.sun_path)) return false;
    }
    std::memcpy(out.addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // end the process. send may take just part of the data, hence the loop.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to a line feed (at most 1 MiB), waiting at most `timeout` between reads.
bool read_line(int fd, std::string& line, std::chrono::milliseconds timeout) {
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the wait timed out. Both a timeout and a peer that closes before the line
        // feed fail the read.
        if (ready <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        line.append(buffer, static_cast<std::size_t>(n));
        if (line.size() > (1u << 20)) return false;
    }
    // Drops the line feed and whatever followed it, so a connection carries one message in each
    // direction.
    line.resize(line.find('\n'));
    return true;
}

// Hands the launch to a listener; false when nobody listens.
bool forward(const std::filesystem::path& socket_path, const std::vector<std::string>& args, const std::string& cwd,
             std::chrono::milliseconds ack_timeout, bool& acknowledged) {
    acknowledged = false;
    SocketAddress address;
    if (!make_address(socket_path, address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address.addr), sizeof address.addr) != 0) {
        ::close(fd);
        return false;
    }
    Json message = Json::object();
    message["args"] = args;
    message["cwd"] = cwd;
    std::string reply;
    // The message has to stay on one line, since serve reads up to the first line feed. A failed
    // send, a timeout or a reply other than "ok" leaves acknowledged false, but the function still
    // returns true because somebody accepted the connection.
    acknowledged = write_all(fd, dump_json(message) + "\n") && read_line(fd, reply, ack_timeout) && reply == "ok";
    ::close(fd);
    return true;
}

// Runs on the guard's thread until wake_fd becomes readable or poll fails. It handles one client
// at a time.
void serve(int listen_fd, int wake_fd, SecondInstanceCallback callback) {
    while (true) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so a shutdown wins over launches still waiting in the
        // queue.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string line;
        // The limit keeps a silent client from blocking this single thread, and with it later
        // launches.
        if (read_line(client, line, std::chrono::seconds(5))) {
            std::vector<std::string> args;
            std::string cwd;
            // A line that isn't a JSON object still gets its answer and reaches the callback, with
            // empty args and cwd. Items of the wrong type are skipped.
            if (auto parsed = parse_json(line); parsed && parsed->is_object()) {
                if (auto a = parsed->find("args"); a != parsed->end() && a->is_array())
                    for (const auto& item : *a)
                        if (item.is_string()) args.push_back(item.get<std::string>());
                if (auto c = parsed->find("cwd"); c != parsed->end() && c->is_string()) cwd = c->get<std::string>();
            }
            // Answered before the callback runs, so a slow callback does not use up the sender's
            // ack_timeout.
            write_all(client, "ok\n");
            // The callback runs on the listener thread, which release joins, so it must not
            // destroy the guard itself.
            if (callback) callback(std::move(args), std::move(cwd));
        }
        ::close(client);
    }
}

// The short cross-process lock around claiming.
class ClaimLock {
public:
    explicit ClaimLock(const std::filesystem::path& path) {
        // Closing the descriptor drops the lock, and the file itself stays in place. O_CLOEXEC
        // matters because a started program that inherited the descriptor would keep the lock
        // held.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~ClaimLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

InstanceGuard::~InstanceGuard() { release(); }

// The thread is woken and joined before the descriptors close, otherwise it could poll a number
// already reused for another file. A second call does nothing, as the descriptors are then -1 and
// the thread is no longer joinable.
void InstanceGuard::release() {
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(socket_path_.c_str());
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
}

// Success has three forms: forwarded is set when a listener took the launch, guard is set when
// this process now listens, and neither is set when a listener was reached but did not answer.
Result<InstanceClaim, Error> InstanceClaim::claim(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                                  const std::string& cwd, SecondInstanceCallback on_second_instance,
                                                  std::chrono::milliseconds ack_timeout) {
    TRY(prepare_data_dir(dir));
    // Held until return, so two launches can't both find no listener and then remove each other's
    // socket. The directory has to be prepared first because the lock file lives in it.
    ClaimLock lock(dir / kInstanceLockFile);
    if (!lock.held()) return std::unexpected(os_error("Failed to open " + (dir / kInstanceLockFile).string(), errno));
    const auto socket_path = dir / kInstanceSocketFile;

    InstanceClaim result;
    bool acknowledged = false;
    if (forward(socket_path, args, cwd, ack_timeout, acknowledged)) {
        if (acknowledged) {
            result.forwarded = true;
            return result;
        }
        // Someone listens but does not answer: go on without a guard; the start-up lock
        // still keeps a second instance from running.
        return result;
    }

    SocketAddress address;
    if (!make_address(socket_path, address))
        return std::unexpected(Error("Failed to name the instance socket " + socket_path.string()));
    ::unlink(socket_path.c_str());  // left behind by a process that ended without cleaning up
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error("Failed to create the instance socket", errno));
    // bind fails while a file exists at the path, which is why the old one is removed first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address.addr), sizeof address.addr) != 0 || ::listen(fd, 16) != 0) {
        // Saved at once, since the close that follows may change errno.
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error("Failed to listen on " + socket_path.string(), err));
    }
    ::chmod(socket_path.c_str(), 0600);
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(socket_path.c_str());
        return std::unexpected(os_error("Failed to create the instance listener", err));
    }
    // From here the guard cleans up; the error paths above had to close the descriptors and remove
    // the socket by hand.
    result.guard.reset(new InstanceGuard());
    result.guard->socket_path_ = socket_path;
    result.guard->listen_fd_ = fd;
    result.guard->wake_fd_ = wake;
    // Started last, with its own copies of both descriptor numbers, so the thread never touches
    // the guard's fields.
    result.guard->thread_ = std::thread(serve, fd, wake, std::move(on_second_instance));
    return result;
}

}  // namespace lumeth::desktop
