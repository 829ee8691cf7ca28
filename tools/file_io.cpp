/*
 * Reads inputs whole or in pieces, and writes outputs so that an existing regular file is replaced
 * only once its new content is complete. An output goes through prepare, write and commit in that
 * order: prepare follows links, compares the target with the inputs and picks a mode, write fills
 * a temporary file in the target's folder, and commit links or renames it into place. Standard
 * output and special files are written directly. discard, which the destructor also runs, removes
 * whatever was not committed. Named temporaries are listed in a process-wide table, from which a
 * signal handler unlinks them.
 */
#include "tools/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace jbt {

namespace {

// Named temporary files still to be removed if a signal ends the process.
// A fixed table of fixed buffers, so that the handler needs nothing but
// unlink(). Several threads may create outputs at once (the batch form):
// slots are claimed under a lock, and a slot's flag is set only after its
// name is complete, so the handler never sees half a name.
constexpr int kSlots = 256;
// Includes the closing NUL, so the longest name that gets a slot has 4095 bytes.
constexpr std::size_t kNameMax = 4096;
char pendingNames[kSlots][kNameMax];
std::atomic<int> pendingUsed[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads these flags");
std::mutex slotMutex;
std::once_flag handlersOnce;

// After the clean-up the default action is restored and the signal raised again, so the parent
// process sees a death by that signal. The signal is blocked while its handler runs, so the raised
// one takes effect on return.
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

// Returns -1 when the name is too long or the table is full; releaseSlot takes that as nothing to
// release.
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

// Sets the caller's slot to -1, so a second release cannot free a slot that another thread has
// claimed since.
void releaseSlot(int* slot) {
    if (*slot < 0) return;
    std::lock_guard<std::mutex> lock(slotMutex);
    pendingUsed[*slot].store(0);
    *slot = -1;
}

// The default argument is evaluated at each call, so errno is read at that moment; a call in
// between that may change errno needs it saved first.
std::string errnoText(int error = errno) { return std::strerror(error); }

// "dir/name" -> "dir/", "name" -> "".
std::string folderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// "dir/" gives an empty string, by which prepare recognises a name that ends in a slash.
std::string baseOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name with symbolic links in its last part followed, as open() would:
// a dangling link gives the name of the file that writing would create.
bool followLinks(const std::string& name, std::string* target, std::string* error) {
    std::string path = name;
    // The bound stops links that point at each other; running out of hops is reported as ELOOP.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A failed lstat also ends the search without an error: the name may simply not exist yet,
        // and prepare's own stat sorts out the other causes.
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = path;
            return true;
        }
        // Some file systems, /proc among them, report a size of 0 for a link, hence the fixed size
        // as fallback.
        std::vector<char> link(st.st_size > 0 ? std::size_t(st.st_size) + 1 : 4096);
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0) {
            *error = errnoText();
            return false;
        }
        // readlink adds no closing NUL, so the length comes from its result.
        const std::string to(link.data(), std::size_t(n));
        // A relative link counts from the folder that holds it: "a/link" pointing to "../b"
        // becomes "a/../b".
        path = !to.empty() && to[0] == '/' ? to : folderOf(path) + to;
    }
    *error = errnoText(ELOOP);
    return false;
}

// The process's file-creation mask, read without changing it where the
// system tells it (changing it would race with other threads' creations).
mode_t creationMask() {
    // Determined once, at the first call, and kept for the rest of the process.
    static const mode_t mask = [] {
        if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    found = true;
                    break;
                }
            std::fclose(status);
            if (found) return mode_t(value);
        }
        // umask() can tell the mask only by setting another, so it is changed and put back at
        // once.
        const mode_t old = umask(022);
        umask(old);
        return old;
    }();
    return mask;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes, std::string* error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing would repeat forever, so it is reported as a full device.
        if (n <= 0) {
            *error = errnoText(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

const char* const kTerminal = "binary output is not written to a terminal; redirect it or name a file";

// Unpredictable suffixes for the names of temporary files.
std::string randomSuffix() {
    static std::mutex mutex;
    // One generator serves all threads, so each draw happens under the mutex.
    static std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::lock_guard<std::mutex> lock(mutex);
    std::string text(6, 'x');
    // The - 1 leaves out the string's closing NUL, so 62 characters can be drawn.
    for (char& c : text) c = letters[random() % (sizeof letters - 1)];
    return text;
}

}  // namespace

// Standard input is not owned and stays open.
InputStream::~InputStream() {
    if (ownsFd_ && fd_ >= 0) close(fd_);
}

bool InputStream::open(const std::string& name, InputFile* input, std::string* error) {
    input->name = name;
    input->bytes.clear();
    input->identity = FileIdentity{};
    const bool useStdin = name == "-";
    const int fd = useStdin ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText();
        return false;
    }
    // Stored before the checks below, so the destructor closes the file when one of them fails.
    fd_ = fd;
    ownsFd_ = !useStdin;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = errnoText();
        return false;
    }
    // A directory can be opened for reading, so it is refused here rather than at the first read.
    if (S_ISDIR(st.st_mode)) {
        *error = errnoText(EISDIR);
        return false;
    }
    // Device and inode identify the file whatever name it was opened by; prepare compares them to
    // keep an output from overwriting its input.
    input->identity = FileIdentity{st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
    return true;
}

