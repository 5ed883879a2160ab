// The connector with the real page under a private X server: the round trip
// of a small command through the bridge, from the page's invoke to its
// settled promise (a main-thread command and a task with blocking work), and
// the page's frames while a fast download sends its progress events.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.h"
#include "fake_cloud.h"
#include "shell/shell_process.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCallsPerBatch = 200;

// Runs `calls` invokes of `command` one after another in the page; answers the
// milliseconds they took, or a negative number when the page did not answer.
double batch_ms(qvl::testing::ShellProcess& app, const std::string& command) {
    app.send("eval (async () => { const t0 = performance.now(); for (let i = 0; i < " +
             std::to_string(kCallsPerBatch) + "; ++i) await window.qvl.invoke('" + command +
             "', {}); window.qvl.invoke('test_report', {kind: 'batch', value: "
             "performance.now() - t0}); })()");
    const auto line = app.wait_for("REPORT batch", 60s);
    if (!line) return -1;
    return nlohmann::json::parse(line->substr(line->rfind(' ') + 1)).get<double>();
}

void round_trip(benchmark::State& state, const std::string& command) {
    char pattern[] = "/tmp/qvl-page-bench-XXXXXX";
    const std::filesystem::path home = mkdtemp(pattern);
    {
        qvl::testing::ShellProcess app(home, {"--cloud", "http://127.0.0.1:1"});
        if (!app.wait_for("CALL auth_status", 60s)) state.SkipWithError("the page did not start");
        for (auto _ : state) {
            const double ms = batch_ms(app, command);
            if (ms < 0) {
                state.SkipWithError("the page did not answer");
                break;
            }
            state.SetIterationTime(ms / 1000.0 / kCallsPerBatch);
        }
    }
    std::filesystem::remove_all(home);
}

void BM_PageRoundTripMainThread(benchmark::State& state) {
    round_trip(state, "app_version");
}
BENCHMARK(BM_PageRoundTripMainThread)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20);

void BM_PageRoundTripTask(benchmark::State& state) {
    round_trip(state, "cached_dives");
}
BENCHMARK(BM_PageRoundTripTask)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

// The page's frames (intervals between animation frames), idle for a few
// seconds and then while the simulated dive computer is read at full speed:
// 200 dives of an hour, one "import-progress" event per 256-byte read. The
// page also keeps the progress events it receives and, once the read is over,
// hashes them: they must be every one the download sent, in order.
// One control line: the page's frame recorder and progress counter.
constexpr const char* kFrameRecorder =
    "eval (() => {"
    "  const r = { frames: [], last: 0, clicked: 0, first: 0, latest: 0, payloads: [],"
    "              inside: 0, evaluations: 0, script_ms: 0 };"
    "  window.__bench = r;"
    "  const tick = (t) => {"
    "    if (r.last) r.frames.push([r.last, t]);"
    "    r.last = t;"
    "    requestAnimationFrame(tick);"
    "  };"
    "  requestAnimationFrame(tick);"
    "  window.qvl.listen('import-progress', (p) => {"
    "    r.latest = performance.now();"
    "    if (!r.first) r.first = r.latest;"
    "    if (!r.inside) {"
    "      r.inside = r.latest; r.evaluations += 1;"
    "      queueMicrotask(() => {"
    "        r.script_ms = Math.max(r.script_ms, performance.now() - r.inside); r.inside = 0; });"
    "    }"
    "    r.payloads.push(p);"
    "  });"
    "})()";

// One control line: reports the frames before the click (idle) and those
// that overlap the stream of progress events (download).
constexpr const char* kFrameReport =
    "eval (() => {"
    "  const r = window.__bench;"
    "  let hash = 2166136261;"
    "  for (const p of r.payloads) {"
    "    const text = JSON.stringify(p) + '\\n';"
    "    for (let i = 0; i < text.length; i++)"
    "      hash = Math.imul(hash ^ text.charCodeAt(i), 16777619) >>> 0;"
    "  }"
    "  const p95 = (a) => { const s = [...a].sort((x, y) => x - y);"
    "                       return s.length ? s[Math.floor(s.length * 0.95)] : 0; };"
    "  const idle = r.frames.filter(([a, b]) => b <= r.clicked).map(([a, b]) => b - a);"
    "  const busy = r.frames.filter(([a, b]) => b > r.first && a < r.latest)"
    "                       .map(([a, b]) => b - a);"
    "  window.qvl.invoke('test_report', {kind: 'frames', value: {"
    "    idle: p95(idle), download: p95(busy), max: Math.max(0, ...busy), count: busy.length,"
    "    stream_ms: r.latest - r.first, evaluations: r.evaluations, script_ms: r.script_ms,"
    "    received: r.payloads.length, hash}});"
    "})()";

