// The batch form of jbigtool: many files converted by a pool of worker
// threads, with a progress line on a terminal and messages that several
// threads may write at once.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace jbt {

// Writes one line ("\n" is added) to standard error. Lines from different
// threads never mix; while a progress line is shown it is cleared first and
// drawn again after.
void messageLine(const std::string& text);

// What one file's conversion reports back to the pool.
struct FileOutcome {
    bool ok = false;
    double pixels = 0;  // pixels converted (for the rate)
};

struct BatchTotals {
    std::size_t files = 0;
    std::size_t failed = 0;
    double pixels = 0;   // of the files that succeeded
    double seconds = 0;  // wall time from the first file started to the last done
    unsigned threads = 0;
};

// Calls work(i) for every i below count on min(threads, count) worker
// threads; each i is taken by exactly one worker, in rising order. work
// reports its own failures (through messageLine) and must not throw. With
// progress, a line "N/M files, R Mpixel/s" on standard error is rewritten
// as files finish.
BatchTotals runBatch(std::size_t count, unsigned threads, bool progress,
                     const std::function<FileOutcome(std::size_t)>& work);

// A progress line for one long conversion, on standard error when it is a
// terminal: "jbigtool: TEXT: N s", shown once the work has taken
// delaySeconds (at once for 0 or less), redrawn every half second, and
// cleared when this goes away. Lines written through messageLine meanwhile
// keep to lines of their own.
class ProgressLine {
public:
    ProgressLine(std::string text, double delaySeconds);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Seconds before the progress line of one file appears: the environment's
// JBIGTOOL_PROGRESS_DELAY when it holds a number, else 1.
double progressDelay();

// Worker threads when -j is not given: the processors this process may use.
unsigned defaultThreads();

// The largest -j accepted.
inline constexpr unsigned kMaxThreads = 256;

}  // namespace jbt