long InputStream::read(uint8_t* buffer, std::size_t size, std::string* error) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) *error = errnoText();
        return long(n);
    }
}

bool readInput(const std::string& name, InputFile* input, std::string* error) {
    InputStream stream;
    if (!stream.open(name, input, error)) return false;
    // The size just reserves memory. The loop below reads to the end of the input, so a failed
    // stat or a file that grows does no harm.
    if (input->identity.regular) {
        struct stat st {};
        if (stat(name.c_str(), &st) == 0 && st.st_size > 0) input->bytes.reserve(std::size_t(st.st_size));
    }
    uint8_t buffer[65536];
    for (;;) {
        const long n = stream.read(buffer, sizeof buffer, error);
        if (n < 0) return false;
        if (n == 0) break;
        input->bytes.insert(input->bytes.end(), buffer, buffer + n);
    }
    return true;
}

OutputFile::OutputFile(std::string name, OutputOptions options) : name_(std::move(name)), options_(options) {}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::prepare(const std::vector<const InputFile*>& inputs, std::string* error) {
    // The input that this file is, if any.
    auto inputOf = [&](const struct stat& st) -> const InputFile* {
        // Terminals, pipes and devices may serve as input and output at once, so only regular
        // files are compared.
        if (!S_ISREG(st.st_mode)) return nullptr;
        for (const InputFile* in : inputs)
            if (in->identity.regular && in->identity.device == st.st_dev && in->identity.inode == st.st_ino)
                return in;
        return nullptr;
    };
    auto sameAsInput = [&](const InputFile* in) {
        *error = "is the same file as the input" + (in->name == name_ ? std::string() : " " + in->name) +
                 "; nothing was written";
        return false;
    };
    if (name_ == "-") {
        mode_ = Mode::Stdout;
        struct stat st {};
        // Standard output may be redirected into the very file that is being read.
        if (fstat(STDOUT_FILENO, &st) == 0) {
            if (const InputFile* in = inputOf(st)) return sameAsInput(in);
        }
        if (options_.refuseTerminal && isatty(STDOUT_FILENO)) {
            *error = kTerminal;
            return false;
        }
        return true;
    }
    if (name_.empty()) {
        *error = "not a file name";
        return false;
    }
    struct stat named {};
    // lstat does not follow links, so a dangling link counts as existing too. commit tests again,
    // because a file may appear in the meantime.
    if (options_.noClobber && lstat(name_.c_str(), &named) == 0) {
        *error = "already exists (--no-clobber)";
        return false;
    }
    // From here on the link's target is what gets replaced, so the link itself survives.
    if (!followLinks(name_, &target_, error)) return false;
    struct stat st {};
    if (stat(target_.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *error = errnoText();
            return false;
        }
        if (baseOf(target_).empty()) {
            *error = errnoText(EISDIR);
            return false;
        }
        mode_ = Mode::Replace;
        exists_ = false;
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = errnoText(EISDIR);
        return false;
    }
    // Renaming over a device or pipe would put a regular file in its place, so these are opened
    // and written to instead.
    if (!S_ISREG(st.st_mode)) {
        mode_ = Mode::Direct;
        return true;
    }
    if (const InputFile* in = inputOf(st)) return sameAsInput(in);
    mode_ = Mode::Replace;
    exists_ = true;
    // The permission bits with set-user-ID, set-group-ID and sticky, for write() to apply to the
    // new file.
    keepMode_ = st.st_mode & 07777;
    keepUid_ = st.st_uid;
    keepGid_ = st.st_gid;
    return true;
}

bool OutputFile::write(const std::vector<uint8_t>& bytes, std::string* error) {
    switch (mode_) {
        case Mode::Unprepared:
            *error = "the output was not prepared";
            return false;
        case Mode::Stdout:
            return writeAll(STDOUT_FILENO, bytes, error);
        case Mode::Direct: {
            const int fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                *error = errnoText();
                return false;
            }
            if (options_.refuseTerminal && isatty(fd)) {
                close(fd);
                *error = kTerminal;
                return false;
            }
            const bool written = writeAll(fd, bytes, error);
            // A failed close can be the first news of a write error, but it does not replace the
            // message of an earlier one.
            if (close(fd) != 0 && written) {
                *error = errnoText();
                return false;
            }
            return written;
        }
        case Mode::Replace:
            break;
    }
    installHandlers();
    // The temporary shares the target's folder because rename and link do not work across file
    // systems.
    const std::string folder = folderOf(target_);
    unnamed_ = false;
