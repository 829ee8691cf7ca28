// End-to-end tests of jbigtool: the built program is run as a child process
// with its standard streams in files. Every run of the tool also checks, at
// its exit, that the module left no memory allocated and no file open (it
// then fails with status 2), so each successful run below covers that.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_layout.h"
#include "tests/support/test_files.h"
#include "tools/file_io.h"
#include "tools/image_files.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Outcome of one run of the tool. The two strings hold the captured streams byte for byte, zero
// bytes included, so binary output such as a JBIG file sent to "-" can be taken from `out` and
// compared or fed to a later run.
struct ToolRun {
    // Stays -1 until finish() fills it in. An exit code lies in 0 to 255 and a signal is mapped to
    // 128 plus its number, so -1 can't be mistaken for a real result.
    int status = -1;
    std::string out;
    std::string err;
};

// A file that can't be opened gives a stream with nothing to read, so the result is empty, the
// same as for an empty file. finish() relies on this: when a stream was sent to a descriptor of
// the caller's, its capture file was not created and the string simply stays empty.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates an existing file in place instead of replacing it, so its inode, permission bits and
// hard links stay as they were. Tests that need a particular mode set it with chmod after this
// call.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Goes by the string's length, not by a terminator, so zero bytes in the pixel data survive as
// long as the string was built with them.
Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Fixture that gives each test a folder of its own under /tmp. The child changes into that folder
// before it runs, so a bare name in the arguments and path(name) in the test mean the same file. A
// test may have one child running at a time, because the capture files have fixed names.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen letters over the X's, so this has to be a writable array and
        // not a pointer to a literal. If the folder can't be made, the fatal failure in SetUp
        // keeps the test body from running, and dir_ is left unset.
        char pattern[] = "/tmp/jbigtool-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code form reports a failed removal through `ec` instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Joins with the same folder the child uses as its working directory. An absolute name would
    // replace dir_ in the join, so names passed here are relative ones.
    fs::path path(const std::string& name) const { return dir_ / name; }

    // Runs the tool with these arguments; stdin from the given bytes.
    ToolRun tool(const std::vector<std::string>& args, const Bytes* input = nullptr) const {
        // start() and finish() must come in pairs: the first creates the capture files, the second
        // waits, reads and deletes them. Tests that have to act while the child is running call
        // the two themselves.
        return finish(start(args, input));
    }

    // Starts the tool without waiting; its standard output goes to stdoutFd
    // when that is given (a terminal, say), else to a file that finish()
    // reads back.
    pid_t start(const std::vector<std::string>& args, const Bytes* input = nullptr, int stdoutFd = -1,
                int stderrFd = -1, const std::vector<std::pair<std::string, std::string>>& env = {}) const {
        // Fixed names, shared by start() and finish(). A second start() before the first finish()
        // would truncate the files of the run still going. They lie in the work folder, so
        // listing() shows them until finish() has removed them.
        const fs::path inPath = dir_ / ".stdin", outPath = dir_ / ".stdout", errPath = dir_ / ".stderr";
        // Standard input is a regular file in every run, an empty one when the test gives no
        // bytes. The tool therefore meets an end of file at once and can't wait on the terminal or
        // pipe the test program was started from.
        writeFile(inPath, input ? *input : Bytes{});
        // argv points into the strings of `all`, so `all` must be complete before the pointers are
        // taken; adding a string later could move them. The list ends with a null pointer, which
        // execv needs. Everything is built before the fork, and the child sees its own copy of it.
        std::vector<std::string> all{FLT_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child leaves by execv or by _exit, not by returning or by exit(), so it can't carry
        // on with the test or flush the parent's buffered output a second time.
        const pid_t pid = fork();
        if (pid == 0) {
            // These opens happen before the chdir below, which works because dir_ is an absolute
            // path. A caller's descriptor takes the place of the capture file, which is then not
            // created at all.
            const int in = open(inPath.c_str(), O_RDONLY);
            const int out = stdoutFd >= 0 ? stdoutFd : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = stderrFd >= 0 ? stderrFd : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Set in the child, after the fork, so the variables reach this run of the tool and
            // leave the test program's own environment as it is. The last argument makes the value
            // replace an inherited one.
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // 127 is what a shell reports for a command it can't run. The tests expect 0, 1 or 2,
            // so a failed chdir or exec shows up as a wrong status and not as a refusal by the
            // tool. execv returns only when it fails, which is why the second _exit follows it
            // directly.
            if (chdir(dir_.c_str()) != 0) _exit(127);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Blocks until the child has ended. When the child writes to a terminal or FIFO that the test
    // reads, the test has to drain it before calling this, or the child could sit in a full buffer
    // while the parent waits for it. The pid must not have been reaped already.
    ToolRun finish(pid_t pid) const {
        const fs::path inPath = dir_ / ".stdin", outPath = dir_ / ".stdout", errPath = dir_ / ".stderr";
        ToolRun run;
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal becomes 128 plus the signal number, as in a shell: a
        // segmentation fault (signal 11) gives 139. A crash therefore can't pass for one of the
        // tool's own failure codes 1 and 2.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Read after the wait, when the child has finished writing.
        const Bytes o = readFile(outPath), e = readFile(errPath);
        run.out.assign(o.begin(), o.end());
        run.err.assign(e.begin(), e.end());
        // Clears the captures away so that a following listing() shows just what the test and the
        // tool made. remove() returns false for a file that doesn't exist, which is the case for a
        // stream that went to a caller's descriptor.
        fs::remove(inPath);
        fs::remove(outPath);
        fs::remove(errPath);
        return run;
    }

    // Files in the work folder (the tool's leftovers show here).
    std::vector<std::string> listing() const {
        // Looks at the top level only: a folder appears by its name, and what is inside it needs a
        // check of its own. Symbolic links are listed even when they lead nowhere. Directory order
        // is unspecified, hence the sort before tests compare with a fixed list.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Reads back through the tool's own reader, so a wrong file is reported with the reader's
    // reason. EXPECT is used because gtest's ASSERT macros return without a value and so can't
    // stand in a function that returns an image.
    jbt::Image readImageFile(const fs::path& file) const {
        jbt::Image image;
        std::string error;
        EXPECT_TRUE(jbt::readImage(readFile(file), &image, nullptr, &error)) << file << ": " << error;
        return image;
    }

    // Absolute path, set once in SetUp.
    fs::path dir_;
};

// A picture with some structure at any depth: values from a fixed random
// sequence, the low bits vary faster than the high ones.
jbt::Image pattern(uint32_t width, uint32_t height, uint32_t bits, uint32_t seed = 1) {
    // The base is a checkerboard with cells 5 samples wide and 3 rows high, alternating between 0
    // and the largest value, and about one sample in four is replaced by a random one. Raw mt19937
    // output is fixed by the C++ standard, so a seed gives the same picture on every platform.
    jbt::Image image = jbt::makeImage(width, height, bits);
    std::mt19937 random(seed);
    const uint32_t samples = jbt::samplesPerPixel(image);
    // With several samples a pixel, each takes 8 bits and the loop runs over width times samples,
    // so a 40-pixel RGB row has 120 columns. Otherwise the whole pixel is one sample: 12 bits give
    // a limit of 4095.
    const uint32_t sampleBits = samples > 1 ? 8 : bits;
    // Shifting a 32-bit value by 32 is undefined in C++, so the full mask is written out for that
    // case.
    const uint32_t limit = sampleBits >= 32 ? 0xFFFFFFFFu : (1u << sampleBits) - 1;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width * samples; ++x) {
            // For x = 7, y = 0 the sum is 1 + 0, odd, so the sample is at the limit; for x = 7, y
            // = 4 it is 1 + 1, even, so it is 0. The random step below may then overwrite it. The
            // number of draws depends on earlier draws, so changing the loop order changes the
            // rest of the picture.
            uint32_t v = (x / 5 + y / 3) % 2 ? limit : 0;
            if (random() % 4 == 0) v = random() & limit;
            jbt::putPacked(image.row(y), x, sampleBits, v);
        }
    return image;
}

// The ASSERTs here end this function, not the test that called it; the caller goes on after a
// mismatch. Palettes are not compared, so tests that care about colours check them separately.
void expectSamePixels(const jbt::Image& want, const jbt::Image& got, const std::string& what) {
    // The sizes have to agree before the rows are compared, because memcmp reads want.rowBytes()
    // bytes from both images.
    ASSERT_EQ(want.width, got.width) << what;
    ASSERT_EQ(want.height, got.height) << what;
    ASSERT_EQ(want.bitsPerPixel, got.bitsPerPixel) << what;
    // Whole bytes are compared, including unused bits at the end of a row. Both images must have
    // those bits in the same state, which is why the reader's clearing of PBM padding has a test
    // of its own below.
    for (uint32_t y = 0; y < want.height; ++y)
        ASSERT_EQ(0, std::memcmp(want.row(y), got.row(y), want.rowBytes())) << what << ": row " << y;
}

// Turns the output of `info` into a map. Indexing the result with a name that was not printed
// yields an empty string, so a missing field fails a comparison instead of crashing. When a name
// occurs twice the later line wins, so output for several files must be split first.
std::map<std::string, std::string> parseInfo(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The first ": " splits the line, so a value may contain another one, as in "the data end
        // inside stripe 3 of 21 stripes: the file is cut short". Lines without it, such as the
        // "==> a.jbg <==" headings and blank lines, are skipped.
        const auto colon = line.find(": ");
        if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// The bundled fax page (a missing file fails the test that needs it, naming it).
std::string samplePath() { return testfiles::fixturePath("fax-page-crop.pbm"); }

// ---- The corpus --------------------------------------------------------------
// Every corpus image is stored (one layer, and three layers) and read back;
// the pixels must be the input's. Images whose lowest layer would be under
// 8 x 8 pixels are refused, naming the input and the limit, and leave no
// output behind.
TEST_F(ToolTest, CorpusRoundTrips) {
    // Counts round trips, not files: an image that is accepted adds two, one for each layer
    // setting.
    int images = 0;
    for (const auto& row : testfiles::manifestRows("corpus/MANIFEST.tsv")) {
        ASSERT_GE(row.size(), 3u) << row[0];
        const std::string& name = row[0];
        const std::string& width = row[1];
        const std::string& height = row[2];
        const std::string input = testfiles::fixturePath("corpus/" + name);
        const std::string ext = fs::path(name).extension().string();
        // Judged by the full size for both layer settings. Three layers halve the image twice, and
        // 28 becomes 14 and then 7, so an image with a side of 8 to 28 pixels would get past this
        // test and still have a lowest layer under 8. A new corpus image needs sides of at least
        // 29, or one under 8.
        const bool tooSmall = std::stoul(width) < 8 || std::stoul(height) < 8;
        for (const char* layers : {"0", "3"}) {
            SCOPED_TRACE(name + " --layers " + layers);
            // Removes the output of the previous round, so that the existence check for a refused
            // image speaks of this run alone.
            fs::remove(path("c.jbg"));
            const ToolRun enc = tool({"encode", "--layers", layers, input, "c.jbg"});
            if (tooSmall) {
                EXPECT_EQ(enc.status, 2);
                EXPECT_EQ(enc.err, "jbigtool: " + input + ": " + width + "x" + height +
                                       " is too small: the lowest layer must be at least 8x8\n");
                EXPECT_FALSE(fs::exists(path("c.jbg")));
                continue;
            }
            ASSERT_EQ(enc.status, 0) << enc.err;
            // Decoding to the input's own extension brings the image back in the same kind of
            // file, so the depths can be compared directly.
            const ToolRun dec = tool({"decode", "c.jbg", "c" + ext});
            ASSERT_EQ(dec.status, 0) << dec.err;
            expectSamePixels(readImageFile(input), readImageFile(path("c" + ext)), name);
            ++images;
        }
    }
    // Sixteen round trips are eight accepted images. The bound keeps an empty or shortened
    // manifest from passing without testing anything.
    EXPECT_GE(images, 16);
    // The decoded files are overwritten from round to round, so one of each kind remains: the
    // corpus has to hold at least one accepted .pbm, .pgm and .ppm. Since c.jbg is removed before
    // each encode, it is there at the end only if the last image in the manifest was accepted.
    EXPECT_EQ(listing(), (std::vector<std::string>{"c.jbg", "c.pbm", "c.pgm", "c.ppm"}));
}

// ---- Input formats -------------------------------------------------------------
// Each input format once: what it is stored as (P) and what comes back.
struct InputCase {
    // Becomes the last part of the gtest name, so it must be unique and made of letters and
    // digits.
    const char* name;
    const char* file;      // input file name (its extension tells the test nothing)
    std::string bytes;     // the input file
    uint32_t bits;         // P stored
    std::string decoded;   // the raw PNM that decode writes, exactly
};

// Raw PGM. Above maxval 255 a sample takes two bytes, high byte first: 1000 is 0x3E8 and is
// written as 03 E8. At 255 or less the single low byte is written.
std::string pgmBytes(uint32_t w, uint32_t h, uint32_t maxval, const std::vector<uint32_t>& values) {
    std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
    for (uint32_t v : values) {
        if (maxval > 255) s += char(v >> 8);
        s += char(v & 0xFF);
    }
    return s;
}

// 8 x 8 images: the smallest size the module stores.
std::vector<uint32_t> ramp(uint32_t count, uint32_t maxval) {
    // Steps of 37, plus one more for each group of eight, taken modulo maxval + 1. With maxval 1
    // this is a checkerboard: the first row begins 0 1 0 1 and the second, where i = 8 gives 296 +
    // 1, begins 1 0 1 0. For 64 values the largest sum is 63 * 37 + 7 = 2338, so with maxval 4095
    // or 65535 nothing wraps.
    std::vector<uint32_t> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = (i * 37u + i / 8) % (maxval + 1);
    return v;
}

// The ASCII forms of PNM. A negative maxval leaves its line out, as P1 has none. The comment line
// after the magic makes the reader skip one in each plain case, and values are separated by spaces
// with a line break after every eighth.
std::string plain(char kind, uint32_t w, uint32_t h, int maxval, const std::vector<uint32_t>& values) {
    std::string s = std::string("P") + kind + "\n# a comment\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    if (maxval >= 0) s += std::to_string(maxval) + "\n";
    for (std::size_t i = 0; i < values.size(); ++i) s += std::to_string(values[i]) + (i % 8 == 7 ? "\n" : " ");
    return s;
}

// `values` holds width * height * depth samples, the samples of a pixel next to each other.
// Samples are one byte, or two with the high byte first above maxval 255, the same as in
// pgmBytes().
std::string pamBytes(uint32_t w, uint32_t h, uint32_t depth, uint32_t maxval, const char* type,
                     const std::vector<uint32_t>& values) {
    std::string s = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                    std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + type + "\nENDHDR\n";
    for (uint32_t v : values) {
        if (maxval > 255) s += char(v >> 8);
        s += char(v & 0xFF);
    }
    return s;
}

// Packs eight pixels into a byte with the leftmost in the top bit. The first row of ramp(64, 1) is
// 0 1 0 1 0 1 0 1 and becomes 0x55, the second becomes 0xAA. The size is fixed at 8 x 8, so a row
// fills its byte and no padding arises.
std::string pbmRaw(const std::vector<uint32_t>& bits8x8) {
    std::string s = "P4\n8 8\n";
    for (int y = 0; y < 8; ++y) {
        uint8_t b = 0;
        for (int x = 0; x < 8; ++x) b = uint8_t(b << 1 | bits8x8[std::size_t(y) * 8 + std::size_t(x)]);
        s += char(b);
    }
    return s;
}

std::vector<InputCase> inputCases() {
    // Used both as PBM bits, where 1 is black, and as grey samples with maxval 1, where 1 is
    // white. The grey cases therefore expect the inverted bits back.
    const auto bw = ramp(64, 1);
    std::vector<uint32_t> inverted(bw.size());
    for (std::size_t i = 0; i < bw.size(); ++i) inverted[i] = 1 - bw[i];
    // Each list has 64 pixels' worth of samples: 64 for grey, 192 for three channels, 256 for
    // four.
    const auto v3 = ramp(64, 3), v200 = ramp(64, 200), v255 = ramp(64, 255), v4095 = ramp(64, 4095),
               v65535 = ramp(64, 65535), v1000 = ramp(64, 1000), rgb = ramp(192, 255), rgba = ramp(256, 255);
    // Serves as the input of one case and as the expected output of three, so the header that
    // decode writes has to match this one to the byte.
    std::string ppm = "P6\n8 8\n255\n";
    for (uint32_t v : rgb) ppm += char(v);
    std::string pamRgba = "P7\nWIDTH 8\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (uint32_t v : rgba) pamRgba += char(v);
    return {
        {"PlainPbm", "in.pbm", plain('1', 8, 8, -1, bw), 1, pbmRaw(bw)},
        {"RawPbm", "in.pbm", pbmRaw(bw), 1, pbmRaw(bw)},
        // maxval 1: 0 is black, which the bi-level file stores as 1.
        {"PgmMaxval1", "in.pgm", pgmBytes(8, 8, 1, bw), 1, pbmRaw(inverted)},
        {"PlainPgm3", "in.pgm", plain('2', 8, 8, 3, v3), 2, pgmBytes(8, 8, 3, v3)},
        // maxval 200 needs 8 bits; values kept, maxval becomes 255.
        {"Pgm200", "in.pgm", pgmBytes(8, 8, 200, v200), 8, pgmBytes(8, 8, 255, v200)},
        {"Pgm255", "in.pgm", pgmBytes(8, 8, 255, v255), 8, pgmBytes(8, 8, 255, v255)},
        {"Pgm1000", "in.pgm", pgmBytes(8, 8, 1000, v1000), 12, pgmBytes(8, 8, 4095, v1000)},
        {"Pgm4095", "in.pgm", pgmBytes(8, 8, 4095, v4095), 12, pgmBytes(8, 8, 4095, v4095)},
        {"Pgm65535", "in.pgm", pgmBytes(8, 8, 65535, v65535), 16, pgmBytes(8, 8, 65535, v65535)},
        {"PlainPpm", "in.ppm", plain('3', 8, 8, 255, rgb), 24, ppm},
        {"RawPpm", "in.ppm", ppm, 24, ppm},
        {"PamGrey", "in.pam", pamBytes(8, 8, 1, 4095, "GRAYSCALE", v4095), 12, pgmBytes(8, 8, 4095, v4095)},
        {"PamBlackAndWhite", "in.pam", pamBytes(8, 8, 1, 1, "BLACKANDWHITE", bw), 1, pbmRaw(inverted)},
        {"PamRgb", "in.pam", pamBytes(8, 8, 3, 255, "RGB", rgb), 24, ppm},
        {"PamRgbAlpha", "in.pam", pamRgba, 32, pamRgba},
    };
}

// Joins the work-folder fixture with gtest's parameter interface, so every case runs as a test of
// its own in a fresh folder.
class ToolInputTest : public ToolTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ToolInputTest, StoresAndReadsBack) {
    const InputCase& c = GetParam();
    writeFile(path(c.file), toBytes(c.bytes));
    const ToolRun enc = tool({"encode", c.file, "x.jbg"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    const ToolRun info = tool({"info", "x.jbg"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(parseInfo(info.out)["P"], std::to_string(c.bits));
    // With "-" there is no extension to choose a format by, so decode writes the form that suits
    // the image: P4 for 1 bit, P5 for deeper grey, P6 for 24 bits and P7 for 32. The comparison
    // below covers the header as well as the pixels.
    const ToolRun dec = tool({"decode", "x.jbg", "-"});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.out, c.decoded);
}

// The lambda turns the case's name into the test's name, so a failure reads
// Formats/ToolInputTest.StoresAndReadsBack/Pgm200 instead of ending in a number.
INSTANTIATE_TEST_SUITE_P(Formats, ToolInputTest, ::testing::ValuesIn(inputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Malformed inputs: refused with status 2, a one-line reason, no output.
TEST_F(ToolTest, RefusesBadImages) {
    // The pixel data are made long enough to leave one reason to refuse, as with the 128 bytes for
    // maxval 70000, two for each sample. In the P2 case the 64 digits touch and so form one huge
    // number, since plain PGM separates samples by white space. P1 pixels may touch, so there the
    // final "2" is the 64th pixel.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"P5\n8 8\n255\n" + std::string(10, 'x'), "file ends inside the pixel data"},
        {"P5\n8 8\n0\n" + std::string(64, 'x'), "maxval must be 1 to 65535"},
        {"P5\n8 8\n70000\n" + std::string(128, 'x'), "maxval must be 1 to 65535"},
        {"P6\n8 8\n1023\n" + std::string(384, 'x'), "colour images need maxval 255 (this one has 1023)"},
        {"P2\n8 8\n3\n" + std::string(63, '1') + "4", "bad or missing sample in the pixel data"},
        {plain('2', 8, 8, 3, std::vector<uint32_t>(64, 4)), "a sample exceeds maxval"},
        {"P5\n8 8\n100\n" + std::string(64, char(101)), "a sample exceeds maxval"},
        {"P1\n8 8\n" + std::string(63, '0') + "2", "PBM pixel is neither 0 nor 1"},
        {"P4\n0 8\n", "the image has no pixels"},
        {"P4\n2000000 8\n", "the image is too large (2000000x8)"},
        {"P7\nWIDTH 8\nHEIGHT 8\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" + std::string(128, 'x'),
         "PAM tuple type 'GRAYSCALE_ALPHA' is not supported (GRAYSCALE, RGB, RGB_ALPHA, BLACKANDWHITE)"},
        {"P7\nWIDTH 8\nHEIGHT 8\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", "PAM GRAYSCALE needs DEPTH 1"},
        {"P7\nWIDTH 8\nHEIGHT 8\nDEPTH 1\nTUPLTYPE GRAYSCALE\n", "PAM header has no ENDHDR"},
        {"GIF89a", "not a PNM or PNG image"},
        {"", "not a PNM or PNG image"},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(reason);
        writeFile(path("bad.pnm"), toBytes(bytes));
        const ToolRun run = tool({"encode", "bad.pnm", "out.jbg"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "jbigtool: bad.pnm: " + reason + "\n");
        // The folder holds the input and nothing else, so neither an output nor a temporary file
        // was left by the refused run.
        EXPECT_EQ(listing(), std::vector<std::string>{"bad.pnm"});
    }
}

#if FLT_HAVE_PNG
// PNG in and out: each kind the tool reads, from a PNG the tool wrote.
TEST_F(ToolTest, PngRoundTrips) {
    struct Case {
        uint32_t bits;
        bool palette;
        const char* what;
    };
    // PNG has grey depths of 1, 2, 4, 8 and 16 bits. The depths between, 3 and 12, are kept in the
    // next larger one with an sBIT chunk, and the reader has to bring them back to their true
    // depth for the comparison to hold.
    const Case cases[] = {{1, false, "grey 1"}, {2, false, "grey 2"},  {4, false, "grey 4"},
                          {8, false, "grey 8"}, {16, false, "grey 16"}, {3, false, "grey 3 in 8 with sBIT"},
                          {12, false, "grey 12 in 16 with sBIT"}, {1, true, "indexed 1"}, {2, true, "indexed 2"},
                          {4, true, "indexed 4"}, {8, true, "indexed 8"}, {24, false, "RGB"}, {32, false, "RGBA"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jbt::Image image = pattern(40, 24, c.bits, c.bits);
        if (c.palette) {
            // A palette of its own, so that a lookup shows. Entry 0 is
            // light: a 1-bit image stored in layers keeps its palette then.
            image.palette.assign(std::size_t(4) << c.bits, 0);
            // Entries are four bytes: blue, green, red and 0. The green byte, 255 - i, differs for
            // every index up to 255, so a lookup of the wrong entry shows. The other two may wrap:
            // at i = 30 the blue value is 200 - 210, which the cast turns into 246. Entry 0 is
            // 200, 255, 150, a light colour.
            for (uint32_t i = 0; i < (1u << c.bits); ++i) {
                image.palette[i * 4 + 0] = uint8_t(200 - i * 7);
                image.palette[i * 4 + 1] = uint8_t(255 - i);
                image.palette[i * 4 + 2] = uint8_t(i * 3 + 150);
            }
        }
        Bytes png;
        std::string error;
        ASSERT_TRUE(jbt::writeImage(image, jbt::FileKind::Png, c.palette, &png, &error)) << error;
        writeFile(path("in.png"), png);
        ASSERT_EQ(tool({"encode", "--layers", "2", "in.png", "x.jbg"}).status, 0);
        // The same from standard input, told apart from PNM by its signature.
        const ToolRun piped = tool({"encode", "--layers", "2", "-", "-"}, &png);
        ASSERT_EQ(piped.status, 0) << piped.err;
        // `encode` from a pipe must give the same file as `encode` from a name, byte for byte.
        EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), readFile(path("x.jbg")));
        const ToolRun dec = tool({"decode", "x.jbg", "raw.pnm"});
        ASSERT_EQ(dec.status, 0) << dec.err;
        expectSamePixels(image, readImageFile(path("raw.pnm")), c.what);
        if (c.palette) {
            // Through the palette: PNG indexed with the same palette, and RGB.
            ASSERT_EQ(tool({"decode", "--palette", "x.jbg", "pal.png"}).status, 0);
            jbt::Image back = readImageFile(path("pal.png"));
            expectSamePixels(image, back, "indexed");
            EXPECT_EQ(back.palette, image.palette);
            ASSERT_EQ(tool({"decode", "--palette", "x.jbg", "pal.ppm"}).status, 0);
            jbt::Image rgb = readImageFile(path("pal.ppm"));
            ASSERT_EQ(rgb.bitsPerPixel, 24u);
            // One pixel is followed through the lookup: its index in the source picks a palette
            // entry, whose third byte is the red and whose first is the blue of the RGB pixel.
            // Swapped channels would show, because red and blue differ in the entries.
            const uint32_t v = jbt::getPacked(image.row(5), 7, c.bits);
            EXPECT_EQ(rgb.row(5)[7 * 3 + 0], image.palette[v * 4 + 2]);  // red
            EXPECT_EQ(rgb.row(5)[7 * 3 + 2], image.palette[v * 4 + 0]);  // blue
        } else {
            ASSERT_EQ(tool({"decode", "x.jbg", "out.png"}).status, 0);
            expectSamePixels(image, readImageFile(path("out.png")), "png");
        }
    }
}

// A 1-bit image whose palette starts with a dark colour is stored in layers
// with white, black and inverted bits: it still looks the same.
TEST_F(ToolTest, DarkFirstBilevelPaletteKeepsItsLook) {
    jbt::Image image = pattern(40, 24, 1, 9);
    image.palette = {0, 0, 0, 0, 255, 255, 255, 0};  // index 0 black
    Bytes png;
    std::string error;
    ASSERT_TRUE(jbt::writeImage(image, jbt::FileKind::Png, true, &png, &error)) << error;
    writeFile(path("in.png"), png);
    ASSERT_EQ(tool({"encode", "--layers", "2", "in.png", "x.jbg"}).status, 0);
    ASSERT_EQ(tool({"decode", "--palette", "x.jbg", "x.ppm"}).status, 0);
    const jbt::Image back = readImageFile(path("x.ppm"));
    // An index of 1 is white in this palette, so its red byte must be 255, and an index of 0 must
    // give 0. Had the bits been inverted without the palette following, each pixel would come out
    // as its opposite.
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x)
            ASSERT_EQ(back.row(y)[3 * x], jbt::getPacked(image.row(y), x, 1) ? 255 : 0) << x << "," << y;
    // Raw values: 1 is black, the PBM way.
    ASSERT_EQ(tool({"decode", "x.jbg", "x.pbm"}).status, 0);
    const jbt::Image raw = readImageFile(path("x.pbm"));
    EXPECT_EQ(jbt::getPacked(raw.row(0), 0, 1), jbt::getPacked(image.row(0), 0, 1) ? 0u : 1u);
}

// The CRC of a PNG chunk (type and data).
uint32_t pngCrc(const Bytes& bytes) {
    // The CRC-32 that PNG prescribes, one bit at a time: it starts from all ones, uses the
    // reflected polynomial 0xEDB88320 and is complemented at the end. Callers pass the chunk's
    // type and data without its length.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc ^= b;
        // 0 - (crc & 1) is all ones when the lowest bit is set and 0 when it isn't, so the
        // polynomial is applied exactly when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The PNG with a chunk added after its PLTE chunk.
Bytes withChunkAfterPalette(const Bytes& png, const std::string& type, const Bytes& data) {
    // Skips the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte
    // CRC, so the step is 12 plus the length: IHDR with its 13 bytes takes the position from 8 to
    // 33. The PNG must be whole and contain a PLTE chunk, because finding it is what ends the
    // loop.
    std::size_t at = 8;
    for (;;) {
        const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
        const std::string name(png.begin() + long(at + 4), png.begin() + long(at + 8));
        at += 12 + length;
        if (name == "PLTE") break;
    }
    // The length counts the data alone, while the CRC covers type and data; that is why those two
    // are collected in `typed` first. For the tRNS data {0, 128} the length bytes are 0, 0, 0, 2.
    Bytes chunk{uint8_t(data.size() >> 24), uint8_t(data.size() >> 16), uint8_t(data.size() >> 8), uint8_t(data.size())};
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    const uint32_t crc = pngCrc(typed);
    chunk.insert(chunk.end(), typed.begin(), typed.end());
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(uint8_t(crc >> shift));
    // `at` now points just behind PLTE. That is a valid place for tRNS, which has to follow the
    // palette and precede the image data.
    Bytes out(png.begin(), png.begin() + long(at));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + long(at), png.end());
    return out;
}

// A palette image decoded to PNG without options is an indexed PNG with
// that palette: values and colours both come back. A grey image whose
// palette is the plain ramp stays a grey PNG. An indexed PNG with
// transparency is stored with its colours, and a warning says that the
// transparency is not.
TEST_F(ToolTest, PaletteImagesComeBackAsIndexedPng) {
    jbt::Image indexed = pattern(40, 24, 4, 3);
    indexed.palette.assign(16 * 4, 0);
    // The three channels differ in almost every entry, so this palette can't be taken for a grey
    // ramp, and decode has to keep it as colours.
    for (uint32_t i = 0; i < 16; ++i) {
        indexed.palette[i * 4 + 0] = uint8_t(i * 16);
        indexed.palette[i * 4 + 1] = uint8_t(200 - i * 9);
        indexed.palette[i * 4 + 2] = uint8_t(90 + i);
    }
    Bytes png;
    std::string error;
    ASSERT_TRUE(jbt::writeImage(indexed, jbt::FileKind::Png, true, &png, &error)) << error;
    writeFile(path("plain.png"), png);
    writeFile(path("clear.png"), withChunkAfterPalette(png, "tRNS", {0, 128}));
    // A different seed from the indexed image's, so comparing against the wrong source would fail.
    jbt::Image grey = pattern(40, 24, 4, 4);
    ASSERT_TRUE(jbt::writeImage(grey, jbt::FileKind::Pgm, false, &png, &error)) << error;
    writeFile(path("grey.pgm"), png);
    struct Case {
        const char* in;
        std::string warning;  // what encode says
        int colourType;       // of the PNG decode writes: 3 indexed, 0 grey
    };
    const std::vector<Case> cases = {
        {"plain.png", "", 3},
        {"clear.png",
         "jbigtool: clear.png: warning: the PNG's transparency (tRNS) is not stored: JBIG files hold none; the colours are "
         "kept\n",
         3},
        {"grey.pgm", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const ToolRun enc = tool({"encode", c.in, "x.jbg"});
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_EQ(enc.err, c.warning);
        const ToolRun dec = tool({"decode", "x.jbg", "out.png"});
        ASSERT_EQ(dec.status, 0) << dec.err;
        const Bytes out = readFile(path("out.png"));
        // Byte 25 is the colour type: 8 bytes of signature, 4 of length, 4 of type, 4 each of
        // width and height and 1 of bit depth come before it. The size is checked first so that
        // the index is valid.
        ASSERT_GT(out.size(), 25u);
        EXPECT_EQ(out[25], c.colourType);  // IHDR's colour type
        const jbt::Image& want = c.colourType == 3 ? indexed : grey;
        const jbt::Image back = readImageFile(path("out.png"));
        expectSamePixels(want, back, c.in);
        if (c.colourType == 3) {
            EXPECT_EQ(back.palette, indexed.palette);
        }
    }
}

TEST_F(ToolTest, RefusesUnsupportedPng) {
    // A PNG of 8-bit grey with alpha (colour type 4).
    jbt::Image rgba = pattern(8, 8, 32);
    Bytes png;
    std::string error;
    ASSERT_TRUE(jbt::writeImage(rgba, jbt::FileKind::Png, false, &png, &error));
    png[25] = 4;  // colour type in IHDR; its CRC now fails too
    writeFile(path("ga.png"), png);
    const ToolRun run = tool({"encode", "ga.png", "x.jbg"});
    EXPECT_EQ(run.status, 2);
    // The changed byte breaks both the colour type and the chunk's CRC, and which one is reported
    // depends on the PNG library. Just the start of the message is compared for that reason.
    EXPECT_EQ(run.err.rfind("jbigtool: ga.png: PNG: ", 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(path("x.jbg")));
}
#endif

// ---- Output formats --------------------------------------------------------------
TEST_F(ToolTest, OutputFollowsTheExtension) {
    // A grey 4-bit image with its palette segment.
    jbt::Image grey = pattern(24, 16, 4);
    Bytes pgm;
    std::string error;
    ASSERT_TRUE(jbt::writeImage(grey, jbt::FileKind::Pgm, false, &pgm, &error));
    writeFile(path("g.pgm"), pgm);
    ASSERT_EQ(tool({"encode", "g.pgm", "g.jbg"}).status, 0);

    // `magic` is the complete header, so it fixes the size and the maxval too: 15 for the 4-bit
    // values as stored, 255 once they have gone through the palette.
    struct Case {
        std::string out;
        bool palette;
        std::string magic;  // how the file starts
    };
    const std::vector<Case> cases = {
        {"a.pgm", false, "P5\n24 16\n15\n"},
        {"a.pnm", false, "P5\n24 16\n15\n"},
        {"A.PGM", false, "P5\n24 16\n15\n"},
        {"a.pam", false, "P7\nWIDTH 24\nHEIGHT 16\nDEPTH 1\nMAXVAL 15\nTUPLTYPE GRAYSCALE\nENDHDR\n"},
        {"p.ppm", true, "P6\n24 16\n255\n"},
        {"p.pnm", true, "P6\n24 16\n255\n"},
        {"p.pam", true, "P7\nWIDTH 24\nHEIGHT 16\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args{"decode", "g.jbg", c.out};
        // Placed directly after the command, ahead of the file names.
        if (c.palette) args.insert(args.begin() + 1, "--palette");
        const ToolRun run = tool(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes bytes = readFile(path(c.out));
        ASSERT_GE(bytes.size(), c.magic.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(c.magic.size())), c.magic);
        const jbt::Image back = readImageFile(path(c.out));
        if (!c.palette) {
            expectSamePixels(grey, back, c.out);
        } else {
            // The grey ramp: value v becomes v * 17 in each channel.
            const uint32_t v = jbt::getPacked(grey.row(3), 9, 4);
            // 17 is 255 / 15, so the 4-bit values 0 to 15 spread evenly over 0 to 255: 3 becomes
            // 51 and 15 becomes 255.
            EXPECT_EQ(back.row(3)[9 * 3], uint8_t(v * 17));
        }
    }
    // Formats that cannot hold the image, and names without a known extension.
    const ToolRun pbm = tool({"decode", "g.jbg", "a.pbm"});
    // Two kinds of refusal with different statuses. Whether .pbm can hold the image depends on the
    // depth in the file, so this is a failure of the work, status 2. A name with an unknown
    // extension is wrong whatever the file holds, so that one is a usage error, status 1.
    EXPECT_EQ(pbm.status, 2);
    EXPECT_EQ(pbm.err, "jbigtool: a.pbm: a 4-bit image cannot be written as pbm; use .pgm, .pnm, .pam or .png\n");
    const ToolRun unknown = tool({"decode", "g.jbg", "b.tif"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err.rfind("jbigtool: the output name must end in .pbm, .pgm, .ppm, .pam, .pnm or .png: b.tif\n", 0), 0u);
    EXPECT_FALSE(fs::exists(path("a.pbm")));
    EXPECT_FALSE(fs::exists(path("b.tif")));
}

// An extension that asks for more than the image holds renders it in its
// palette's colours (.ppm) or grey levels (.pgm), as netpbm converters do;
// one that asks for less is refused.
TEST_F(ToolTest, RicherExtensionsRenderThroughThePalette) {
    Bytes bytes;
    std::string error;
    jbt::Image grey = pattern(24, 16, 4);
    ASSERT_TRUE(jbt::writeImage(grey, jbt::FileKind::Pgm, false, &bytes, &error));
    // Added to the test's copy after the PGM was written, so the file itself carries no palette.
    // These are the colours the tool is expected to give each of the 16 values.
    for (uint32_t v = 0; v < 16; ++v) grey.palette.insert(grey.palette.end(), {uint8_t(v * 17), uint8_t(v * 17), uint8_t(v * 17), 0});
    writeFile(path("g.pgm"), bytes);
    ASSERT_EQ(tool({"encode", "g.pgm", "g.pgm.jbg"}).status, 0);
    // Each case points to its source image. The images are locals of this test and outlive the
    // list.
    struct Case {
        std::vector<std::string> args;
        const jbt::Image* image;
        uint32_t bits;  // of the output
    };
    std::vector<Case> cases = {
        {{"decode", "g.pgm.jbg", "g.ppm"}, &grey, 24},
        {{"decode", "--palette", "g.pgm.jbg", "g2.pgm"}, &grey, 8},
    };
    // A bi-level image with colours of its own comes from an indexed PNG.
    jbt::Image bilevel = pattern(24, 16, 1, 5);
    bilevel.palette = {0, 0, 255, 0, 255, 0, 0, 0};  // 0 red, 1 blue (blue, green, red, 0)
    // Only a PNG can carry a palette of the test's own into the tool, so without PNG support the
    // two bi-level cases are left out and the grey ones still run.
    if (jbt::havePng()) {
        ASSERT_TRUE(jbt::writeImage(bilevel, jbt::FileKind::Png, true, &bytes, &error));
        writeFile(path("b.png"), bytes);
        ASSERT_EQ(tool({"encode", "b.png", "b.png.jbg"}).status, 0);
        cases.push_back({{"decode", "b.png.jbg", "b.ppm"}, &bilevel, 24});
        cases.push_back({{"decode", "b.png.jbg", "b.pgm"}, &bilevel, 8});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun run = tool(c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        const jbt::Image back = readImageFile(path(c.args.back()));
        ASSERT_EQ(back.bitsPerPixel, c.bits);
        const uint32_t P = c.image->bitsPerPixel;
        for (uint32_t y = 0; y < back.height; ++y)
            for (uint32_t x = 0; x < back.width; ++x) {
                const uint8_t* e = c.image->palette.data() + 4 * jbt::getPacked(c.image->row(y), x, P);
                // Grey level of a colour with the weights 0.299, 0.587 and 0.114 in whole numbers;
                // the 500 rounds to nearest. Pure red gives (76245 + 500) / 1000 = 76 and pure
                // blue (29070 + 500) / 1000 = 29. The weights add up to 1000, so a grey entry
                // keeps its value.
                const int luma = (299 * e[2] + 587 * e[1] + 114 * e[0] + 500) / 1000;
                if (c.bits == 24) {
                    ASSERT_EQ(back.row(y)[3 * x], e[2]) << x << "," << y;
                    ASSERT_EQ(back.row(y)[3 * x + 2], e[0]) << x << "," << y;
                } else {
                    ASSERT_EQ(back.row(y)[x], luma) << x << "," << y;
                }
            }
    }
    // Asking for less: refused with the forms that hold the image.
    const jbt::Image deep = pattern(16, 16, 16);
    ASSERT_TRUE(jbt::writeImage(deep, jbt::FileKind::Pgm, false, &bytes, &error));
    writeFile(path("d.pgm"), bytes);
    ASSERT_EQ(tool({"encode", "d.pgm", "d.jbg"}).status, 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"decode", "g.pgm.jbg", "a.pbm"}, "jbigtool: a.pbm: a 4-bit image cannot be written as pbm; use .pgm, .pnm, .pam or .png\n"},
        {{"decode", "d.jbg", "d.ppm"}, "jbigtool: d.ppm: a 16-bit image cannot be written as ppm; use .pgm, .pnm, .pam or .png\n"},
    };
    for (const auto& [args, err] : refused) {
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, err);
        EXPECT_FALSE(fs::exists(path(args.back())));
    }
}

// ---- Options -------------------------------------------------------------------------
TEST_F(ToolTest, LayersAndSizeShapeTheFile) {
    // In the expected sizes every layer is half the one above it, and --size selects which of the
    // halved sizes is stored as the top. A 0 for one side leaves that side open, so 864x0 and
    // 0x400 both lead to 864x400.
    struct Case {
        std::vector<std::string> options;
        std::string layerSizes;  // as info lists them
    };
    const std::vector<Case> cases = {
        {{}, "1728x800"},
        {{"--layers", "1"}, "1728x800"},
        {{"--layers", "3"}, "432x200 864x400 1728x800"},
        {{"--layers=2", "--size", "864x0"}, "432x200 864x400"},
        {{"--layers", "1", "--size", "0x400"}, "864x400"},
        {{"--size", "864x400"}, "1728x800"},  // no effect without --layers: a warning says so
        {{"--layers", "0", "--size", "864x400"}, "1728x800"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"encode"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {samplePath(), "s.jbg"});
        const ToolRun enc = tool(args);
        ASSERT_EQ(enc.status, 0) << enc.err;
        // True when --size is the last option and no layers were asked for. {"--size", "864x400"}
        // has two entries; {"--layers", "0", "--size", "864x400"} has "0" at index 1. With
        // "--layers=2" in front, index 1 is "--size", so it is false. The length test comes first
        // because size() - 2 would wrap around for an empty list.
        const bool ignored = c.options.size() >= 2 && c.options[c.options.size() - 2] == "--size" &&
                             (c.options.size() == 2 || c.options[1] == "0");
        EXPECT_EQ(enc.err, ignored ? "jbigtool: warning: --size has no effect without --layers; the image is stored at "
                                     "full size\n"
                                   : "")
            << args[1];
        const ToolRun info = tool({"info", "s.jbg"});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_EQ(parseInfo(info.out)["layerSizes"], c.layerSizes) << args[1];
    }
}

TEST_F(ToolTest, InfoDescribesTheFile) {
    ASSERT_EQ(tool({"encode", "--layers", "3", samplePath(), "s.jbg"}).status, 0);
    const ToolRun run = tool({"info", "s.jbg"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto f = parseInfo(run.out);
    EXPECT_EQ(f["width"], "1728");
    EXPECT_EQ(f["height"], "800");
    EXPECT_EQ(f["bitsPerPixel"], "1");
    // Rows are padded to whole 32-bit words: (1728 + 31) / 32 is 54 words or 216 bytes, and 800
    // rows make 172800 bytes.
    EXPECT_EQ(f["imageSize"], std::to_string(((1728 + 31) / 32) * 4 * 800));
    EXPECT_EQ(f["DL"], "0");
    EXPECT_EQ(f["D"], "2");
    EXPECT_EQ(f["P"], "1");
    EXPECT_EQ(f["XD"], "1728");
    EXPECT_EQ(f["YD"], "800");
    EXPECT_EQ(f["MX"], "8");
    EXPECT_EQ(f["MY"], "0");
    EXPECT_EQ(f["order"], "0x03 ILEAVE SMID");
    EXPECT_EQ(f["options"].substr(0, 2), "0x");
    // The stripe height is read from the output instead of being fixed here, so the test holds for
    // any choice the encoder makes. It must not be 0, as the next check divides by it. An L0 of 32
    // would give (200 + 31) / 32 = 7 stripes.
    const uint32_t l0 = uint32_t(std::stoul(f["L0"]));
    ASSERT_GT(l0, 0u);
    EXPECT_EQ(f["stripes"], std::to_string((200 + l0 - 1) / l0));  // 200 lines in layer 0
    EXPECT_EQ(f["paletteSegment"], "yes");
    EXPECT_EQ(f["layers"], "3");
    EXPECT_EQ(f["layerSizes"], "432x200 864x400 1728x800");

    // fltInfo's request: the layer a wanted size picks.
    const ToolRun small = tool({"info", "--size", "432x0", "s.jbg"});
    ASSERT_EQ(small.status, 0);
    f = parseInfo(small.out);
    EXPECT_EQ(f["width"] + "x" + f["height"], "432x200");

    const ToolRun sizes = tool({"sizes", "s.jbg"});
    ASSERT_EQ(sizes.status, 0);
    EXPECT_EQ(sizes.out, "432x200\n864x400\n1728x800\n");

    // Option names in the flag list, and no palette segment above 8 bits.
    jbt::Image deep = pattern(16, 16, 16);
    Bytes pgm;
    std::string error;
    ASSERT_TRUE(jbt::writeImage(deep, jbt::FileKind::Pgm, false, &pgm, &error));
    writeFile(path("d.pgm"), pgm);
    ASSERT_EQ(tool({"encode", "d.pgm", "d.jbg"}).status, 0);
    f = parseInfo(tool({"info", "d.jbg"}).out);
    EXPECT_EQ(f["P"], "16");
    EXPECT_EQ(f["paletteSegment"], "no");
    // The field looks like "0x" and two hex digits followed by names, each with a space before it.
    // The digits are parsed here, and the names they imply are rebuilt in the order of falling
    // bits: 0x1C would give " TPDON TPBON DPON".
    const uint32_t options = uint32_t(std::stoul(f["options"].substr(2, 2), nullptr, 16));
    std::string names;
    for (auto [bit, name] : std::vector<std::pair<uint32_t, const char*>>{{0x10, " TPDON"}, {0x08, " TPBON"}, {0x04, " DPON"}})
        if (options & bit) names += name;
    EXPECT_EQ(f["options"].substr(4), names);
}

TEST_F(ToolTest, DecodeSizePicksTheLayer) {
    ASSERT_EQ(tool({"encode", "--layers", "3", samplePath(), "s.jbg"}).status, 0);
    const jbt::Image full = readImageFile(samplePath());
    struct Case {
        const char* size;
        uint32_t width, height;
    };
    // The layers are 432, 864 and 1728 wide. A width of 900 lies between two of them and picks
    // 864, the smaller. 0x0 and sizes beyond the image give the full layer. 4000000000 fits in 32
    // unsigned bits but not in 31, so it would turn negative if it were handled as a signed
    // number.
    for (const Case& c : {Case{"0x0", 1728, 800}, Case{"1728x800", 1728, 800}, Case{"864x400", 864, 400},
                          Case{"900x0", 864, 400}, Case{"0x200", 432, 200}, Case{"5000x5000", 1728, 800},
                          Case{"4000000000x4000000000", 1728, 800}}) {
        SCOPED_TRACE(c.size);
        const ToolRun run = tool({"decode", "--size", c.size, "s.jbg", "o.pbm"});
        ASSERT_EQ(run.status, 0) << run.err;
        const jbt::Image image = readImageFile(path("o.pbm"));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        // The lower layers are reductions with pixels of their own, so only the full layer can be
        // compared with the input.
        if (c.width == 1728) expectSamePixels(full, image, "full layer");
    }
}

// Decoding needs no particular file ending; info and sizes describe such a
// file from its header all the same, and info says what is odd about its
// end.
TEST_F(ToolTest, InfoDescribesOddFileEnds) {
    ASSERT_EQ(tool({"encode", "--layers", "3", samplePath(), "s.jbg"}).status, 0);
    const Bytes good = readFile(path("s.jbg"));
    auto fields = parseInfo(tool({"info", "s.jbg"}).out);
    // An orderly file has no fileEnd line at all; the field appears only when there is something
    // odd to report.
    ASSERT_EQ(fields.count("fileEnd"), 0u);
    // The stripes field counts the stripes of one layer. With three layers and a single bit plane
    // the file holds three times as many.
    const std::string total = std::to_string(std::stoul(fields.at("stripes")) * 3);
    // Where the second stripe ends: after the header and palette segment
    // (20 + 10 + 8 bytes), at the second ESC SDNORM or SDRST.
    std::size_t secondEnd = 0;
    // In coded data a 0xFF byte is followed by a stuffed zero, so 0xFF with 0x02 or 0x03 is the
    // marker that ends a stripe. `found` goes up only on such a pair, because && evaluates from
    // left to right, and at the second one secondEnd is set just behind the marker.
    for (std::size_t i = 38, found = 0; i + 1 < good.size() && found < 2; ++i)
        if (good[i] == 0xFF && (good[i + 1] == 0x02 || good[i + 1] == 0x03) && ++found == 2) secondEnd = i + 2;
    ASSERT_GT(secondEnd, 38u);
    // Builds the odd files from the good one: its first `keep` bytes and then `tail`.
    auto cut = [&](std::size_t keep, const Bytes& tail) {
        Bytes b(good.begin(), good.begin() + long(keep));
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::string fileEnd;
        bool decodes;
    };
    // The first two files are complete and merely have something after the last stripe, so they
    // decode. The others lack stripes. Keeping secondEnd + 5 bytes stops inside the third stripe,
    // and keeping 38 leaves the header and palette segment with no stripe begun.
    const std::vector<Case> cases = {
        {"zeros.jbg", cut(good.size(), {0, 0, 0}), "3 bytes of zeros after the last of " + total + " stripes", true},
        {"junk.jbg", cut(good.size(), {'x'}), "1 byte after the last of " + total + " stripes", true},
        {"short.jbg", cut(secondEnd + 5, {}), "the data end inside stripe 3 of " + total + " stripes: the file is cut short",
         false},
        {"abort.jbg", cut(secondEnd, {0xFF, 0x04}), "an ABORT marker ends the data after 2 of " + total + " stripes", false},
        {"bare.jbg", cut(38, {}), "the data end inside stripe 1 of " + total + " stripes: the file is cut short", false},
    };
    const jbt::Image full = readImageFile(samplePath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path(c.name), c.bytes);
        const ToolRun info = tool({"info", c.name});
        ASSERT_EQ(info.status, 0) << info.err;
        auto odd = parseInfo(info.out);
        EXPECT_EQ(odd["fileEnd"], c.fileEnd);
        EXPECT_EQ(odd["moduleReads"], "no: it does not end with the end of a stripe");
        odd.erase("fileEnd");
        odd.erase("moduleReads");
        // The field is checked by its text above and taken out of both maps, so that all the
        // remaining fields must equal those of the good file. erase() does nothing when the key is
        // gone, so repeating it in each round is harmless.
        fields.erase("moduleReads");
        EXPECT_EQ(odd, fields);
        const ToolRun sizes = tool({"sizes", c.name});
        EXPECT_EQ(sizes.status, 0) << sizes.err;
        EXPECT_EQ(sizes.out, "432x200\n864x400\n1728x800\n");
        const ToolRun whole = tool({"decode", c.name, "o.pbm"});
        EXPECT_EQ(whole.status, c.decodes ? 0 : 2) << whole.err;
        if (!c.decodes) continue;
        expectSamePixels(full, readImageFile(path("o.pbm")), "whole");
        // A wanted width alone picks its layer here too.
        const ToolRun half = tool({"decode", "--size", "864x0", c.name, "h.pbm"});
        ASSERT_EQ(half.status, 0) << half.err;
        EXPECT_EQ(readImageFile(path("h.pbm")).height, 400u);
    }
}

// info and sizes take several files, each block headed by its name; a
// file that fails is reported and the others described.
TEST_F(ToolTest, InfoAndSizesTakeSeveralFiles) {
    ASSERT_EQ(tool({"encode", "--layers", "2", samplePath(), "a.jbg"}).status, 0);
    ASSERT_EQ(tool({"encode", samplePath(), "b.jbg"}).status, 0);
    const ToolRun sizes = tool({"sizes", "a.jbg", "missing.jbg", "b.jbg"});
    EXPECT_EQ(sizes.status, 2);
    // Headings and the blank line between blocks are printed for files that could be described.
    // The missing file in the middle leaves no gap here and appears on standard error alone.
    EXPECT_EQ(sizes.out, "==> a.jbg <==\n864x400\n1728x800\n\n==> b.jbg <==\n1728x800\n");
    EXPECT_EQ(sizes.err, "jbigtool: missing.jbg: No such file or directory\n");
    const ToolRun info = tool({"info", "b.jbg", "a.jbg"});
    ASSERT_EQ(info.status, 0) << info.err;
    // Where the first block ends and the second begins. The output has to be split here because
    // parseInfo() keeps the last value of a repeated name, which would hide the fields of b.jbg.
    const auto second = info.out.find("\n\n==> a.jbg <==\n");
    ASSERT_NE(second, std::string::npos) << info.out;
    EXPECT_EQ(info.out.rfind("==> b.jbg <==\n", 0), 0u) << info.out;
    EXPECT_EQ(parseInfo(info.out.substr(0, second))["layers"], "1");
    EXPECT_EQ(parseInfo(info.out.substr(second))["layers"], "2");
    // One file: no heading, as before.
    EXPECT_EQ(tool({"sizes", "b.jbg"}).out, "1728x800\n");
}

TEST_F(ToolTest, ProgressiveWritesEveryLayer) {
    ASSERT_EQ(tool({"encode", "--layers", "3", samplePath(), "s.jbg"}).status, 0);
    const jbt::Image full = readImageFile(samplePath());
    // Every layer up to the full one, lowest first.
    const ToolRun all = tool({"-v", "decode", "--progressive", "step", "s.jbg", "o.pbm"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"o.pbm", "s.jbg", "step-0.pbm", "step-1.pbm", "step-2.pbm"}));
    EXPECT_EQ(readImageFile(path("step-0.pbm")).width, 432u);
    EXPECT_EQ(readImageFile(path("step-1.pbm")).width, 864u);
    expectSamePixels(full, readImageFile(path("step-2.pbm")), "top layer");
    expectSamePixels(full, readImageFile(path("o.pbm")), "final image");
    EXPECT_NE(all.err.find("3 images delivered"), std::string::npos) << all.err;
    for (const char* f : {"o.pbm", "step-0.pbm", "step-1.pbm", "step-2.pbm"}) fs::remove(path(f));

    // --layer-limit 2: the lowest layer, then the chosen one.
    ASSERT_EQ(tool({"decode", "--layer-limit", "2", "--progressive", "two", "s.jbg", "o.pgm.pbm"}).status, 0);
    // The number in a file's name is the layer, not a running count: with layer 1 left out, the
    // names go from two-0 to two-2.
    EXPECT_EQ(listing(), (std::vector<std::string>{"o.pgm.pbm", "s.jbg", "two-0.pbm", "two-2.pbm"}));
    for (const char* f : {"o.pgm.pbm", "two-0.pbm", "two-2.pbm"}) fs::remove(path(f));

    // A smaller wanted size ends the progression at that layer; to stdout
    // the images take their natural extension.
    const ToolRun half = tool({"decode", "--size", "0x400", "--progressive", "h", "s.jbg", "-"});
    ASSERT_EQ(half.status, 0) << half.err;
    EXPECT_EQ(listing(), (std::vector<std::string>{"h-0.pbm", "h-1.pbm", "s.jbg"}));
    // "P4\n" has 3 characters and "864 400\n" has 8, which makes the 11 compared here.
    EXPECT_EQ(half.out.substr(0, 11), "P4\n864 400\n");
    fs::remove(path("h-0.pbm"));
    fs::remove(path("h-1.pbm"));

    // A file cut, or aborted, inside its top layer, after complete lower
    // layers: the layer asked for is incomplete, so nothing is written.
    const Bytes whole = readFile(path("s.jbg"));
    // The last 40 bytes must belong to the top layer, so that the layers below are still complete.
    // aborted.jbg is the same cut followed by an ABORT marker, and is therefore written second
    // from the same buffer.
    Bytes cut(whole.begin(), whole.end() - 40);
    writeFile(path("cut.jbg"), cut);
    cut.insert(cut.end(), {0xFF, 0x04});
    writeFile(path("aborted.jbg"), cut);
    for (const char* name : {"cut.jbg", "aborted.jbg"}) {
        SCOPED_TRACE(name);
        const auto before = listing();
        const ToolRun run = tool({"decode", "--progressive", "p", name, "o.pbm"});
        EXPECT_EQ(run.status, 2) << run.err;
        // Not even the step files of the complete lower layers may remain: the folder has to look
        // exactly as it did before the run.
        EXPECT_EQ(listing(), before);
    }
}

// decode reads a pipe piece by piece as the data come and is done once the
// image is: a writer that keeps the pipe open after the file does not hold
// it up.
TEST_F(ToolTest, DecodeStreamsFromAPipeAndStopsWhenTheImageIsDone) {
    ASSERT_EQ(tool({"encode", "--layers", "2", samplePath(), "s.jbg"}).status, 0);
    const Bytes file = readFile(path("s.jbg"));
    ASSERT_EQ(mkfifo(path("pipe.jbg").c_str(), 0600), 0);
    // The child must be started before the open below. Opening a FIFO for writing blocks until
    // someone has opened it for reading, and that reader is the child.
    const pid_t pid = start({"decode", "pipe.jbg", "out.pbm"});
    const int w = open(path("pipe.jbg").c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    // In two pieces with a pause between them, and no end of file after.
    const std::size_t half = file.size() / 2;
    // A blocking write to a FIFO returns when all the bytes have been taken, so a piece larger
    // than the pipe's buffer still goes through as long as the child reads.
    ASSERT_EQ(write(w, file.data(), half), ssize_t(half));
    usleep(100000);
    ASSERT_EQ(write(w, file.data() + half, file.size() - half), ssize_t(file.size() - half));
    int status = 0;
    pid_t done = 0;
    // Up to 200 checks, 50 ms apart, give the child about ten seconds. With WNOHANG, waitpid
    // returns 0 while it is running and its pid once it has ended. The writing end stays open
    // throughout, so the child gets no end of file to stop at.
    for (int i = 0; i < 200 && done == 0; ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) usleep(50000);
    }
    close(w);
    // If the child is still there, closing the pipe has given it an end of file, so it can finish
    // and be reaped. `done` stays 0 in that case and the check below fails.
    if (done == 0) waitpid(pid, &status, 0);
    EXPECT_NE(done, 0) << "the decode waited for the end of the pipe";
    // The child has been reaped above, so finish() can't be called any more, and its captured
    // messages are read directly.
    const Bytes err = readFile(path(".stderr"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::string(err.begin(), err.end());
    expectSamePixels(readImageFile(samplePath()), readImageFile(path("out.pbm")), "decoded from the pipe");
}

TEST_F(ToolTest, StandardInputAndOutput) {
    const Bytes sample = readFile(samplePath());
    const ToolRun enc = tool({"encode", "--layers", "2", "-", "-"}, &sample);
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Bytes jbig(enc.out.begin(), enc.out.end());
    ASSERT_GT(jbig.size(), 20u);
    // The second header byte is the number of the top layer, one less than the number of layers:
    // two layers give 1.
    EXPECT_EQ(jbig[1], 1);  // D

    const ToolRun dec = tool({"decode", "-", "-"}, &jbig);
    ASSERT_EQ(dec.status, 0) << dec.err;
    // The whole file is compared, header included, so the bundled page has to be a raw PBM with
    // the same plain header that decode writes.
    EXPECT_EQ(Bytes(dec.out.begin(), dec.out.end()), sample);

    const ToolRun info = tool({"info", "-"}, &jbig);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(parseInfo(info.out)["layers"], "2");
    const ToolRun sizes = tool({"sizes", "-"}, &jbig);
    EXPECT_EQ(sizes.out, "864x400\n1728x800\n");

    // The same bytes as a file written by name.
    ASSERT_EQ(tool({"encode", "--layers", "2", samplePath(), "f.jbg"}).status, 0);
    EXPECT_EQ(readFile(path("f.jbg")), jbig);
    // Nothing but the output is left in the folder.
    EXPECT_EQ(listing(), std::vector<std::string>{"f.jbg"});
}

TEST_F(ToolTest, VerboseReportsRatioAndSpeed) {
    // -v is given after the command here and before it in the decode run below; both places must
    // work.
    const ToolRun enc = tool({"encode", "-v", samplePath(), "s.jbg"});
    ASSERT_EQ(enc.status, 0);
    EXPECT_EQ(enc.out, "");
    EXPECT_NE(enc.err.find("ratio "), std::string::npos) << enc.err;
    EXPECT_NE(enc.err.find("Mpixel/s"), std::string::npos) << enc.err;
    // 172800 is the size of the unpacked image, 216 bytes for each of 800 rows, and not that of
    // the PBM file with its header.
    EXPECT_NE(enc.err.find("172800 -> " + std::to_string(fs::file_size(path("s.jbg"))) + " bytes"), std::string::npos)
        << enc.err;
    const ToolRun quiet = tool({"encode", samplePath(), "t.jbg"});
    EXPECT_EQ(quiet.err, "");
    const ToolRun dec = tool({"-v", "decode", "s.jbg", "s.pbm"});
    EXPECT_NE(dec.err.find("Mpixel/s"), std::string::npos) << dec.err;
}

// --best: a smaller file of the same pixels, MX 32 in its header, the
// choice named under -v; the batch form writes the same bytes.
TEST_F(ToolTest, BestWritesSmallerFilesAndSaysWhatItChose) {
    const std::string page = testfiles::fixturePath("corpus/crc-p026_300dpi.pbm");  // text, tables, a chart
    ASSERT_EQ(tool({"encode", page, "default.jbg"}).status, 0);
    const ToolRun best = tool({"-v", "encode", "--best", page, "best.jbg"});
    ASSERT_EQ(best.status, 0) << best.err;
    EXPECT_NE(best.err.find("--best chose 1 layer, the three-line template, MX 32, L0 32; "), std::string::npos) << best.err;
    EXPECT_NE(best.err.find(" AT move"), std::string::npos) << best.err;
    // Asks for a clear gain in whole numbers: the new size times 1.02 must stay below the
    // default's. Against a default of 10000 bytes, 9803 passes and 9804 does not.
    EXPECT_LT(fs::file_size(path("best.jbg")) * 102, fs::file_size(path("default.jbg")) * 100);
    EXPECT_EQ(parseInfo(tool({"info", "best.jbg"}).out)["MX"], "32");
    ASSERT_EQ(tool({"decode", "best.jbg", "best.pbm"}).status, 0);
    expectSamePixels(readImageFile(page), readImageFile(path("best.pbm")), "--best");
    const ToolRun batch = tool({"encode", "--best", "-j", "2", "--outdir", "out", page, samplePath()});
    ASSERT_EQ(batch.status, 0) << batch.err;
    // The batch form names its output after the input's stem, hence crc-p026_300dpi.jbg. The
    // search for the best settings must end in the same choice there.
    EXPECT_EQ(readFile(path("out/crc-p026_300dpi.jbg")), readFile(path("best.jbg")));
    const ToolRun quiet = tool({"encode", "--best", samplePath(), "quiet.jbg"});
    EXPECT_EQ(quiet.err, "");
}

// ---- Failures ----------------------------------------------------------------------------
TEST_F(ToolTest, FailuresLeaveNoOutput) {
    ASSERT_EQ(tool({"encode", "--layers", "2", samplePath(), "good.jbg"}).status, 0);
    const Bytes good = readFile(path("good.jbg"));
    writeFile(path("truncated.jbg"), Bytes(good.begin(), good.begin() + long(good.size() / 2)));
    // Exactly the 20-byte header and nothing else, so it can be read but no line can be decoded.
    // The 7 bytes of short.jbg are not even a header and get a different message.
    writeFile(path("header-only.jbg"), Bytes(good.begin(), good.begin() + 20));
    writeFile(path("short.jbg"), Bytes(good.begin(), good.begin() + 7));
    Bytes aborted = good;
    aborted.resize(good.size() / 2);
    aborted.insert(aborted.end(), {0xFF, 0x04});
    writeFile(path("aborted.jbg"), aborted);
    writeFile(path("old.pbm"), toBytes("keep me"));
    writeFile(path("empty.jbg"), {});
    fs::create_directory(path("folder"));

    // This text ends with a newline and so fixes the whole message. `incomplete` breaks off before
    // the line number, which depends on where the coded data were cut. Both are compared as the
    // start of standard error.
    const std::string pnm = "not a JBIG file: it is a PNM image ('jbigtool encode' stores one)\n";
    const std::string incomplete = "the file ends after line ";
    struct Case {
        std::vector<std::string> args;
        std::string error;  // stderr starts with this
    };
    const std::vector<Case> cases = {
        // Open failures give the system's reason, whatever the command.
        {{"decode", "missing.jbg", "o.pbm"}, "jbigtool: missing.jbg: No such file or directory\n"},
        {{"info", "missing.jbg"}, "jbigtool: missing.jbg: No such file or directory\n"},
        {{"sizes", "missing.jbg"}, "jbigtool: missing.jbg: No such file or directory\n"},
        {{"encode", "missing.pbm", "o.jbg"}, "jbigtool: missing.pbm: No such file or directory\n"},
        {{"decode", samplePath(), "o.pbm"}, "jbigtool: " + samplePath() + ": " + pnm},
        {{"info", samplePath()}, "jbigtool: " + samplePath() + ": " + pnm},
        {{"sizes", samplePath()}, "jbigtool: " + samplePath() + ": " + pnm},
        {{"decode", "truncated.jbg", "o.pbm"}, "jbigtool: truncated.jbg: " + incomplete},
        {{"decode", "aborted.jbg", "o.pbm"}, "jbigtool: aborted.jbg: the file was aborted by its writer (ABORT marker)\n"},
        {{"decode", "header-only.jbg", "o.pbm"}, "jbigtool: header-only.jbg: the file ends before the first line of "},
        {{"decode", "short.jbg", "o.pbm"}, "jbigtool: short.jbg: not a JBIG file: 7 bytes are too few for the 20-byte header\n"},
        {{"info", "short.jbg"}, "jbigtool: short.jbg: not a JBIG file: 7 bytes are too few for the 20-byte header\n"},
        {{"decode", "empty.jbg", "o.pbm"}, "jbigtool: empty.jbg: not a JBIG file: it is empty\n"},
        // An existing output is left as it was when the work fails.
        {{"decode", "truncated.jbg", "old.pbm"}, "jbigtool: truncated.jbg: " + incomplete},
        {{"encode", samplePath(), "nowhere/o.jbg"}, "jbigtool: nowhere/o.jbg: No such file or directory\n"},
        {{"decode", "good.jbg", "nowhere/o.pbm"}, "jbigtool: nowhere/o.pbm: No such file or directory\n"},
        {{"encode", samplePath(), "folder"}, "jbigtool: folder: Is a directory\n"},
        {{"decode", "folder", "o.pbm"}, "jbigtool: folder: Is a directory\n"},
    };
    // Taken once, after all inputs are in place. Every failing run has to leave exactly this set
    // of names, which rules out temporary files as well as outputs.
    const auto before = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
        // One newline in total: a failure is reported in a single line, without the usage hint
        // that follows an argument error.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(readFile(path("old.pbm")), toBytes("keep me"));
    // listing() doesn't look into folders, so this checks that nothing was written inside the one
    // that was given as an output.
    EXPECT_TRUE(fs::is_empty(path("folder")));
}

TEST_F(ToolTest, UsageErrors) {
    // The file names here lead to nothing or to outputs that must not appear. a.jbg doesn't exist,
    // yet the decode cases expect status 1 and not the 2 of a missing file, so the arguments have
    // to be checked before anything is opened.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"squash", "a", "b"},
        {"encode", samplePath()},
        {"encode", samplePath(), "a.jbg", "b.jbg"},
        {"encode", "--layers", samplePath(), "a.jbg"},
        {"encode", "--layers", "x", samplePath(), "a.jbg"},
        {"encode", "--layers", "256", samplePath(), "a.jbg"},
        {"encode", "--size", "100", samplePath(), "a.jbg"},
        {"encode", "--size", "axb", samplePath(), "a.jbg"},
        {"encode", "--frobnicate", samplePath(), "a.jbg"},
        {"encode", "--palette", samplePath(), "a.jbg"},
        {"encode", "-q", samplePath(), "a.jbg"},
        {"encode", "--layers", "2", "--layers", "3", samplePath(), "a.jbg"},
        {"decode", "--layer-limit", "two", "a.jbg", "a.pbm"},
        {"decode", "--palette=yes", "a.jbg", "a.pbm"},
        {"decode", "--progressive", "", "a.jbg", "a.pbm"},
        {"decode", "a.jbg"},
        {"info"},
        {"sizes"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 1);
        // One line, then where to read more.
        EXPECT_EQ(run.err.rfind("jbigtool: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        // Without a command, or with an unknown one, the hint points to the general help;
        // otherwise to the command's own. args.empty() is tested first, so args[0] is not read
        // when there are no arguments.
        const std::string hint = "\nTry 'jbigtool " + (args.empty() || args[0] == "squash" ? "" : args[0] + " ") + "--help'.\n";
        // Compares the end of the message with the hint. The length test keeps the subtraction
        // from wrapping when the message is shorter than the hint, in which case the whole text is
        // compared and shown.
        EXPECT_EQ(run.err.size() > hint.size() ? run.err.substr(run.err.size() - hint.size()) : run.err, hint) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(listing().empty());
    }
}

TEST_F(ToolTest, HelpAndVersion) {
    // The overview lists every command's forms; a command's help its options.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}}) {
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: jbigtool [-v] COMMAND", 0), 0u) << run.out;
        for (const char* form : {"jbigtool encode [OPTIONS] -o OUT IN", "jbigtool decode [OPTIONS] --outdir DIR FILE...",
                                 "jbigtool info [OPTIONS] FILE", "jbigtool sizes FILE"})
            EXPECT_NE(run.out.find(form), std::string::npos) << form;
        EXPECT_EQ(run.err, "");
    }
    for (const char* command : {"encode", "decode", "info", "sizes"}) {
        for (const char* flag : {"--help", "-h"}) {
            const ToolRun run = tool({command, flag});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out.rfind(std::string("usage: jbigtool ") + command + " ", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("  -h, --help "), std::string::npos) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }
    const ToolRun version = tool({"--version"});
    EXPECT_EQ(version.status, 0);
    // Compares the start only, so later digits of the version may change without touching the
    // test.
    EXPECT_EQ(version.out.rfind("jbigtool 1.", 0), 0u) << version.out;
}

// "--" ends the options, so a file may be called "-v".
TEST_F(ToolTest, DoubleDashEndsOptions) {
    fs::copy_file(samplePath(), path("--odd.pbm"));
    const ToolRun run = tool({"encode", "--", "--odd.pbm", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(path("-v")));
    // Silence shows that the second name was taken as the output file and not as the verbose
    // option.
    EXPECT_EQ(run.err, "");
}

// ---- Messages ------------------------------------------------------------------------
// Errors name the input and the limit that is not met, in plain words; the
// codec's status names come only with -v.
TEST_F(ToolTest, MessagesNameTheInputAndTheLimit) {
    Bytes bytes;
    std::string error;
    // A letter page at 300 dpi, and a colour image too wide for 24 planes.
    ASSERT_TRUE(jbt::writeImage(jbt::makeImage(2550, 3300, 1), jbt::FileKind::Pbm, false, &bytes, &error)) << error;
    writeFile(path("page.pbm"), bytes);
    ASSERT_TRUE(jbt::writeImage(jbt::makeImage(30000, 8, 24), jbt::FileKind::Ppm, false, &bytes, &error)) << error;
    writeFile(path("wide.ppm"), bytes);
    // A 6-pixel row takes one byte, so six rows need six bytes. The count is given to the string
    // explicitly, because a literal with zero bytes would end at the first one.
    writeFile(path("tiny.pbm"), toBytes("P4\n6 6\n" + std::string(6, '\0')));
    // A bare 20-byte header built by hand. Byte 2 holds the planes, bytes 4 to 7 the width, 8 to
    // 11 the height, 12 to 15 the lines per stripe, each high byte first, and byte 18 the order
    // flags. Setting byte 4 to 1 makes the width 0x01000000, which is 16777216.
    Bytes odd(20, 0);
    odd[2] = 1;                 // one plane
    odd[4] = 1;                 // 16777216 wide
    odd[11] = odd[15] = 8;      // 8 high, 8 lines per stripe
    writeFile(path("huge.jbg"), odd);
    // The same buffer is changed step by step for the next files, so each one starts from the
    // last. The width becomes an ordinary 8 so that nothing but the order is left to refuse.
    odd[4] = 0, odd[7] = 8;     // 8 wide
    odd[18] = ORDER_SEQ;
    writeFile(path("seq.jbg"), odd);
    // The order flag has to go back to 0 before the planes are raised to 33; otherwise the file
    // would have two reasons to be refused.
    odd[18] = 0, odd[2] = 33;
    writeFile(path("deep.jbg"), odd);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The limits can be worked out. 2550 x 3300 halved nine times, rounding up, is 5x7, and halved
    // eight times 10x13, so nine layers fit. At 24 planes, 21840 pixels take 2730 * 24 = 65520
    // bytes; one pixel more needs 2731 * 24 = 65544, above 65535.
    const std::vector<Case> cases = {
        {{"encode", "tiny.pbm", "t.jbg"}, "jbigtool: tiny.pbm: 6x6 is too small: the lowest layer must be at least 8x8"},
        {{"encode", "--layers", "10", "page.pbm", "p.jbg"},
         "jbigtool: page.pbm: with 10 layers the lowest would be 5x7, but it must be at least 8x8: at most 9 layers fit"},
        {{"encode", "--layers", "4", "--size", "40x0", "page.pbm", "p.jbg"},
         "jbigtool: page.pbm: with 4 layers the lowest would be 5x7, but it must be at least 8x8: at most 3 layers fit"},
        {{"encode", "--layers", "1", "--size", "4x4", "page.pbm", "p.jbg"},
         "jbigtool: page.pbm: --size 4x4 makes the stored image 5x7, too small: the lowest layer must be at least 8x8"},
        {{"encode", "wide.ppm", "w.jbg"},
         "jbigtool: wide.ppm: 30000 pixels at 24 bits per pixel is too wide: a row of all bit planes must fit in 65535 "
         "bytes (at most 21840 pixels)"},
        {{"decode", "--max-pixels", "1000000", "huge.jbg", "o.pbm"},
         "jbigtool: huge.jbg: the image is 16777216x8 (134217728 pixels), more than the limit of 1000000 pixels "
         "(--max-pixels 0 lifts the limit)"},
        {{"decode", "seq.jbg", "o.pbm"}, "jbigtool: seq.jbg: not supported: SEQ order"},
        {{"decode", "deep.jbg", "o.pbm"}, "jbigtool: deep.jbg: not supported: more than 32 bit planes"},
        {{"decode", "page.pbm", "o.pbm"},
         "jbigtool: page.pbm: not a JBIG file: it is a PNM image ('jbigtool encode' stores one)"},
    };
    const auto before = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err + "\n");
        std::vector<std::string> verboseArgs = c.args;
        // -v goes in front of the command. The message has to stay the same up to its end, where
        // the codec's status name is added in brackets; the name itself is left open here.
        verboseArgs.insert(verboseArgs.begin(), "-v");
        const ToolRun detailed = tool(verboseArgs);
        EXPECT_EQ(detailed.status, 2);
        EXPECT_EQ(detailed.err.rfind(c.err + " (ERR_", 0), 0u) << detailed.err;
        EXPECT_EQ(listing(), before);
    }
}

// The option names an item starts with ("-o, --output OUT" gives -o and --output).
std::set<std::string> optionNames(const std::string& item) {
    std::set<std::string> names;
    std::istringstream in(item);
    std::string word;
    while (in >> word) {
        if (word.back() == ',') word.pop_back();
        if (word.size() < 2 || word[0] != '-') break;
        names.insert(word);
    }
    return names;
}

// The options the help lists, and those of the manual page's sections
// ("" for the options of every command).
std::set<std::string> helpOptions(const std::string& help) {
    // Counts indented lines that come after the "options:" line. The continuation lines of a
    // description are indented too, but they yield no names unless their first word begins with a
    // dash, so the help text must not be wrapped in front of an option name.
    std::set<std::string> names;
    std::istringstream in(help);
    std::string line;
    bool listing = false;
    while (std::getline(in, line)) {
        if (line == "options:") listing = true;
        else if (listing && line.rfind("  ", 0) == 0) names.merge(optionNames(line));
    }
    return names;
}

// Reads the page's roff source line by line and keeps three things between lines: the section, the
// command whose subsection it is in, and whether the next line is the tag of an item. Names found
// under COMMANDS are filed by command, those under OPTIONS under the empty string.
std::map<std::string, std::set<std::string>> manualOptions(const std::string& file) {
    std::map<std::string, std::set<std::string>> sections;
    std::ifstream in(file);
    std::string line, section, command;
    bool item = false;
    while (std::getline(in, line)) {
        // A new section also ends the current command's subsection. Both assignments belong to the
        // if, as they are joined by a comma. The 4 skips the macro and the space after it.
        if (line.rfind(".SH ", 0) == 0) section = line.substr(4), command.clear();
        if (line.rfind(".SS ", 0) == 0) command = line.substr(4);
        if (item) {
            std::string plain;
            for (std::size_t i = 0; i < line.size(); ++i) {
                // Undoes the roff markup: "\-" becomes a dash, and a font change such as "\fB" is
                // dropped, two characters here and one by the loop. "\fB\-v\fR, \fB\-\-verbose\fR"
                // comes out as "-v, --verbose".
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') plain += '-', ++i;
                else if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f') i += 2;
                else plain += line[i];
            }
            if (section == "COMMANDS") sections[command].merge(optionNames(plain));
            if (section == "OPTIONS") sections[""].merge(optionNames(plain));
        }
        // Set at the end of the round, so at the top of the next one it tells whether the previous
        // line was .TP, the macro whose following line is an item's tag.
        item = line == ".TP";
    }
    return sections;
}

// The manual page lists exactly the options that --help lists, command by
// command.
TEST_F(ToolTest, ManualPageListsTheOptionsOfTheHelp) {
    auto manual = manualOptions(FLT_MAN_PAGE);
    const std::set<std::string> common = {"-v", "--verbose", "-h", "--help"};
    std::set<std::string> everyCommand = common;
    everyCommand.insert("--version");
    EXPECT_EQ(manual[""], everyCommand);
    EXPECT_EQ(helpOptions(tool({"--help"}).out), everyCommand);
    for (const char* command : {"encode", "decode", "info", "sizes"}) {
        SCOPED_TRACE(command);
        std::set<std::string> listed = helpOptions(tool({command, "--help"}).out);
        // Each command's help must list the common options, while the manual page has them once,
        // in its OPTIONS section. They are taken out here so that the rest can be compared with
        // the command's own section.
        for (const auto& c : common) EXPECT_EQ(listed.erase(c), 1u) << c;
        EXPECT_EQ(manual[command], listed);
    }
    // If the parser found nothing on either side, two empty sets would be equal; a known option
    // proves that it did find items.
    EXPECT_EQ(manual["encode"].count("--no-clobber"), 1u);  // the parse found the items
}

// ---- Outputs ---------------------------------------------------------------------
struct stat statOf(const fs::path& file, bool followLinks = false) {
    struct stat st {};
    if (followLinks) stat(file.c_str(), &st);
    else lstat(file.c_str(), &st);
    return st;
}

mode_t newFileMode() {
    // The mask can only be read by setting a new one, so it is set and put back at once. With a
    // mask of 022 the result is 0666 & ~022 = 0644.
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

// Devices are written through and never replaced by a regular file: the
// null device takes the data, the full device's refusal is an error, and
// both are devices afterwards. Nothing else appears in the folder.
TEST_F(ToolTest, DevicesAreWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "making device nodes needs root";
    ASSERT_EQ(tool({"encode", samplePath(), "s.jbg"}).status, 0);
    // On Linux the character devices 1,3 and 1,7 are the ones behind /dev/null and /dev/full. The
    // second fails every write with "No space left on device", the message expected below. Each
    // exists under a .jbg and a .pbm name because decode chooses its format by the extension.
    const std::pair<const char*, dev_t> devices[] = {{"null.jbg", makedev(1, 3)}, {"null.pbm", makedev(1, 3)},
                                                     {"full.jbg", makedev(1, 7)}, {"full.pbm", makedev(1, 7)}};
    for (const auto& [name, device] : devices) ASSERT_EQ(mknod(path(name).c_str(), S_IFCHR | 0666, device), 0) << name;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"encode", samplePath(), "null.jbg"}, 0, ""},
        {{"decode", "s.jbg", "null.pbm"}, 0, ""},
        {{"decode", "-o", "null.pbm", "s.jbg"}, 0, ""},
        {{"encode", samplePath(), "full.jbg"}, 2, "jbigtool: full.jbg: No space left on device\n"},
        {{"decode", "s.jbg", "full.pbm"}, 2, "jbigtool: full.pbm: No space left on device\n"},
    };
    const auto before = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(listing(), before);
        for (const auto& [name, device] : devices) {
            const struct stat st = statOf(path(name));
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << name;
            // Compares the device number too: a node of the right type with another number would
            // mean that the original had been replaced.
            EXPECT_EQ(st.st_rdev, device) << name;
        }
    }
}

// A FIFO stays a FIFO, and its reader gets the whole file.
TEST_F(ToolTest, FifoOutputReachesItsReader) {
    ASSERT_EQ(tool({"encode", "--layers", "2", samplePath(), "ref.jbg"}).status, 0);
    ASSERT_EQ(mkfifo(path("pipe.jbg").c_str(), 0644), 0);
    // Opening the reading end without blocking succeeds while there is no writer yet. With a
    // reader in place, the child's open for writing doesn't have to wait.
    const int reader = open(path("pipe.jbg").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const pid_t pid = start({"encode", "--layers", "2", samplePath(), "pipe.jbg"});
    Bytes got;
    // 3000 rounds with a pause of 20 ms. Rounds that bring data go on at once without the pause,
    // so the FIFO is emptied as fast as the child fills it.
    for (int rounds = 0; rounds < 3000; ++rounds) {  // at most a minute
        uint8_t buffer[65536];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            continue;
        }
        // With a writer connected but no data waiting, the read fails with EAGAIN, which is no
        // reason to stop. Without a writer it returns 0, both before the child has opened the FIFO
        // and after it has closed it, so that case needs the check of the child below.
        if (n < 0 && errno != EAGAIN) break;
        // No data, or no writer: done once the tool has ended (not reaped yet).
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so that finish() can still collect its status.
        // While the child is running, WNOHANG makes the call succeed with si_pid 0, which doesn't
        // match the pid.
        if (n == 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        usleep(20000);
    }
    close(reader);
    const ToolRun run = finish(pid);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(got, readFile(path("ref.jbg")));
    EXPECT_TRUE(S_ISFIFO(statOf(path("pipe.jbg")).st_mode));
    EXPECT_EQ(listing(), (std::vector<std::string>{"pipe.jbg", "ref.jbg"}));
}

// Symbolic links are followed and their targets replaced; a replaced file
// keeps its permission bits and owner, a new one gets what the umask says.
TEST_F(ToolTest, LinksAreFollowedAndModesKept) {
    ASSERT_EQ(tool({"encode", samplePath(), "ref.jbg"}).status, 0);
    const Bytes ref = readFile(path("ref.jbg"));
    fs::create_directory(path("sub"));
    // A relative link is resolved from the folder the link is in. sub/up.jbg with "../private.jbg"
    // therefore means private.jbg in the work folder, and chain.jbg reaches sub/target.jbg in two
    // steps through link.jbg.
    fs::create_symlink("sub/target.jbg", path("link.jbg"));
    fs::create_symlink("link.jbg", path("chain.jbg"));
    fs::create_symlink("../private.jbg", path("sub/up.jbg"));
    fs::create_symlink("missing.jbg", path("dangling.jbg"));
    struct Case {
        const char* out;      // the name given
        const char* written;  // the file that gets the data
        mode_t mode;          // the target's mode before (0: it does not exist), and expected after
        uid_t owner;          // the target's owner before and after (root only)
    };
    const mode_t fresh = newFileMode();
    const Case cases[] = {
        {"private.jbg", "private.jbg", 0600, 0},
        {"shared.jbg", "shared.jbg", 0664, 4321},
        {"link.jbg", "sub/target.jbg", 0640, 0},
        {"chain.jbg", "sub/target.jbg", 0604, 0},
        {"sub/up.jbg", "private.jbg", 0600, 0},
        {"dangling.jbg", "missing.jbg", 0, 0},
        {"new.jbg", "new.jbg", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        // Puts the target back to "old" with a mode of its own in every round. Two names lead to
        // sub/target.jbg, with modes 0640 and 0604, so a result left over from the earlier round
        // would not pass. chmod is needed because creating a file passes its mode through the
        // umask.
        if (c.mode) {
            writeFile(path(c.written), toBytes("old"));
            ASSERT_EQ(chmod(path(c.written).c_str(), c.mode), 0);
            // Only root may give a file away, so for other users the owner is neither set nor
            // checked.
            if (geteuid() == 0) {
                ASSERT_EQ(chown(path(c.written).c_str(), c.owner, c.owner), 0);
            }
        }
        const ToolRun run = tool({"encode", samplePath(), c.out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(readFile(path(c.written)), ref);
        const struct stat st = statOf(path(c.written));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask 07777 keeps the permission bits and drops those for the file type. A file that
        // existed must have its old mode, a new one the mode the umask allows.
        EXPECT_EQ(st.st_mode & 07777, c.mode ? c.mode : fresh);
        if (geteuid() == 0 && c.mode) {
            EXPECT_EQ(st.st_uid, c.owner);
        }
    }
    for (const char* link : {"link.jbg", "chain.jbg", "sub/up.jbg", "dangling.jbg"})
        EXPECT_TRUE(fs::is_symlink(path(link))) << link;
    // The link still holds its original text, so it was not made anew pointing elsewhere.
    EXPECT_EQ(fs::read_symlink(path("chain.jbg")), "link.jbg");
    // No temporary file was left anywhere.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// An input is never its own output, by name, through a hard link, through
// a symbolic link, or as standard output; nothing is written then.
TEST_F(ToolTest, RefusesToWriteOverItsInput) {
    fs::copy_file(samplePath(), path("page.pbm"));
    ASSERT_EQ(tool({"encode", "page.pbm", "page.jbg"}).status, 0);
    fs::copy_file(path("page.jbg"), path("jbig.pbm"));  // a JBIG file under a PNM name
    // Three further ways to reach one file: a second name for the same inode, a link to the name,
    // and step-0.pbm, which is the name that --progressive step gives its first image and here is
    // the input itself. Comparing path strings would miss them.
    fs::create_hard_link(path("page.pbm"), path("hard.pbm"));
    fs::create_symlink("page.pbm", path("soft.pbm"));
    fs::create_hard_link(path("jbig.pbm"), path("step-0.pbm"));
    const Bytes pbm = readFile(path("page.pbm")), jbg = readFile(path("page.jbg"));
    const std::string nothing = "; nothing was written\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"encode", "page.pbm", "page.pbm"}, "jbigtool: page.pbm: is the same file as the input" + nothing},
        {{"encode", "page.pbm", "hard.pbm"}, "jbigtool: hard.pbm: is the same file as the input page.pbm" + nothing},
        {{"encode", "page.pbm", "soft.pbm"}, "jbigtool: soft.pbm: is the same file as the input page.pbm" + nothing},
        {{"encode", "soft.pbm", "-o", "hard.pbm"}, "jbigtool: hard.pbm: is the same file as the input soft.pbm" + nothing},
        {{"decode", "jbig.pbm", "jbig.pbm"}, "jbigtool: jbig.pbm: is the same file as the input" + nothing},
        {{"decode", "--progressive", "step", "jbig.pbm", "o.pbm"},
         "jbigtool: step-0.pbm: is the same file as the input jbig.pbm" + nothing},
        {{"encode", "--outdir", ".", "page.jbg"}, "jbigtool: ./page.jbg: is the same file as the input page.jbg" + nothing},
    };
    const auto before = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(listing(), before);
        // The contents are checked as well as the names, since a run that opened its output for
        // writing too early would have emptied the input without changing the listing.
        EXPECT_EQ(readFile(path("page.pbm")), pbm);
        EXPECT_EQ(readFile(path("jbig.pbm")), jbg);
    }
    // Standard output appending to the input.
    const int append = open(path("page.pbm").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(append, 0);
    const ToolRun run = finish(start({"encode", "page.pbm", "-"}, nullptr, append));
    close(append);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "jbigtool: (standard output): is the same file as the input page.pbm" + nothing);
    EXPECT_EQ(readFile(path("page.pbm")), pbm);
}

// -o names the output file of the single form; it never makes a folder,
// and a folder with several inputs is a usage error that points to --outdir.
TEST_F(ToolTest, DashONamesAFile) {
    fs::copy_file(samplePath(), path("a.pbm"));
    fs::copy_file(samplePath(), path("b.pbm"));
    fs::create_directory(path("dir"));
    // The option is tried before the input, after it, and with its value attached as in -ox.pbm.
    // The three runs build on each other, and the files are compared below.
    ASSERT_EQ(tool({"encode", "-o", "x.jbg", "a.pbm"}).status, 0);
    ASSERT_EQ(tool({"encode", "a.pbm", "-o", "y.jbg"}).status, 0);
    ASSERT_EQ(tool({"decode", "-ox.pbm", "x.jbg"}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(path("x.jbg")));
    EXPECT_EQ(readFile(path("y.jbg")), readFile(path("x.jbg")));
    EXPECT_EQ(readFile(path("x.pbm")), readFile(path("a.pbm")));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // the first line
    };
    const std::vector<Case> cases = {
        {{"encode", "-o", "dir", "a.pbm", "b.pbm"}, 1,
         "jbigtool: -o names one output file, and dir is a folder: use --outdir dir to write several files into it"},
        {{"encode", "-o", "new.jbg", "a.pbm", "b.pbm"}, 1,
         "jbigtool: encode -o OUT takes one input file, not 2 (several: --outdir DIR)"},
        {{"encode", "-o", "new.jbg", "--outdir", "dir", "a.pbm"}, 1,
         "jbigtool: -o names one output file and --outdir a folder: give one of them"},
        {{"encode", "-o", "dir", "a.pbm"}, 2, "jbigtool: dir: Is a directory"},
        {{"encode", "-o", "newdir/", "a.pbm"}, 2, "jbigtool: newdir/: Is a directory"},
        {{"encode", "-o", "newdir/a.jbg", "a.pbm"}, 2, "jbigtool: newdir/a.jbg: No such file or directory"},
    };
    const auto before = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status);
        // Usage errors have a second line with the hint, failures of the work have one line.
        // Comparing up to the first newline fits both.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err);
        EXPECT_EQ(listing(), before);
        // listing() shows just that the folder is there, so its contents are checked separately.
        EXPECT_TRUE(fs::is_empty(path("dir")));
    }
}

// Binary data never go to a terminal, as standard output or by name.
TEST_F(ToolTest, BinaryIsNeverWrittenToATerminal) {
    ASSERT_EQ(tool({"encode", samplePath(), "s.jbg"}).status, 0);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // ttyname returns a buffer of the C library's that a later call may overwrite, so the name is
    // copied into a string.
    const std::string terminal = ttyname(slave);
    const std::string refusal = "binary output is not written to a terminal; redirect it or name a file\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"encode", samplePath(), "-"}, "jbigtool: (standard output): " + refusal},
        {{"decode", "s.jbg", "-"}, "jbigtool: (standard output): " + refusal},
        {{"encode", samplePath(), terminal}, "jbigtool: " + terminal + ": " + refusal},
    };
    for (const auto& [args, err] : cases) {
        SCOPED_TRACE(args.back());
        // The terminal is standard output in all three runs. In the third the tool reaches it
        // through its device name instead, and has to recognise it there too. The messages are
        // still captured, because standard error goes to its file.
        const ToolRun run = finish(start(args, nullptr, slave));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, err);
    }
    close(slave);
    // Nothing reached the terminal.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[256];
    // The master is non-blocking, so the read returns at once. Bytes sent to the terminal would
    // give a positive count; 0 or an error means that there were none.
    EXPECT_LE(read(master, buffer, sizeof buffer), 0);
    close(master);
    EXPECT_EQ(listing(), std::vector<std::string>{"s.jbg"});
}

// A single conversion shows a progress line on a terminal once it has
// taken the delay (JBIGTOOL_PROGRESS_DELAY, 1 s by default), and clears it
// when done; a quick one shows nothing.
TEST_F(ToolTest, SingleFileProgressLineOnATerminal) {
    ASSERT_EQ(tool({"encode", samplePath(), "s.jbg"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* delay;
        std::string line;  // the progress line drawn, or "" for none
    };
    // The page has 1728 * 800 = 1382400 pixels, shown as 1.4 Mpixel. For decode the line carries
    // no size. The last two cases expect silence: one with the default delay, one with a delay of
    // 60 seconds.
    const std::vector<Case> cases = {
        {{"encode", samplePath(), "t.jbg"}, "0", "jbigtool: encoding " + samplePath() + " (1.4 Mpixel): 0 s"},
        {{"decode", "s.jbg", "t.pbm"}, "0", "jbigtool: decoding s.jbg: 0 s"},
        {{"encode", samplePath(), "t.jbg"}, "", ""},
        {{"decode", "s.jbg", "t.pbm"}, "60", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + std::string(" delay ") + c.delay);
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        std::vector<std::pair<std::string, std::string>> env;
        // An empty delay means that the variable is not set, so the tool's default applies; it
        // doesn't mean a variable with an empty value.
        if (*c.delay) env.emplace_back("JBIGTOOL_PROGRESS_DELAY", c.delay);
        const pid_t pid = start(c.args, nullptr, -1, slave, env);
        // The parent has to give up its copy of the terminal's end. While it held one, the read
        // below would not fail after the child had gone, and the loop would wait for good.
        close(slave);
        std::string screen;
        char buffer[4096];
        for (;;) {  // until the child's end closes the terminal (EIO)
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            screen.append(buffer, std::size_t(n));
        }
        close(master);
        // Called after the terminal has been drained, so the child can't be stuck on a full
        // terminal buffer while this waits for it.
        const ToolRun run = finish(pid);
        EXPECT_EQ(run.status, 0);
        if (c.line.empty()) {
            EXPECT_EQ(screen, "");
            continue;
        }
        // The first drawing, then (on a slow machine, redrawings and) the clearing.
        EXPECT_EQ(screen.rfind("\r" + c.line + "\033[K", 0), 0u) << screen;
        // "\r" and "\033[K", return to the start and erase to the end of the line, are four
        // characters together. The length is checked first so that the subtraction below can't
        // wrap.
        ASSERT_GE(screen.size(), 4u);
        EXPECT_EQ(screen.substr(screen.size() - 4), "\r\033[K") << screen;
    }
}

TEST_F(ToolTest, NoClobberRefusesExistingNames) {
    writeFile(path("old.jbg"), toBytes("keep"));
    // A link that leads nowhere still takes up its name, so --no-clobber must refuse it, and
    // nothing.jbg must not come into being through it.
    fs::create_symlink("nothing.jbg", path("dangling.jbg"));
    ASSERT_EQ(tool({"encode", samplePath(), "s.jbg"}).status, 0);
    writeFile(path("old.pbm"), toBytes("keep"));
    const std::vector<std::vector<std::string>> refused = {
        {"encode", "--no-clobber", samplePath(), "old.jbg"},
        {"encode", "--no-clobber", samplePath(), "dangling.jbg"},
        {"decode", "--no-clobber", "s.jbg", "old.pbm"},
    };
    const auto before = listing();
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "jbigtool: " + args.back() + ": already exists (--no-clobber)\n");
        EXPECT_EQ(listing(), before);
    }
    EXPECT_EQ(readFile(path("old.jbg")), toBytes("keep"));
    EXPECT_FALSE(fs::exists(path("nothing.jbg")));
    // A new name is written; the batch form refuses file by file.
    EXPECT_EQ(tool({"encode", "--no-clobber", samplePath(), "new.jbg"}).status, 0);
    EXPECT_EQ(tool({"encode", "--no-clobber", "--outdir", "out", samplePath()}).status, 0);
    // The first batch run made the folder and the file, and the second finds the name taken. The
    // message carries the path inside the output folder, not the input's name.
    const ToolRun again = tool({"encode", "--no-clobber", "--outdir", "out", samplePath()});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(again.err, "jbigtool: out/fax-page-crop.jbg: already exists (--no-clobber)\n");
}

// The output file in process: with either kind of temporary file, nothing
// shows under a visible name before commit(), the old file stays whole
// until then, and a file never committed leaves nothing behind.
TEST(OutputFile, TemporaryStaysOutOfSight) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        char pattern[] = "/tmp/jbigtool-output-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const fs::path dir = pattern;
        // Like ToolTest::listing(), for a test without the fixture. It is called while the output
        // is still open as well as afterwards.
        auto names = [&] {
            std::vector<std::string> list;
            for (const auto& e : fs::directory_iterator(dir)) list.push_back(e.path().filename().string());
            std::sort(list.begin(), list.end());
            return list;
        };
        writeFile(dir / "x.bin", toBytes("old"));
        // An unusual mode, which a newly created file would hardly get by chance, so that finding
        // it again after commit() shows that it was taken over from the old file.
        ASSERT_EQ(chmod((dir / "x.bin").c_str(), 0604), 0);
        jbt::OutputOptions options;
        options.unnamedTemporary = unnamed;
        std::string error;
        {
            jbt::OutputFile out((dir / "x.bin").string(), options);
            // The order is prepare(), write(), commit(). Between write() and commit() the new
            // bytes exist, but the visible name must still show the old ones.
            ASSERT_TRUE(out.prepare({}, &error)) << error;
            ASSERT_TRUE(out.write({1, 2, 3}, &error)) << error;
            const auto during = names();
            if (unnamed) {
                EXPECT_EQ(during, std::vector<std::string>{"x.bin"});
            } else {
                ASSERT_EQ(during.size(), 2u);
                // The names are sorted and "." comes before "x", so the temporary file is the
                // first of the two. Its name is hidden and contains that of the target.
                EXPECT_EQ(during[0].rfind(".x.bin.", 0), 0u) << during[0];
            }
            EXPECT_EQ(readFile(dir / "x.bin"), toBytes("old"));
            ASSERT_TRUE(out.commit(&error)) << error;
        }
        EXPECT_EQ(readFile(dir / "x.bin"), (Bytes{1, 2, 3}));
        EXPECT_EQ(statOf(dir / "x.bin").st_mode & 07777, 0604u);
        {
            // Goes out of scope without a commit(). Afterwards neither y.bin nor a temporary file
            // may be in the folder, so the destructor has to clean up.
            jbt::OutputFile dropped((dir / "y.bin").string(), options);
            ASSERT_TRUE(dropped.prepare({}, &error)) << error;
            ASSERT_TRUE(dropped.write({4}, &error)) << error;
        }
        EXPECT_EQ(names(), std::vector<std::string>{"x.bin"});
        fs::remove_all(dir);
    }
}

// ---- Batch form ------------------------------------------------------------------
// Images of several depths written as PNM files into the work folder; the
// names, in order.
std::vector<std::string> writeBatchInputs(const fs::path& dir) {
    // The sides are at least 16 pixels, because the batch test stores two layers and the lower
    // must be at least 8 x 8: 16 halves to 8 and 17 to 9. Smaller sources would be refused. Widths
    // such as 203 and 999 leave the last byte of a 1-bit row partly used.
    struct Source {
        const char* name;
        uint32_t width, height, bits;
    };
    const Source sources[] = {
        {"one.pbm", 203, 61, 1}, {"two.pgm", 40, 33, 8}, {"three.ppm", 25, 17, 24},
        {"four.pgm", 64, 16, 16}, {"five.pbm", 999, 17, 1}, {"six.pbm", 16, 16, 1},
    };
    std::vector<std::string> names;
    uint32_t seed = 1;
    for (const Source& s : sources) {
        Bytes bytes;
        std::string error;
        // The Pnm kind leaves the choice between PBM, PGM and PPM to the depth, so the extensions
        // in the table have to fit: .pbm for 1 bit, .pgm for 8 and 16, .ppm for 24. The seed goes
        // up with each file, so no two share a random sequence.
        EXPECT_TRUE(jbt::writeImage(pattern(s.width, s.height, s.bits, seed++), jbt::FileKind::Pnm, false, &bytes, &error))
            << error;
        writeFile(dir / s.name, bytes);
        names.push_back(s.name);
    }
    return names;
}

// Files converted in the batch form are those the single form writes, on
// any number of threads; the outputs take the input's name and the image's
// natural extension, and no temporary file is left behind.
TEST_F(ToolTest, BatchConvertsLikeTheSingleForm) {
    const std::vector<std::string> inputs = writeBatchInputs(dir_);
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("-j ") + threads);
        const std::string enc = std::string("enc") + threads, dec = std::string("dec") + threads;
        std::vector<std::string> args = {"encode", "--layers", "2", "-j", threads, "--outdir", enc};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const ToolRun encoded = tool(args);
        ASSERT_EQ(encoded.status, 0) << encoded.err;
        EXPECT_EQ(encoded.err, "");  // not a terminal: no progress line
        std::vector<std::string> jbgs;
        for (const std::string& in : inputs) jbgs.push_back(enc + "/" + fs::path(in).stem().string() + ".jbg");
        // Uses the attached spellings -j3 and --outdir=DIR, where the encode run above uses
        // separate words.
        args = {"decode", "-j" + std::string(threads), "--outdir=" + dec};
        args.insert(args.end(), jbgs.begin(), jbgs.end());
        const ToolRun decoded = tool(args);
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        std::vector<std::string> encNames, decNames;
        for (const auto& e : fs::directory_iterator(path(enc))) encNames.push_back(e.path().filename().string());
        for (const auto& e : fs::directory_iterator(path(dec))) decNames.push_back(e.path().filename().string());
        std::sort(encNames.begin(), encNames.end());
        std::sort(decNames.begin(), decNames.end());
        EXPECT_EQ(encNames, (std::vector<std::string>{"five.jbg", "four.jbg", "one.jbg", "six.jbg", "three.jbg", "two.jbg"}));
        EXPECT_EQ(decNames, (std::vector<std::string>{"five.pbm", "four.pgm", "one.pbm", "six.pbm", "three.ppm", "two.pgm"}));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string stem = fs::path(inputs[i]).stem().string();
            ASSERT_EQ(tool({"encode", "--layers", "2", inputs[i], "single.jbg"}).status, 0);
            // The coded bytes must not depend on the form or on the number of threads. single.jbg
            // is written anew for each input.
            EXPECT_EQ(readFile(path(enc + "/" + stem + ".jbg")), readFile(path("single.jbg"))) << inputs[i];
            // The decoded file has the input's full name, because the natural extension for its
            // depth is the one the input had.
            expectSamePixels(readImageFile(path(inputs[i])), readImageFile(path(dec + "/" + inputs[i])), inputs[i]);
        }
    }
}

