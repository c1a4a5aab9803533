// The keep-alive writer of event streams: comments while the producer is quiet, never in
// the middle of an event, and none once the client has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "lumeth/backend/http/keep_alive.h"

namespace lumeth::http {
namespace {

class RecordingWriter final : public StreamWriter {
public:
    bool write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        if (source_.stop_requested()) return false;
        written_ += bytes;
        return true;
    }
    std::stop_token stop_token() const override { return source_.get_token(); }
    std::string written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    void client_gone() { source_.request_stop(); }

private:
    mutable std::mutex mutex_;
    std::string written_;
    std::stop_source source_;
};

std::size_t comments(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find(":\n\n"); at != std::string::npos; at = text.find(":\n\n", at + 1))
        if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
}

TEST(KeepAliveWriter, CommentsOnlyWhileQuiet) {
    RecordingWriter inner;
    {
        // The interval leaves a busy machine's late wake-ups far inside it.
        KeepAliveWriter alive(inner, std::chrono::milliseconds(250));
        // Busy: an event every 10 ms leaves no room for a comment.
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(alive.event("chunk", "x"));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(comments(inner.written()), 0u);
        // Quiet: comments follow one another.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_GE(comments(inner.written()), 3u);
        ASSERT_TRUE(alive.event("done", "{}"));
    }
    const std::string written = inner.written();
    EXPECT_TRUE(written.ends_with("event: done\ndata: {}\n\n")) << written;
    const std::size_t after_destruction = comments(written);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(comments(inner.written()), after_destruction);
}

TEST(KeepAliveWriter, StopsWhenTheClientHasGone) {
    RecordingWriter inner;
    KeepAliveWriter alive(inner, std::chrono::milliseconds(20));
    inner.client_gone();
    EXPECT_FALSE(alive.event("chunk", "x"));
    EXPECT_TRUE(alive.closed());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(inner.written(), "");
}

}  // namespace
}  // namespace lumeth::http