#ifdef O_TMPFILE
    // Linking an unnamed file into place goes through /proc/self/fd.
    if (options_.unnamedTemporary && access("/proc/self/fd", X_OK) == 0) {
        // A file without a name vanishes when it is closed, even if the process is killed, so it
        // needs no slot in the table yet.
        fd_ = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // These codes mean that the kernel or file system lacks unnamed files, and the named
            // form below takes over; any other error is final.
            unnamed_ = true;
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) {
            *error = errnoText();
            return false;
        }
    }
#endif
    if (!unnamed_) {
        // "out/a.jbg" gives "out/.a.jbg.XXXXXX". mkostemp writes the chosen name into its
        // argument, hence the modifiable copy.
        std::string pattern = folder + "." + baseOf(target_) + ".XXXXXX";
        std::vector<char> temp(pattern.begin(), pattern.end());
        temp.push_back('\0');
        fd_ = mkostemp(temp.data(), O_CLOEXEC);
        if (fd_ < 0) {
            *error = errnoText();
            return false;
        }
        tempName_ = temp.data();
        slot_ = claimSlot(tempName_);
    }
    // What the replaced file had, or what a new file gets.
    if (exists_ && (keepUid_ != geteuid() || keepGid_ != getegid())) {
        // Comes before fchmod, since a change of owner can clear the set-user-ID and set-group-ID
        // bits.
        if (fchown(fd_, keepUid_, keepGid_) != 0) {
            // Not permitted: the new file belongs to this process's user.
        }
    }
    // The temporary was created with mode 0600, and fchmod ignores the creation mask, so it is
    // applied by hand: mask 022 turns 0666 into 0644.
    fchmod(fd_, exists_ ? keepMode_ : (0666 & ~creationMask()));
    if (!writeAll(fd_, bytes, error)) {
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string* error) {
    if (mode_ == Mode::Stdout || mode_ == Mode::Direct) return true;
    if (mode_ != Mode::Replace || fd_ < 0) {
        *error = "no output was written";
        return false;
    }
    if (!unnamed_) {
        // Closed before the rename, so that an error reported this late still leaves the old file
        // in place. fd_ is reset either way, or discard would close the number again.
        const int closed = close(fd_);
        fd_ = -1;
        if (closed != 0) {
            *error = errnoText();
            discard();
            return false;
        }
        // RENAME_NOREPLACE tests for the target and moves the file in one step, leaving no gap in
        // which another process could create it.
        const int moved = options_.noClobber
                              ? renameat2(AT_FDCWD, tempName_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE)
                              : rename(tempName_.c_str(), target_.c_str());
        if (moved != 0) {
            *error = errno == EEXIST ? "already exists (--no-clobber)" : errnoText();
            discard();
            return false;
        }
        // The temporary name no longer exists; clearing it keeps discard from unlinking it.
        tempName_.clear();
        releaseSlot(&slot_);
        return true;
    }
    // linkat follows this /proc entry to the open file and so gives the unnamed file a name.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    auto linkTo = [&](const std::string& name) {
        return linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    bool placed = false;
    if (!exists_ || options_.noClobber) {
        // A new name: linked in place at once, and never over a file that
        // appeared meanwhile unless replacing is allowed.
        placed = linkTo(target_);
        // When replacing is allowed, a target that appeared since prepare is no error: placed
        // stays false and the rename below takes over.
        if (!placed && (errno != EEXIST || options_.noClobber)) {
            *error = errno == EEXIST ? "already exists (--no-clobber)" : errnoText();
            discard();
            return false;
        }
    }
    if (!placed) {
        // Replacing: linked under a hidden name, then renamed over the file.
        const std::string prefix = folderOf(target_) + "." + baseOf(target_) + ".";
        // A link cannot replace an existing name, hence the detour. Another suffix is tried only
        // when the candidate is taken; any other error ends the attempt.
        for (int attempt = 0; attempt < 100 && tempName_.empty(); ++attempt) {
            const std::string candidate = prefix + randomSuffix();
            slot_ = claimSlot(candidate);
            if (linkTo(candidate)) {
                tempName_ = candidate;
                break;
            }
            // Saved first, because releasing the slot takes a lock and may change errno.
            const int code = errno;
            releaseSlot(&slot_);
            if (code != EEXIST) {
                *error = errnoText(code);
                discard();
                return false;
            }
        }
        if (tempName_.empty()) {
            *error = errnoText(EEXIST);
            discard();
            return false;
        }
        if (rename(tempName_.c_str(), target_.c_str()) != 0) {
            *error = errnoText();
            discard();
            return false;
        }
        tempName_.clear();
        releaseSlot(&slot_);
    }
    close(fd_);
    fd_ = -1;
    return true;
}

// Each step resets its own field, so a second call finds nothing to do, and after a successful
// commit the placed file is not touched.
void OutputFile::discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!tempName_.empty()) {
        unlink(tempName_.c_str());
        tempName_.clear();
    }
    releaseSlot(&slot_);
}

}  // namespace jbt
