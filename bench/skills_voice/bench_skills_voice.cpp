// Skills and voice figures against the fake OpenAI service behind the fixed host, each
// beside its baseline in the same run:
//  - POST /api/v1/speech/transcribe with a 25 MiB recording: wall time per request against
//    the transcription client sending the same bytes alone, and the process's peak resident
//    memory after each (server and client share the process);
//  - POST /api/v1/skills/:id/execute: latency (p50, p95) against the provider's own call.
// Prints a table; run by scripts/bench.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumeth/backend/services/whisper.h"
#include "lumeth/base/settings.h"
#include "lumeth/base/test_seams.h"
#include "lumeth/providers/openai/openai_provider.h"
#include "support/fakes/fake_providers.h"
#include "support/http_client.h"
#include "support/provider_environment.h"
#include "support/test_server.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ru_maxrss is a high-water mark for the whole process and never goes down; Linux gives it in
// kilobytes, hence the division by 1024. A reading therefore includes all that ran before it,
// which makes the order of the readings in main() matter.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Takes the values by copy, so sorting leaves the caller's vector alone and the same samples can
// be asked for several percentiles. The index is truncated: five uploads give index 2 for p50, and
// 200 calls give 99 for p50 and 189 for p95. The vector must not be empty.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Must not occur inside the upload; the recording is all 'a' characters, so it can't. The
// Content-Type header carries it bare, each delimiter in the body puts "--" before it, and the
// closing one adds "--" after it too.
constexpr const char* kBoundary = "bench-boundary-3f9a";

}  // namespace

int main() {
    // Done before the fake and the server are built, and paired with the restore call at the end
    // of main().
    testing::blank_provider_environment();
    // The fake speaks TLS because the clients keep using the https address of the real host.
    fakes::FakeLlmServer fake{fakes::FakeLlmOptions{.tls = true}};
    // Connections meant for port 443 of the real host land on the fake's local port, while the
    // URLs stay unchanged. The test authority has to be added as well, or the fake's certificate
    // would not verify. Both must be in place before the first provider call, from the direct
    // clients here or from the server in this process.
    net::test_seams::add_connect_to("api.openai.com", 443, "127.0.0.1", fake.port());
    net::test_seams::set_extra_ca_pem(fakes::test_pki().ca_pem);
    testing::TestServer server;
    const auto account = server.create_account();
    const testing::HeaderList auth{{"Authorization", "Bearer " + account.token}, {"Content-Type", "application/json"}};
    // The key is set through the server's own route, for the account whose token the later
    // requests carry. The run stops here if that fails, before anything is timed.
    if (testing::http_request(server.port(), "POST", "/api/v1/providers/openai/configure", R"({"api_key":"sk-bench"})",
                              auth)
            .status != 200) {
        std::fprintf(stderr, "could not configure the OpenAI key\n");
        return 1;
    }

    // --- transcription ------------------------------------------------------------------
    const std::string head = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"talk.mp3\"\r\n"
                             "Content-Type: audio/mpeg\r\n\r\n";
    const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    // Sized so that head, audio and tail together come to exactly kMaxFileBytes. The limit is thus
    // met by the whole multipart body, and the recording is smaller by the length of the two
    // wrappers.
    const std::string audio(whisper::kMaxFileBytes - head.size() - tail.size(), 'a');
    const std::string body = head + audio + tail;
    constexpr int kUploads = 5;

    // Read after audio and body exist, so these two large strings are already part of the starting
    // figure and do not count as growth of either run.
    const double rss_start = peak_rss_mib();
    // Built once, outside the timed loop, so its set-up is not part of any sample.
    const auto client = whisper::new_whisper_client("sk-bench", std::string(whisper::kModel), whisper::kMaxFileBytes);
    std::vector<double> alone;
    for (int i = 0; i < kUploads; ++i) {
        const auto start = Clock::now();
        if (!whisper::whisper_transcribe(client, audio, "talk.mp3", "audio/mpeg")) return 1;
        alone.push_back(ms_since(start));
    }
    // The client-only runs come first and are read here, before any upload through the route. In
    // the other order the peak of the route would hide the client's lower one.
    const double rss_alone = peak_rss_mib();
    std::vector<double> routed;
    for (int i = 0; i < kUploads; ++i) {
        const auto start = Clock::now();
        // This time contains the server's own call to the fake as well as the upload to the
        // server, which is why subtracting the client's time leaves the cost of the route.
        const auto r = testing::http_request(
            server.port(), "POST", "/api/v1/speech/transcribe", body,
            {{"Authorization", "Bearer " + account.token},
             {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
        if (r.status != 200) {
            std::fprintf(stderr, "transcribe answered %u: %s\n", r.status, r.body.substr(0, 200).c_str());
            return 1;
        }
        routed.push_back(ms_since(start));
    }
    const double rss_routed = peak_rss_mib();
    std::printf("speech: %.1f MiB upload, %d runs\n", static_cast<double>(audio.size()) / 1048576.0, kUploads);
    std::printf("  client alone   p50 %8.1f ms   peak RSS %7.1f MiB (start %.1f)\n", percentile(alone, 0.5), rss_alone,
                rss_start);
    std::printf("  through route  p50 %8.1f ms   peak RSS %7.1f MiB\n", percentile(routed, 0.5), rss_routed);
    // Compares the two medians, not pairs of runs: 40 ms alone and 50 ms through the route would
    // print an overhead of 10.0 ms and a ratio of 1.25.
    std::printf("  route overhead     %8.1f ms   ratio %.2f\n", percentile(routed, 0.5) - percentile(alone, 0.5),
                percentile(routed, 0.5) / percentile(alone, 0.5));

    // --- skill execution ----------------------------------------------------------------
    constexpr int kCalls = 200;
    // The base URL names the real host, so this provider is redirected to the fake in the same way
    // as the server's.
    llm::OpenAiCompatibleProvider provider =
        llm::OpenAiCompatibleProvider("sk-bench").with_base_url("https://api.openai.com/v1");
    std::vector<double> direct;
    for (int i = 0; i < kCalls; ++i) {
        // The request is filled in before the clock starts, so a sample covers complete() alone.
        // The prompt is the same text as the message sent to the route below.
        llm::LlmRequest request;
        request.prompt = "Ideas for a garden";
        request.system = "You are a creative brainstorming partner.";
        request.max_tokens = 2048;
        const auto start = Clock::now();
        if (!provider.complete(request)) return 1;
        direct.push_back(ms_since(start));
    }
    std::vector<double> executed;
    for (int i = 0; i < kCalls; ++i) {
        const auto start = Clock::now();
        const auto r = testing::http_request(server.port(), "POST", "/api/v1/skills/brainstorm/execute",
                                             R"({"message":"Ideas for a garden"})", auth);
        if (r.status != 200) {
            std::fprintf(stderr, "execute answered %u: %s\n", r.status, r.body.c_str());
            return 1;
        }
        executed.push_back(ms_since(start));
    }
    std::printf("skills: %d executions\n", kCalls);
    std::printf("  provider call  p50 %6.2f ms  p95 %6.2f ms\n", percentile(direct, 0.5), percentile(direct, 0.95));
    // The added time is again a difference of medians; the p95 figures are shown side by side but
    // not subtracted.
    std::printf("  execute route  p50 %6.2f ms  p95 %6.2f ms  added p50 %.2f ms\n", percentile(executed, 0.5),
                percentile(executed, 0.95), percentile(executed, 0.5) - percentile(direct, 0.5));
    testing::restore_provider_environment();
    return 0;
}
