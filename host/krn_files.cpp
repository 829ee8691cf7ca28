// File services of the stand-in kernel: krnOpen / krnRead / krnWrite /
// krnSeek / krnClose over POSIX files and over named in-memory files
// ("mem:..."), with a per-call read cap and a total write limit that act on
// every handle.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace {

constexpr int32_t KNOWN_OPEN_FLAGS = 0x8000 | 0x0200 | 0x0100 | 0x0002;
constexpr int32_t FLAG_BINARY = 0x8000;
constexpr int32_t FLAG_RDWR = 0x0002;
constexpr int32_t FLAG_CREAT = 0x0100;
constexpr int32_t FLAG_TRUNC = 0x0200;

#ifdef _WIN32
// Windows translates line ends unless a file is opened in binary mode.
constexpr int NATIVE_OPEN_FLAGS = O_BINARY | O_NOINHERIT;
#else
constexpr int NATIVE_OPEN_FLAGS = O_CLOEXEC;
#endif

struct MemoryFile {
    std::vector<uint8_t> bytes;
    bool writable = false;
};

struct OpenFile {
    int fd = -1;                          // disk file, or -1
    std::shared_ptr<MemoryFile> memory;   // in-memory file, or null
    int64_t position = 0;                 // in-memory files only
    bool writable = false;
};

struct FileState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MemoryFile>> memoryFiles;
    std::map<KrnFile, OpenFile> open;
    std::size_t strayCloses = 0;  // krnClose of a handle that is not open
    uint32_t readCap = 0;
    int64_t writeLeft = -1;  // bytes that may still be written, -1 = no limit
};

FileState& files() {
    static FileState* state = new FileState;  // never destroyed
    return *state;
}

bool isMemoryName(const char* name) { return std::strncmp(name, "mem:", 4) == 0; }

// The lowest handle not in use, starting at 0, as a kernel that numbers its
// handles like file descriptors does: the first file opened gets 0, so every
// caller meets handle 0.
KrnFile takeHandle(const FileState& f) {
    KrnFile h = 0;
    for (const auto& entry : f.open) {  // ordered by handle
        if (entry.first != h) break;
        ++h;
    }
    return h;
}

// Bytes of count that the write limit lets through (and charges).
uint32_t chargeWrite(FileState& f, uint32_t count) {
    if (f.writeLeft < 0) return count;
    uint32_t allowed = uint32_t(std::min<int64_t>(f.writeLeft, count));
    f.writeLeft -= allowed;
    return allowed;
}

}  // namespace

extern "C" KrnFile KRN_CALL krnOpen(const char* name, int32_t flags, int32_t mode) {
    if (!name) return -1;
    if ((flags & ~KNOWN_OPEN_FLAGS) != 0) return -1;
    const bool create = (flags & FLAG_CREAT) != 0;
    const bool truncate = (flags & FLAG_TRUNC) != 0;
    const bool readWrite = (flags & FLAG_RDWR) != 0;
    if ((create || truncate) && !readWrite) return -1;  // a read-only create is meaningless here
    (void)FLAG_BINARY;

    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    OpenFile entry;
    entry.writable = readWrite;
    if (isMemoryName(name)) {
        auto it = f.memoryFiles.find(name);
        if (create) {
            if (it != f.memoryFiles.end() && !it->second->writable) return -1;
            if (it == f.memoryFiles.end()) {
                auto file = std::make_shared<MemoryFile>();
                file->writable = true;
                it = f.memoryFiles.emplace(name, std::move(file)).first;
            }
            if (truncate) it->second->bytes.clear();
        } else {
            if (it == f.memoryFiles.end()) return -1;
            if (readWrite && !it->second->writable) return -1;
        }
        entry.memory = it->second;
    } else {
        int oflags = NATIVE_OPEN_FLAGS | (readWrite ? O_RDWR : O_RDONLY);
        if (create) oflags |= O_CREAT;
        if (truncate) oflags |= O_TRUNC;
        // A created file stays readable by its owner whatever mode asks.
        mode_t perms = S_IRUSR;
        if (mode & KRN_MODE_WRITE) perms |= S_IWUSR;
        int fd = ::open(name, oflags, perms);
        if (fd < 0) return -1;
        entry.fd = fd;
    }
    KrnFile handle = takeHandle(f);
    f.open.emplace(handle, std::move(entry));
    return handle;
}