// A file that fails is reported on a line of its own and leaves no output;
// the others are converted all the same, and the exit status is 2.
TEST_F(ToolTest, BatchReportsEachFailureAndGoesOn) {
    const std::vector<std::string> good = writeBatchInputs(dir_);
    writeFile(path("junk.pbm"), toBytes("not an image"));
    writeFile(path("tiny.pbm"), toBytes("P1\n3 3\n0 1 0 1 0 1 0 1 0\n"));  // under 8 x 8: refused
    // The bad inputs stand first, third and last, so good files follow a failure and the run also
    // ends with one.
    std::vector<std::string> args = {"-v", "encode", "-j", "4", "--outdir", "out", "junk.pbm", good[0], "missing.pbm"};
    args.insert(args.end(), good.begin() + 1, good.end());
    args.push_back("tiny.pbm");
    const ToolRun run = tool(args);
    EXPECT_EQ(run.status, 2);
    // Threads may finish in any order, so each message is searched for wherever it stands instead
    // of comparing the whole text.
    EXPECT_NE(run.err.find("jbigtool: junk.pbm: not a PNM or PNG image\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("jbigtool: missing.pbm: No such file or directory\n"), std::string::npos) << run.err;
    // -v: the codec's status as well.
    EXPECT_NE(run.err.find("jbigtool: tiny.pbm: 3x3 is too small: the lowest layer must be at least 8x8 (ERR_PARAM)\n"),
              std::string::npos)
        << run.err;
    // Nine inputs: six good ones and junk.pbm, missing.pbm and tiny.pbm.
    EXPECT_NE(run.err.find("jbigtool: encoded 6 of 9 files into out/ with 4 threads in "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(", 3 failed\n"), std::string::npos) << run.err;
    // Three failures and the summary make four lines, so nothing else was printed.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 4) << run.err;
    std::vector<std::string> written;
    for (const auto& e : fs::directory_iterator(path("out"))) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"five.jbg", "four.jbg", "one.jbg", "six.jbg", "three.jbg", "two.jbg"}));

    // Decoding: a truncated file among good ones.
    const Bytes one = readFile(path("out/one.jbg"));
    // The damaged file is the first in the list, so the two good ones have to be converted after
    // or beside a failure.
    writeFile(path("cut.jbg"), Bytes(one.begin(), one.begin() + long(one.size() / 2)));
    const ToolRun dec = tool({"decode", "-j", "2", "--outdir", "back", "cut.jbg", "out/two.jbg", "out/one.jbg"});
    EXPECT_EQ(dec.status, 2);
    EXPECT_EQ(dec.err.rfind("jbigtool: cut.jbg: the file ends after line ", 0), 0u) << dec.err;
    EXPECT_EQ(std::count(dec.err.begin(), dec.err.end(), '\n'), 1) << dec.err;
    written.clear();
    for (const auto& e : fs::directory_iterator(path("back"))) written.push_back(e.path().filename().string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"one.pbm", "two.pgm"}));
}

