/*
 * Runs numbered jobs on a pool of threads and keeps a progress line and messages from colliding on
 * standard error. Whoever writes there locks one shared Console, which remembers the line on the
 * screen so that a message can erase and redraw it. Workers draw indexes from an atomic counter
 * and add up outcomes under a second mutex, taken before the console's. A single long job uses
 * ProgressLine instead, whose own thread redraws the line until the destructor wakes and joins it.
 */
#include "tools/batch.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace jbt {

namespace {

using Clock = std::chrono::steady_clock;

// Standard error as the pool shares it.
struct Console {
    std::mutex mutex;
    bool progressShown = false;  // a progress line is on the screen
    std::string progress;        // its text
    Clock::time_point lastDrawn{};
};

Console& console() {
    static Console c;
    return c;
}

// "\r" + the line, with the rest of the old line cleared. Console locked.
void drawProgress(Console& c) {
    std::fprintf(stderr, "\r%s\033[K", c.progress.c_str());
    std::fflush(stderr);
    c.progressShown = true;
    c.lastDrawn = Clock::now();
}

// 50,000,000 pixels in 4 seconds give 12.5 Mpixel/s; with no time elapsed the rate is 0 rather
// than a division by zero.
std::string progressText(std::size_t done, std::size_t count, std::size_t failed, double pixels, double seconds) {
    char text[160];
    const double rate = seconds > 0 ? pixels / 1e6 / seconds : 0.0;
    if (failed)
        std::snprintf(text, sizeof text, "jbigtool: %zu/%zu files, %zu failed, %.1f Mpixel/s", done, count, failed, rate);
    else
        std::snprintf(text, sizeof text, "jbigtool: %zu/%zu files, %.1f Mpixel/s", done, count, rate);
    return text;
}

}  // namespace

void messageLine(const std::string& text) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.progressShown) std::fputs("\r\033[K", stderr);
    std::fprintf(stderr, "%s\n", text.c_str());
    if (c.progressShown) drawProgress(c);
    else std::fflush(stderr);
}

// Held by both the object and its thread. The mutex guards done; text and start are set before the
// thread starts and only read afterwards.
struct ProgressLine::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::string text;
    Clock::time_point start;
};

namespace {

// Locks the console itself, so the caller must not hold that lock. The redraw thread calls it
// holding the State's mutex: that one comes first, the console's second.
void drawElapsed(const ProgressLine::State& s) {
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    const double seconds = std::chrono::duration<double>(Clock::now() - s.start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, ": %.0f s", seconds);
    c.progress = "jbigtool: " + s.text + elapsed;
    drawProgress(c);
}

}  // namespace

ProgressLine::ProgressLine(std::string text, double delaySeconds) : state_(std::make_shared<State>()) {
    // Without a terminal no thread is started, and the destructor returns at its joinable() test.
    if (!isatty(STDERR_FILENO)) return;
    state_->text = std::move(text);
    state_->start = Clock::now();
    if (delaySeconds <= 0) drawElapsed(*state_);
    // A delay of 2 draws at 2 s, 2.5 s, 3 s and so on; a delay of 0 has drawn already, so the
    // thread begins at 0.5 s.
    const auto first = state_->start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(delaySeconds > 0 ? delaySeconds : 0.5));
    thread_ = std::thread([s = state_, first] {
        std::unique_lock<std::mutex> lock(s->mutex);
        // wait_until returns false on a timeout, which draws, and true once done is set, which
        // ends the loop.
        for (Clock::time_point next = first; !s->wake.wait_until(lock, next, [&] { return s->done; });
             next += std::chrono::milliseconds(500))
            drawElapsed(*s);
    });
}

ProgressLine::~ProgressLine() {
    if (!thread_.joinable()) return;
    {
        // Set under the lock, or the wake-up could fall between the thread's test of done and its
        // wait.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->done = true;
    }
    state_->wake.notify_all();
    // Joined before the line is erased, so no late redraw can bring it back.
    thread_.join();
    Console& c = console();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.progressShown) std::fputs("\r\033[K", stderr);
    c.progressShown = false;
    std::fflush(stderr);
}

double progressDelay() {
    const char* text = std::getenv("JBIGTOOL_PROGRESS_DELAY");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a number: "2.5" gives 2.5, "2s" gives 1.
    return end && *end == '\0' ? value : 1.0;
}

unsigned defaultThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return std::min(unsigned(n), kMaxThreads);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1u : std::min(n, kMaxThreads);
}

BatchTotals runBatch(std::size_t count, unsigned threads, bool progress,
                     const std::function<FileOutcome(std::size_t)>& work) {
    BatchTotals totals;
    totals.files = count;
    // 8 threads for 3 files become 3, and 0 threads become 1.
    totals.threads = unsigned(std::max<std::size_t>(1, std::min<std::size_t>(std::max(threads, 1u), count)));
    if (count == 0) return totals;

    std::atomic<std::size_t> next{0};
    std::mutex doneMutex;  // guards the counters below
    std::size_t done = 0, failed = 0;
    double pixels = 0;
    const Clock::time_point start = Clock::now();
    Console& c = console();

    auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            const FileOutcome outcome = work(i);
            // Held while drawing too, so the counts shown never run backwards.
            std::lock_guard<std::mutex> lock(doneMutex);
            ++done;
            if (outcome.ok) pixels += outcome.pixels;
            else ++failed;
            if (progress) {
                std::lock_guard<std::mutex> consoleLock(c.mutex);
                const Clock::time_point now = Clock::now();
                // At most about ten redraws a second, and always the last.
                if (done == count || !c.progressShown || now - c.lastDrawn >= std::chrono::milliseconds(100)) {
                    c.progress = progressText(done, count, failed, pixels,
                                              std::chrono::duration<double>(now - start).count());
                    drawProgress(c);
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < totals.threads; ++t) pool.emplace_back(worker);
    worker();  // this thread works too
    for (std::thread& t : pool) t.join();

    totals.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    totals.failed = failed;
    totals.pixels = pixels;
    if (progress) {
        // The final line stays on the screen and the cursor moves below it, whereas ProgressLine
        // erases its line.
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.progressShown) std::fputs("\n", stderr);
        c.progressShown = false;
        std::fflush(stderr);
    }
    return totals;
}

}  // namespace jbt
