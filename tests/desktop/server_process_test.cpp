// lumeth-server as a program: started as a child process over a fresh data directory,
// stopped by signal while a request is under way, and watched from /proc while a burst of
// sign-ins runs.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/process.h"
#include "lumeth/base/sqlite.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace lumeth::testing {
namespace {

using namespace std::chrono_literals;

// The server over `dir`, listening; its port.
struct RunningServer {
    explicit RunningServer(const TempDir& dir) : process(LUMETH_SERVER_BIN, {"--data-dir", dir.path().string()}, {}) {
        if (!process.wait_for_line("listening on http://")) return;
        for (const auto& line : process.lines())
            if (line.starts_with("listening on http://"))
                port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    ChildProcess process;
    std::uint16_t port = 0;
};

std::string account_body(const std::string& email) {
    return dump_json(Json{{"email", email}, {"password", "correct horse 1"}});
}

// A plain TCP connection, for a request sent in pieces.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // What arrived until `marker` did, the peer closed, or nothing came for 30 s.
    std::string read_until(std::string_view marker) {
        while (received_.find(marker) == std::string::npos && read_some()) {
        }
        return received_;
    }
    // What arrived until the peer closed (or nothing came for 30 s).
    std::string read_to_end() {
        while (read_some()) {
        }
        return received_;
    }

private:
    bool read_some() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string received_;
};

long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

TEST(ServerProcess, AStopSignalLetsTheRequestUnderWayFinishThenLeavesNoLog) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RunningServer server(dir);
        ASSERT_NE(server.port, 0) << server.process.output();
        const auto wal = dir.path() / "lumeth.db-wal";
        ASSERT_EQ(http_request(server.port, "POST", "/api/v1/auth/signup", account_body("first@example.com")).status,
                  201u);
        EXPECT_TRUE(std::filesystem::exists(wal));

        // A sign-up whose body has not been sent when the signal arrives. The interim
        // answer shows that the server has taken the request in.
        RawConnection conn(server.port);
        ASSERT_TRUE(conn.connected());
        const std::string body = account_body("second@example.com");
        conn.send("POST /api/v1/auth/signup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
        ASSERT_TRUE(conn.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));
        ::kill(server.process.pid(), c.signal);
        ASSERT_TRUE(server.process.wait_for_line("stopping on")) << server.process.output();

        conn.send(body);
        const std::string answer = conn.read_to_end();
        EXPECT_NE(answer.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\"token\""), std::string::npos) << answer;
        EXPECT_EQ(server.process.wait_exit(30s), 0) << server.process.output();

        // The log went into the database file: it is gone, and both accounts are there.
        std::error_code ec;
        EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal, ec) == 0);
        auto db = db::Connection::open((dir.path() / "lumeth.db").string(), false);
        ASSERT_TRUE(db);
        EXPECT_EQ(*(*db)->query_int("SELECT COUNT(*) FROM user"), 2);
    }
}

TEST(ServerProcess, MemoryStaysBoundedThroughABurstOfSignInsAndGoesBackAfter) {
    TempDir dir;
    RunningServer server(dir);
    ASSERT_NE(server.port, 0) << server.process.output();
    ASSERT_EQ(http_request(server.port, "POST", "/api/v1/auth/signup", account_body("burst@example.com")).status, 201u);
    const pid_t pid = server.process.pid();
    const long idle = status_kib(pid, "VmRSS");

    // Each verification takes 19 MiB: forty at once would add some 760 MiB.
    constexpr int kClients = 40;
    std::atomic<int> signed_in{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            if (http_request(server.port, "POST", "/api/v1/auth/signin", account_body("burst@example.com")).status == 200)
                ++signed_in;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(signed_in, kClients);

    const long peak = status_kib(pid, "VmHWM");
    const long after = status_kib(pid, "VmRSS");
    EXPECT_LT(peak - idle, 256 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    EXPECT_LT(after - idle, 48 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace lumeth::testing