// --format picks the output format of every decoded file; a missing output
// folder is made.
TEST_F(ToolTest, BatchFormatOption) {
    const std::vector<std::string> inputs = writeBatchInputs(dir_);
    std::vector<std::string> args = {"encode", "--outdir", "j"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ASSERT_EQ(tool(args).status, 0);
    // png is added only when support for it was built in, so the test runs either way.
    std::vector<std::string> formats = {"pam", "pnm"};
    if (jbt::havePng()) formats.push_back("png");
    for (const std::string& format : formats) {
        SCOPED_TRACE(format);
        const ToolRun run = tool({"decode", "--format", format, "--outdir", "as-" + format, "j/two.jbg", "j/three.jbg"});
        ASSERT_EQ(run.status, 0) << run.err;
        for (const char* stem : {"two", "three"}) {
            const fs::path out = path("as-" + format + "/" + stem + "." + format);
            ASSERT_TRUE(fs::exists(out)) << out;
            // One operand is a std::string, so this compares the text and not two pointers.
            const std::string source = stem == std::string("two") ? "two.pgm" : "three.ppm";
            expectSamePixels(readImageFile(path(source)), readImageFile(out), out.string());
        }
    }
}

// On a terminal the batch form shows a progress line, rewritten in place;
// an error line clears it first, so that each message starts a line of its
// own, and the last progress line stays, ended by a newline.
TEST_F(ToolTest, BatchProgressLineOnATerminal) {
    const std::vector<std::string> inputs = writeBatchInputs(dir_);
    writeFile(path("junk.pbm"), toBytes("not an image"));
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> all = {FLT_TOOL_PATH, "encode", "-j", "2", "--outdir", "out", "junk.pbm"};
    all.insert(all.end(), inputs.begin(), inputs.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Leaves the child with the terminal's side alone; the other side belongs to the parent,
        // which reads the screen from it.
        close(master);
        // Input and output go to the null device, so standard error is the one stream that is a
        // terminal, and the progress line has to depend on it.
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        if (chdir(dir_.c_str()) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // As long as the parent kept this open, the reading loop would not see the end of the terminal
    // after the child's exit.
    close(slave);
    std::string screen;
    char buffer[4096];
    for (;;) {  // until the child's end closes the terminal (EIO)
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        screen.append(buffer, std::size_t(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The terminal turns "\n" into "\r\n".
    EXPECT_NE(screen.find("\rjbigtool: 1/7 files"), std::string::npos) << screen;
    // The progress line is first wiped with a return and an erase, and then the message is
    // printed, so no remains of the longer or shorter line stand beside it.
    EXPECT_NE(screen.find("\r\033[Kjbigtool: junk.pbm: not a PNM or PNG image\r\n"), std::string::npos) << screen;
    const std::string last = "\rjbigtool: 7/7 files, 1 failed, ";
    // The total is seven: junk.pbm and six good images. The last line may have been drawn more
    // than once, so the search runs from the end, and the check after it looks for the newline
    // that leaves this line standing.
    const auto at = screen.rfind(last);
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_NE(screen.find(" Mpixel/s\033[K\r\n", at), std::string::npos) << screen;
    EXPECT_EQ(screen.substr(screen.size() - 2), "\r\n") << screen;
}

TEST_F(ToolTest, BatchUsageErrors) {
    // Three files with the stem "a", in two folders and with two extensions. The batch form names
    // its outputs by the stem, so any two of them together would both become a.jbg, or the same
    // decoded name.
    fs::copy_file(samplePath(), path("a.pbm"));
    fs::create_directory(path("sub"));
    fs::copy_file(samplePath(), path("sub/a.pbm"));
    fs::copy_file(samplePath(), path("a.pgm"));
    const auto before = listing();
    const std::vector<std::vector<std::string>> cases = {
        {"encode", "-j", "4", "a.pbm", "a.jbg"},          // -j without --outdir
        {"decode", "-j4", "a.jbg", "a.pbm"},
        {"encode", "-j", "0", "--outdir", "out", "a.pbm"},      // no threads
        {"encode", "-j", "257", "--outdir", "out", "a.pbm"},
        {"encode", "-j", "many", "--outdir", "out", "a.pbm"},
        {"encode", "-j", "--outdir", "out", "a.pbm"},
        {"encode", "--outdir", "out"},                          // no files
        {"encode", "--outdir", "", "a.pbm"},
        {"encode", "--outdir", "out", "-"},                     // standard input
        {"encode", "--outdir", "out", "a.pbm", "sub/a.pbm"},    // both DIR/a.jbg
        {"decode", "--outdir", "out", "a.pbm", "a.pgm"},
        {"decode", "--outdir", "out", "--progressive", "p", "a.jbg"},
        {"decode", "--outdir", "out", "--format", "gif", "a.jbg"},
        {"decode", "--format", "pgm", "a.jbg", "a.pgm"},  // --format without --outdir
        {"encode", "-x", "a.pbm", "a.jbg"},
        {"info", "-j", "2", "a.jbg"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const ToolRun run = tool(args);
        EXPECT_EQ(run.status, 1);
        // One line, then where to read more.
        EXPECT_EQ(run.err.rfind("jbigtool: ", 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
        const std::string hint = "\nTry 'jbigtool " + (args.empty() || args[0] == "squash" ? "" : args[0] + " ") + "--help'.\n";
        EXPECT_EQ(run.err.size() > hint.size() ? run.err.substr(run.err.size() - hint.size()) : run.err, hint) << run.err;
        // An output folder named in a rejected command must not have been made either, since it
        // would show up in the listing.
        EXPECT_EQ(listing(), before);
    }
    // An output "folder" that is a file is the work's failure, not a usage error.
    const ToolRun file = tool({"encode", "--outdir", "a.pgm", "a.pbm"});
    EXPECT_EQ(file.status, 2);
    EXPECT_EQ(file.err, "jbigtool: a.pgm: is not a folder\n");
}

// ---- Reader and writer details, in process ---------------------------------------------------
TEST(ImageFiles, BitsForMaxval) {
    // Up to maxval 255 the result is the smallest number of bits that holds the value; above that
    // it goes straight to 12 and then to 16. The pairs lie on both sides of the steps: 3 and 4, 7
    // and 8, 255 and 256, 4095 and 4096.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 1},   {2, 2},     {3, 2},     {4, 3},    {7, 3},
                                                   {8, 4},   {200, 8},   {255, 8},   {256, 12}, {4095, 12},
                                                   {4096, 16}, {65535, 16}};
    for (auto [maxval, bits] : cases) EXPECT_EQ(jbt::bitsForMaxval(maxval), bits) << maxval;
}

TEST(ImageFiles, PackedSamplesStraddleBytes) {
    // 12-bit samples: pixel 1 takes the low half of byte 1 and all of byte 2.
    uint8_t row[3] = {0, 0, 0};
    // Samples are packed from the top bit down. 0xABC fills byte 0 with AB and the upper half of
    // byte 1 with C; 0x123 then adds 1 in the lower half and 23 in byte 2, which gives AB C1 23.
    jbt::putPacked(row, 0, 12, 0xABC);
    jbt::putPacked(row, 1, 12, 0x123);
    EXPECT_EQ(row[0], 0xAB);
    EXPECT_EQ(row[1], 0xC1);
    EXPECT_EQ(row[2], 0x23);
    EXPECT_EQ(jbt::getPacked(row, 1, 12), 0x123u);
    jbt::putPacked(row, 0, 12, 0);  // clears as well as sets
    // Only the first sample's 12 bits are cleared. Byte 1 keeps the 1 that belongs to its
    // neighbour, so a write must not touch bits outside its own sample.
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 0x01);
}

TEST(ImageFiles, PbmPaddingBitsAreCleared) {
    // A 3-pixel-wide raw PBM whose padding bits are set.
    const std::string bytes = std::string("P4\n3 2\n") + char(0xFF) + char(0x5F);
    jbt::Image image;
    std::string error;
    ASSERT_TRUE(jbt::readImage(Bytes(bytes.begin(), bytes.end()), &image, nullptr, &error)) << error;
    // Three pixels use the top three bits of each row's byte. 0xFF keeps 111 and becomes 0xE0;
    // 0x5F is 0101 1111, keeps 010 and becomes 0x40.
    EXPECT_EQ(image.pixels, (Bytes{0xE0, 0x40}));
    // The palette a PBM gets: entry 0 is white and entry 1 black, each as blue, green, red and 0.
    EXPECT_EQ(image.palette, (Bytes{255, 255, 255, 0, 0, 0, 0, 0}));
}

TEST(ImageFiles, GreyPaletteFollowsMaxval) {
    // maxval 100 needs 7 bits; the palette maps 100 to white, 50 to mid-grey,
    // and values above maxval (never present) to white as well.
    std::string bytes = "P2\n8 8\n100\n0 50 100";
    // Fills up the 64 samples of the 8 x 8 image: three are in the string already, 61 are added.
    for (int i = 3; i < 64; ++i) bytes += " 7";
    jbt::Image image;
    jbt::SourceInfo info;
    std::string error;
    ASSERT_TRUE(jbt::readImage(Bytes(bytes.begin(), bytes.end()), &image, &info, &error)) << error;
    EXPECT_EQ(image.bitsPerPixel, 7u);
    EXPECT_EQ(info.maxval, 100u);
    EXPECT_EQ(jbt::getPacked(image.row(0), 1, 7), 50u);
    // Seven bits give 128 possible values, and the palette has four bytes for each of them,
    // including those above maxval.
    ASSERT_EQ(image.palette.size(), 128u * 4);
    // A value v maps to v * 255 / 100, rounded to nearest: 50 gives 127.5 and so 128, 7 gives
    // 17.85 and so 18. Entry 127 would go past 255 and is held at white.
    EXPECT_EQ(image.palette[50 * 4], 128);
    EXPECT_EQ(image.palette[100 * 4 + 2], 255);
    EXPECT_EQ(image.palette[127 * 4 + 1], 255);
    EXPECT_EQ(image.palette[7 * 4], 18);
}

}  // namespace
