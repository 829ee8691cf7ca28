// The tool's files: inputs read whole, and outputs that appear complete or
// not at all. Nothing here knows about images or JBIG.
//
// An output is one of:
//   - standard output ("-"), written directly;
//   - a device, FIFO or socket (after following symbolic links), written
//     directly: it is never replaced by a regular file;
//   - a regular file or a name that does not exist yet: the bytes go to an
//     unnamed temporary file in the target's folder (Linux O_TMPFILE; a
//     hidden named one where that is not available), which is put in place
//     by rename when complete. A symbolic link is followed and its target
//     replaced; a replaced file keeps its permission bits (and, where the
//     process may, its owner).
// A named temporary file is removed when the OutputFile goes away without
// commit(), and when SIGINT, SIGTERM or SIGHUP ends the process.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jbt {

// Which file an input is, for refusing to write over it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;  // only regular files are compared
};

struct InputFile {
    std::string name;  // as given ("-": standard input)
    std::vector<uint8_t> bytes;
    FileIdentity identity;
};

// Reads a whole file ("-": standard input). False with the system's reason
// ("No such file or directory", "Is a directory", ...) in *error.
bool readInput(const std::string& name, InputFile* input, std::string* error);

// An input read in pieces as they come (a pipe, a large file): open finds
// the file and its identity (input->bytes stays empty), read gives the next
// piece (0 at the end, -1 with the reason in *error), and the destructor
// closes what it opened (never standard input).
class InputStream {
public:
    InputStream() = default;
    ~InputStream();
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    bool open(const std::string& name, InputFile* input, std::string* error);
    long read(uint8_t* buffer, std::size_t size, std::string* error);

private:
    int fd_ = -1;
    bool ownsFd_ = false;
};

struct OutputOptions {
    bool noClobber = false;        // refuse when the name exists
    bool refuseTerminal = true;    // binary output: never to a terminal
    bool unnamedTemporary = true;  // O_TMPFILE where the system has it
};

class OutputFile {
public:
    explicit OutputFile(std::string name, OutputOptions options = {});
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The checks made before any work: follows symbolic links, and refuses
    // a folder, an existing name under noClobber, a terminal, and any of
    // the inputs (same device and inode). Creates nothing. False with a
    // reason in *error.
    bool prepare(const std::vector<const InputFile*>& inputs, std::string* error);
    // Writes all bytes: into the temporary file, or straight into the
    // device, FIFO or standard output. Call once, after prepare().
    bool write(const std::vector<uint8_t>& bytes, std::string* error);
    // Puts the temporary file in place (nothing to do for direct writes).
    bool commit(std::string* error);
    // Drops the temporary file now.
    void discard();

    const std::string& name() const { return name_; }
    // The file that is written: the name with symbolic links followed.
    const std::string& target() const { return target_; }
    // Written directly (standard output, a device, a FIFO).
    bool direct() const { return mode_ == Mode::Direct || mode_ == Mode::Stdout; }

private:
    enum class Mode { Unprepared, Stdout, Direct, Replace };
    std::string name_;
    OutputOptions options_;
    std::string target_;
    Mode mode_ = Mode::Unprepared;
    bool exists_ = false;  // the target exists (and is replaced)
    mode_t keepMode_ = 0;  // its permission bits
    uid_t keepUid_ = 0;
    gid_t keepGid_ = 0;
    int fd_ = -1;            // the temporary file while open
    bool unnamed_ = false;   // fd_ is an O_TMPFILE file
    std::string tempName_;   // the named temporary file, if any
    int slot_ = -1;          // its entry in the signal handler's table
};

}  // namespace jbt