// Disk reads and writes run outside the table's lock (a handle belongs to
// one request, which does not close it while reading), so that requests on
// several threads do not wait for each other's system calls.
extern "C" int32_t KRN_CALL krnRead(KrnFile file, void* buffer, uint32_t count) {
    FileState& f = files();
    std::unique_lock<std::mutex> lock(f.mutex);
    auto it = f.open.find(file);
    if (it == f.open.end() || (!buffer && count != 0)) return -1;
    OpenFile& o = it->second;
    uint32_t want = std::min<uint32_t>(count, INT32_MAX);
    if (f.readCap != 0) want = std::min(want, f.readCap);
    if (o.memory) {
        const int64_t size = int64_t(o.memory->bytes.size());
        int64_t n = std::clamp<int64_t>(size - o.position, 0, want);
        if (n > 0) std::memcpy(buffer, o.memory->bytes.data() + o.position, std::size_t(n));
        o.position += n;
        return int32_t(n);
    }
    const int fd = o.fd;
    lock.unlock();
    uint32_t done = 0;
    while (done < want) {
        ssize_t r = ::read(fd, static_cast<uint8_t*>(buffer) + done, want - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return done ? int32_t(done) : -1;
        }
        if (r == 0) break;
        done += uint32_t(r);
    }
    return int32_t(done);
}

extern "C" int32_t KRN_CALL krnWrite(KrnFile file, const void* buffer, uint32_t count) {
    FileState& f = files();
    std::unique_lock<std::mutex> lock(f.mutex);
    auto it = f.open.find(file);
    if (it == f.open.end() || !it->second.writable) return -1;
    OpenFile& o = it->second;
    if (count == 0) {  // end the file at the current position
        if (o.memory) {
            o.memory->bytes.resize(std::size_t(o.position));
            return 0;
        }
        off_t pos = ::lseek(o.fd, 0, SEEK_CUR);
        if (pos < 0 || ::ftruncate(o.fd, pos) != 0) return -1;
        return 0;
    }
    if (!buffer) return -1;
    uint32_t allowed = chargeWrite(f, std::min<uint32_t>(count, INT32_MAX));
    if (o.memory) {
        std::vector<uint8_t>& bytes = o.memory->bytes;
        const std::size_t end = std::size_t(o.position) + allowed;
        if (bytes.size() < end) bytes.resize(end, 0);  // a gap after the old end reads as zeros
        if (allowed) std::memcpy(bytes.data() + o.position, buffer, allowed);
        o.position += allowed;
        return int32_t(allowed);
    }
    const int fd = o.fd;
    lock.unlock();
    uint32_t done = 0;
    while (done < allowed) {
        ssize_t w = ::write(fd, static_cast<const uint8_t*>(buffer) + done, allowed - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return done ? int32_t(done) : -1;
        }
        done += uint32_t(w);
    }
    return int32_t(done);
}

extern "C" int32_t KRN_CALL krnSeek(KrnFile file, int32_t offset, int32_t origin) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.open.find(file);
    if (it == f.open.end()) return -1;
    OpenFile& o = it->second;
    if (o.memory) {
        int64_t base;
        switch (origin) {
            case KRN_SEEK_SET: base = 0; break;
            case KRN_SEEK_CUR: base = o.position; break;
            case KRN_SEEK_END: base = int64_t(o.memory->bytes.size()); break;
            default: return -1;
        }
        int64_t target = base + offset;
        if (target < 0 || target > INT32_MAX) return -1;
        o.position = target;
        return int32_t(target);
    }
    int whence;
    switch (origin) {
        case KRN_SEEK_SET: whence = SEEK_SET; break;
        case KRN_SEEK_CUR: whence = SEEK_CUR; break;
        case KRN_SEEK_END: whence = SEEK_END; break;
        default: return -1;
    }
    off_t old = ::lseek(o.fd, 0, SEEK_CUR);
    off_t pos = ::lseek(o.fd, offset, whence);
    if (pos < 0) return -1;
    if (pos > INT32_MAX) {
        ::lseek(o.fd, old, SEEK_SET);
        return -1;
    }
    return int32_t(pos);
}

extern "C" void KRN_CALL krnClose(KrnFile file) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.open.find(file);
    if (it == f.open.end()) {
        ++f.strayCloses;
        return;
    }
    if (it->second.fd >= 0) ::close(it->second.fd);
    f.open.erase(it);
}

namespace host {

void setReadCap(uint32_t k) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.readCap = k;
}

void setWriteLimit(int64_t n) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.writeLeft = n < 0 ? -1 : n;
}

void addMemoryFile(const std::string& name, std::vector<uint8_t> bytes) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto file = std::make_shared<MemoryFile>();
    file->bytes = std::move(bytes);
    file->writable = false;
    f.memoryFiles[name] = std::move(file);  // open handles keep the old contents
}

bool hasMemoryFile(const std::string& name) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.memoryFiles.count(name) != 0;
}

std::vector<uint8_t> memoryFile(const std::string& name) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.memoryFiles.find(name);
    return it == f.memoryFiles.end() ? std::vector<uint8_t>{} : it->second->bytes;
}

void removeMemoryFile(const std::string& name) {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    f.memoryFiles.erase(name);
}

std::size_t openHandles() {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.open.size();
}

std::size_t strayCloses() {
    FileState& f = files();
    std::lock_guard<std::mutex> lock(f.mutex);
    return f.strayCloses;
}

}  // namespace host