// Reports `expression` as `kind` once it is true-ish, polling every 50 ms.
std::string report_when(const std::string& kind, const std::string& expression) {
    return "eval (function poll(){ const v = (" + expression +
           "); if (v) window.qvl.invoke('test_report', {kind: '" + kind +
           "', value: v}); else setTimeout(poll, 50); })()";
}

nlohmann::json report_value(const std::string& line) {
    const size_t value = line.find(' ', std::string("REPORT ").size());
    return nlohmann::json::parse(line.substr(value + 1));
}

void BM_FramesDuringFastDownload(benchmark::State& state) {
    qvl::fake::FakeCloud cloud;
    const qvl::Result<qvl::auth::StoredSession> session =
        qvl::auth::session_from_tokens(cloud.token_reply());
    std::vector<double> idle_p95, download_p95, ratio;
    for (auto _ : state) {
        char pattern[] = "/tmp/qvl-page-bench-XXXXXX";
        const std::filesystem::path home = mkdtemp(pattern);
        {
            qvl::testing::ShellProcess app(
                home, {"--cloud", cloud.url(), "--session", qvl::auth::session_json(*session),
                       "--dives", "200", "--dive-minutes", "60"});
            const bool started = app.wait_for("CALL auth_status", 60s).has_value();
            app.send(report_when("device", "document.querySelector('.device') !== null"));
            if (!started || !app.wait_for("REPORT device", 120s)) {
                state.SkipWithError("the page found no device");
                break;
            }
            app.send(kFrameRecorder);
            std::this_thread::sleep_for(4s);
            const auto download_start = std::chrono::steady_clock::now();
            app.send(
                "eval window.__bench.clicked = performance.now(); "
                "document.querySelector('.device').click()");
            app.send(report_when("read",
                                 "!document.getElementById('stage-review').hidden && "
                                 "(window.__bench.mark = 'done')"));
            if (!app.wait_for("REPORT read", 600s)) {
                state.SkipWithError("the download did not end");
                break;
            }
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - download_start)
                    .count();
            app.send(kFrameReport);
            const auto frames = app.wait_for("REPORT frames", 30s);
            app.send("progress-sent");
            const auto sent = app.wait_for("PROGRESS-SENT", 30s);
            if (!frames || !sent) {
                state.SkipWithError("no report from the page");
                break;
            }
            const nlohmann::json value = report_value(*frames);
            const std::string expected = std::to_string(value["received"].get<uint64_t>()) + " " +
                                         std::to_string(value["hash"].get<uint64_t>());
            if (sent->substr(std::string("PROGRESS-SENT ").size()) != expected) {
                state.SkipWithError(("the page received other progress events than were sent: " +
                                     *sent + " vs " + expected)
                                        .c_str());
                break;
            }
            state.SetIterationTime(seconds);
            idle_p95.push_back(value["idle"].get<double>());
            download_p95.push_back(value["download"].get<double>());
            ratio.push_back(download_p95.back() / idle_p95.back());
            state.counters["events"] = value["received"].get<double>();
            state.counters["download_max_ms"] = value["max"].get<double>();
            state.counters["download_frames"] = value["count"].get<double>();
            state.counters["stream_s"] = value["stream_ms"].get<double>() / 1000.0;
            state.counters["evaluations"] = value["evaluations"].get<double>();
            state.counters["longest_evaluation_ms"] = value["script_ms"].get<double>();
        }
        std::filesystem::remove_all(home);
    }
    if (ratio.empty()) return;
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["idle_p95_ms"] = median(idle_p95);
    state.counters["download_p95_ms"] = median(download_p95);
    state.counters["p95_ratio"] = median(ratio);
}
BENCHMARK(BM_FramesDuringFastDownload)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
