// Output files that appear complete or not at all: the data go to a
// temporary file in the same folder, which is renamed over the final name
// only once everything was written. A TempOutput that is destroyed (or a
// process that is interrupted by SIGINT, SIGTERM or SIGHUP) without commit()
// removes its temporary file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace jbt {

class TempOutput {
public:
    explicit TempOutput(std::string finalPath);
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    // Creates the temporary file (empty). False with a reason on failure.
    bool create(std::string* error);
    // Name of the temporary file, valid after create().
    const std::string& tempPath() const { return temp_; }
    const std::string& finalPath() const { return final_; }
    // Replaces the temporary file's content by these bytes.
    bool write(const std::vector<uint8_t>& bytes, std::string* error);
    // Gives the file the usual permissions and renames it to the final name.
    bool commit(std::string* error);
    // Removes the temporary file now.
    void discard();

private:
    std::string final_;
    std::string temp_;
    int slot_ = -1;
};

// Writes all bytes to standard output; false with a reason on failure.
bool writeStdout(const std::vector<uint8_t>& bytes, std::string* error);
// Reads a whole file ("-": standard input); false with a reason on failure.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace jbt
