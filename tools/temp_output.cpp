/*
 * Stages output in a hidden sibling of the final file and moves it into place with a rename, and
 * also holds plain read and write loops for whole files and the standard streams. The expected
 * order is create(), write(), then commit() or discard(); the destructor falls back on discard().
 * While a temporary exists, its name normally also sits in a process-wide slot table, which
 * connects the objects to the signal handler. Failures come back as false with a text in *error.
 */
#include "tools/temp_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace jbt {

namespace {

// Temporary names still to be removed if a signal ends the process. A
// fixed table of fixed buffers, so that the handler needs nothing but
// unlink(). Several threads may create outputs at once (the batch form):
// slots are claimed under a lock, and a slot's flag is set only after its
// name is complete, so the handler never sees half a name.
constexpr int kSlots = 256;
// Includes the terminating zero, so the longest name a slot takes is 4095 characters.
constexpr std::size_t kNameMax = 4096;
char pendingNames[kSlots][kNameMax];
std::atomic<int> pendingUsed[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads these flags");
std::mutex slotMutex;
std::once_flag handlersOnce;

// Restoring the default action before raising again makes the process really die of the signal, so
// its parent sees that cause rather than a normal exit.
extern "C" void removePendingAndExit(int signal) {
    for (int i = 0; i < kSlots; ++i)
        if (pendingUsed[i].load()) unlink(pendingNames[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void installHandlers() {
    std::call_once(handlersOnce, [] {
        for (int s : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction action {};
            action.sa_handler = removePendingAndExit;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
    });
}

// Returns -1 if the name is too long or the table is full. create() still succeeds then: only
// removal by the signal handler is lost, while discard() works from temp_.
int claimSlot(const std::string& name) {
    if (name.size() >= kNameMax) return -1;
    std::lock_guard<std::mutex> lock(slotMutex);
    for (int i = 0; i < kSlots; ++i) {
        if (!pendingUsed[i].load()) {
            std::memcpy(pendingNames[i], name.c_str(), name.size() + 1);
            pendingUsed[i].store(1);
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(slotMutex);
    pendingUsed[slot].store(0);
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

TempOutput::TempOutput(std::string finalPath) : final_(std::move(finalPath)) {}

TempOutput::~TempOutput() { discard(); }

// For "out/a.jbg" the pattern is "out/.a.jbg.XXXXXX". Keeping the folder matters because rename()
// cannot cross file systems. A path ending in '/' leaves an empty base and is refused.
bool TempOutput::create(std::string* error) {
    installHandlers();
    const auto slash = final_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    if (base.empty()) {
        *error = "not a file name";
        return false;
    }
    struct stat st {};
    // Caught here because otherwise the rename in commit() would fail only after all the work. A
    // failing stat() is no error: the final file usually doesn't exist yet.
    if (stat(final_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "is a folder";
        return false;
    }
    std::string pattern = dir + "." + base + ".XXXXXX";
    // mkstemp() overwrites the X characters in place, so it needs a writable, zero-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create the output file: " + errnoText();
        return false;
    }
    close(fd);
    temp_ = name.data();
    slot_ = claimSlot(temp_);
    return true;
}

bool TempOutput::write(const std::vector<uint8_t>& bytes, std::string* error) {
    // Without O_CREAT, this fails if create() has not made the file or it has since vanished.
    const int fd = open(temp_.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        *error = "cannot write the output file: " + errnoText();
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes; done marks where the next one resumes.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write the output file: " + errnoText();
            close(fd);
            return false;
        }
        done += std::size_t(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) {
        *error = "cannot write the output file: " + errnoText();
        return false;
    }
    return true;
}

bool TempOutput::commit(std::string* error) {
    if (temp_.empty()) {
        *error = "no output file was created";
        return false;
    }
    // mkstemp made the file private; give it what a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(temp_.c_str(), 0666 & ~mask);
    if (rename(temp_.c_str(), final_.c_str()) != 0) {
        *error = "cannot rename the output file into place: " + errnoText();
        discard();
        return false;
    }
    // Released only after the rename; a signal in between merely tries to unlink a name that is
    // gone.
    releaseSlot(slot_);
    slot_ = -1;
    temp_.clear();
    return true;
}

void TempOutput::discard() {
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        temp_.clear();
    }
    releaseSlot(slot_);
    // Forgetting the number keeps a second discard() from freeing a slot that another object has
    // claimed since.
    slot_ = -1;
}

bool writeStdout(const std::vector<uint8_t>& bytes, std::string* error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write to standard output: " + errnoText();
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// *bytes is replaced, not appended to; after a read error it holds what arrived before it.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    const bool useStdin = path == "-";
    const int fd = useStdin ? STDIN_FILENO : open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *error = "cannot open: " + errnoText();
        return false;
    }
    struct stat st {};
    // open() with O_RDONLY succeeds on a folder, so it has to be recognised here.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "is a folder";
        if (!useStdin) close(fd);
        return false;
    }
    bytes->clear();
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read: " + errnoText();
            if (!useStdin) close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
    if (!useStdin) close(fd);
    return true;
}

}  // namespace jbt
