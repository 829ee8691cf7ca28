// jbigtool: stores images as JBIG files and reads them back, every
// operation through the module's entry points (via the host API).
//
//   jbigtool encode [--layers N] [--size WxH] IN OUT
//   jbigtool decode [--size WxH] [--layer-limit N] [--progressive PREFIX] [--palette] IN OUT
//   jbigtool encode|decode [-j N] -o DIR [OPTIONS] FILE...   (batch form)
//   jbigtool info [--size WxH] FILE
//   jbigtool sizes FILE
//
// Exit status: 0 success, 1 usage error, 2 the work failed.
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/status_codes.h"
#include "host/host_api.h"
#include "tools/batch.h"
#include "tools/image_files.h"
#include "tools/temp_output.h"

#ifndef FLT_TOOL_VERSION
#define FLT_TOOL_VERSION "0.0.0"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;
// The largest width or height a JBIG file of the module has.
constexpr uint32_t kLargestLayer = 65535;

const char* const kUsage =
    "usage: jbigtool [-v] COMMAND [OPTIONS] ARGUMENTS\n"
    "  jbigtool encode [--layers N] [--size WxH] IN OUT\n"
    "      store a PBM, PGM, PPM, PAM or PNG image (IN, or - for standard input)\n"
    "      as the JBIG file OUT (- for standard output)\n"
    "  jbigtool decode [--size WxH] [--layer-limit N] [--progressive PREFIX] [--palette] IN OUT\n"
    "      read the JBIG file IN (or -) into OUT: .pbm .pgm .ppm .pam .pnm .png,\n"
    "      or - for PNM on standard output\n"
    "  jbigtool encode|decode [-j N] -o DIR [OPTIONS] FILE...\n"
    "      batch form: convert every FILE into the folder DIR with N worker threads\n"
    "      (default: one per processor); encode writes DIR/NAME.jbg, decode writes\n"
    "      DIR/NAME.pbm, .pgm, .ppm or .pam as the image is (--format EXT: pbm pgm\n"
    "      ppm pam pnm png instead). A failing file is reported and the rest go on\n"
    "  jbigtool info [--size WxH] FILE     describe a JBIG file, one 'key: value' per line\n"
    "  jbigtool sizes FILE                 list the layer sizes, lowest first\n"
    "options:\n"
    "  -v, --verbose   report on standard error what was done and how fast\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n";

// ---- Messages ---------------------------------------------------------------
const char* statusName(int32_t status) {
    switch (status) {
        case FLT_SUCCESS: return "FLT_SUCCESS";
        case FLT_ERR_NOMEM: return "FLT_ERR_NOMEM";
        case FLT_ERR_WRITE: return "FLT_ERR_WRITE";
        case FLT_ERR_READ: return "FLT_ERR_READ";
        case FLT_ERR_NO_FILENAME: return "FLT_ERR_NO_FILENAME";
        case FLT_ERR_FORMAT: return "FLT_ERR_FORMAT";
        case FLT_ERR_OPEN: return "FLT_ERR_OPEN";
        case FLT_ERR_PARAM: return "FLT_ERR_PARAM";
        case FLT_ERR_CREATE: return "FLT_ERR_CREATE";
        case FLT_ERR_DATA: return "FLT_ERR_DATA";
        case FLT_NEED_DATA: return "FLT_NEED_DATA";
        case FLT_ABORTED: return "FLT_ABORTED";
        default: return nullptr;
    }
}

// "jbigtool: FILE: message" on standard error; returns the failure exit code.
int failure(const std::string& file, const std::string& message) {
    jbt::messageLine("jbigtool: " + file + ": " + message);
    return kExitFailed;
}

int moduleFailure(const std::string& file, int32_t status) {
    std::string message = host::statusMessage(status);
    if (const char* name = statusName(status)) message += std::string(" (") + name + ")";
    else message += " (status " + std::to_string(status) + ")";
    return failure(file, message);
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "jbigtool: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

void verbose(bool on, const char* format, ...) __attribute__((format(printf, 2, 3)));
void verbose(bool on, const char* format, ...) {
    if (!on) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? std::size_t(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    jbt::messageLine("jbigtool: " + text);
}

std::string displayName(const std::string& path) {
    return path == "-" ? "(standard input)" : path;
}

// ---- Arguments --------------------------------------------------------------
// Options are given as "--name VALUE", "--name=VALUE" or, for flags, "--name";
// "--" ends the options. Global options (-v) may stand before the command or
// among its arguments. Each command names the options it takes, so further
// commands and global options (a batch mode, say) slot in without changing
// the parser.
struct OptionSpec {
    const char* name;  // without the leading dashes
    bool takesValue;
    char shortName = 0;  // also "-X VALUE" or "-XVALUE" (0: none)
};

struct Arguments {
    bool verbose = false;
    std::map<std::string, std::string> values;  // option name -> value ("" for flags)
    std::vector<std::string> operands;
    bool has(const std::string& name) const { return values.count(name) != 0; }
};

struct Command {
    const char* name;
    std::vector<OptionSpec> options;
    std::size_t operands;
    int (*run)(const Arguments&);
    // Takes the batch form: with --output-dir, one or more operands.
    bool batch = false;
};

// Parses argv[first..] against a command's options; on failure sets *error.
bool parseArguments(const Command& command, int argc, char** argv, int first, Arguments* args,
                    std::string* error, bool* wantHelp) {
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            args->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-v" || arg == "--verbose") {
            args->verbose = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            *wantHelp = true;
            return true;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) != 0) {
            for (const auto& s : command.options)
                if (s.shortName && arg[1] == s.shortName) name = s.name;
            if (name.empty()) {
                *error = "unknown option '" + arg + "'";
                return false;
            }
            if (arg.size() > 2) inlineValue = arg.substr(2);
        } else {
            name = arg.substr(2);
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : command.options)
            if (name == s.name) spec = &s;
        if (!spec) {
            *error = "unknown option '--" + name + "' for " + command.name;
            return false;
        }
        if (args->has(name)) {
            *error = "option '--" + name + "' given twice";
            return false;
        }
        if (!spec->takesValue) {
            if (inlineValue) {
                *error = "option '--" + name + "' takes no value";
                return false;
            }
            args->values[name] = "";
            continue;
        }
        if (inlineValue) {
            args->values[name] = *inlineValue;
        } else if (i + 1 < argc) {
            args->values[name] = argv[++i];
        } else {
            *error = "option '--" + name + "' needs a value";
            return false;
        }
    }
    if (command.batch && args->has("jobs") && !args->has("output-dir")) {
        *error = std::string("-j needs -o DIR: the batch form is 'jbigtool ") + command.name +
                 " -j N -o DIR FILE...'";
        return false;
    }
    if (command.batch && args->has("output-dir")) {
        if (args->operands.empty()) {
            *error = std::string(command.name) + " -o DIR needs at least one file name";
            return false;
        }
        return true;
    }
    if (args->operands.size() != command.operands) {
        *error = std::string(command.name) + " takes " + std::to_string(command.operands) +
                 (command.operands == 1 ? " file name" : " file names") + ", not " +
                 std::to_string(args->operands.size());
        return false;
    }
    return true;
}

bool parseUnsigned(const std::string& text, uint32_t* value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *value = uint32_t(v);
    return true;
}

bool parseSigned(const std::string& text, int32_t* value) {
    const bool negative = !text.empty() && text[0] == '-';
    uint32_t magnitude = 0;
    if (!parseUnsigned(negative ? text.substr(1) : text, &magnitude)) return false;
    if (magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
    *value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

// "WxH" with either part possibly 0 (also "Wx0", "0xH").
bool parseSize(const std::string& text, uint32_t* width, uint32_t* height) {
    const auto x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    return parseUnsigned(text.substr(0, x), width) && parseUnsigned(text.substr(x + 1), height);
}

// ---- Shared helpers ---------------------------------------------------------
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string rate(double pixels, double seconds) {
    char text[64];
    if (seconds <= 0) std::snprintf(text, sizeof text, "-");
    else std::snprintf(text, sizeof text, "%.1f Mpixel/s", pixels / 1e6 / seconds);
    return text;
}

std::string depthText(uint32_t bits) { return std::to_string(bits) + (bits == 1 ? " bit" : " bits"); }

// The input as a name the host can open: a path, or standard input read
// into an in-memory file that is removed again when this goes away.
class ModuleInput {
public:
    explicit ModuleInput(std::string path) : path_(std::move(path)) {}
    ~ModuleInput() {
        if (!memoryName_.empty()) host::removeMemoryFile(memoryName_);
    }
    ModuleInput(const ModuleInput&) = delete;
    ModuleInput& operator=(const ModuleInput&) = delete;

    bool open(std::string* error) {
        if (path_ != "-") return true;
        std::vector<uint8_t> bytes;
        if (!jbt::readWholeFile("-", &bytes, error)) return false;
        memoryName_ = "mem:jbigtool-standard-input";
        host::addMemoryFile(memoryName_, std::move(bytes));
        return true;
    }
    std::string name() const { return memoryName_.empty() ? path_ : memoryName_; }
    std::string display() const { return displayName(path_); }

    // The first bytes of the file (the header and what follows).
    bool prefix(std::size_t count, std::vector<uint8_t>* bytes, std::string* error) const {
        if (!memoryName_.empty()) {
            *bytes = host::memoryFile(memoryName_);
            if (bytes->size() > count) bytes->resize(count);
            return true;
        }
        std::FILE* file = std::fopen(path_.c_str(), "rb");
        if (!file) {
            *error = std::string("cannot open: ") + std::strerror(errno);
            return false;
        }
        bytes->assign(count, 0);
        bytes->resize(std::fread(bytes->data(), 1, count, file));
        std::fclose(file);
        return true;
    }

private:
    std::string path_;
    std::string memoryName_;
};

// After every command: the module must have given back all memory and
// closed every file it opened.
int checkAccount(int code) {
    const auto account = host::account();
    const auto handles = host::openHandles();
    if (account.liveBlocks != 0 || handles != 0) {
        std::fprintf(stderr, "jbigtool: internal error: %zu blocks still allocated, %zu files still open\n",
                     account.liveBlocks, handles);
        return kExitFailed;
    }
    return code;
}

// ---- encode -----------------------------------------------------------------
// The options of encode, checked once (the batch form applies them to
// every file).
struct EncodeSettings {
    host::SaveOptions options;
    bool haveSize = false;
    uint32_t targetW = 0, targetH = 0;
    bool verbose = false;
};

// Fills *settings; returns -1, or the exit code of a usage error.
int encodeSettings(const Arguments& args, EncodeSettings* settings) {
    host::SaveOptions& options = settings->options;
    if (args.has("layers") && !parseUnsigned(args.values.at("layers"), &options.layerCount))
        return usageError("--layers needs a number");
    if (options.layerCount > 255) return usageError("--layers must be 0 to 255");
    settings->haveSize = args.has("size");
    if (settings->haveSize && !parseSize(args.values.at("size"), &settings->targetW, &settings->targetH))
        return usageError("--size needs WIDTHxHEIGHT, for example 864x0");
    settings->verbose = args.verbose;
    return -1;
}

// Stores one image file; *pixels gets the image's pixel count.
int encodeFile(const EncodeSettings& settings, const std::string& in, const std::string& out, double* pixels) {
    host::SaveOptions options = settings.options;
    const bool haveSize = settings.haveSize;
    const uint32_t targetW = settings.targetW, targetH = settings.targetH;
    std::string error;
    std::vector<uint8_t> bytes;
    if (!jbt::readWholeFile(in, &bytes, &error)) return failure(displayName(in), error);
    host::Image image;
    jbt::SourceInfo source;
    if (!jbt::readImage(bytes, &image, &source, &error)) return failure(displayName(in), error);
    bytes.clear();
    bytes.shrink_to_fit();
    options.targetSize = haveSize ? SizePair{targetW, targetH} : SizePair{image.width, image.height};
    if (haveSize && options.layerCount == 0)
        verbose(settings.verbose, "--size has no effect without --layers: the image is stored at full size");

    const std::string outName = out == "-" ? "(standard output)" : out;
    std::vector<uint8_t> encoded;
    std::unique_ptr<jbt::TempOutput> temp;
    const auto start = std::chrono::steady_clock::now();
    host::SaveResult saved;
    if (out == "-") {
        saved = host::saveBytes(image, &encoded, options);
    } else {
        temp = std::make_unique<jbt::TempOutput>(out);
        if (!temp->create(&error)) return failure(outName, error);
        saved = host::save(temp->tempPath(), image, options);
    }
    const double seconds = secondsSince(start);
    if (saved.status < 1) return moduleFailure(outName, saved.status);

    // Every file the tool writes must be one the module reads back.
    std::string checkName;
    if (out == "-") {
        checkName = "mem:jbigtool-encoded";
        host::addMemoryFile(checkName, encoded);
    } else {
        checkName = temp->tempPath();
    }
    const host::InfoResult check = host::info(checkName);
    std::size_t fileBytes = encoded.size();
    if (out == "-") host::removeMemoryFile(checkName);
    if (check.status < 1) {
        std::string reason = "the module cannot read back the file it wrote";
        if (saved.targetAfter.width > 65535 || saved.targetAfter.height > 65535 || image.width > 65535 ||
            image.height > 65535)
            reason += " (JBIG files of this module hold at most 65535 x 65535 pixels; use --layers and --size to store it smaller)";
        return failure(outName, reason + ": " + host::statusMessage(check.status));
    }
    if (out == "-") {
        if (!jbt::writeStdout(encoded, &error)) return failure(outName, error);
    } else {
        struct stat st {};
        if (stat(temp->tempPath().c_str(), &st) == 0) fileBytes = std::size_t(st.st_size);
        if (!temp->commit(&error)) return failure(outName, error);
    }
    const double raw = double(image.rowBytes()) * image.height;
    if (pixels) *pixels = double(image.width) * image.height;
    verbose(settings.verbose, "encoded %s (%s, %ux%u, %s) into %s: %ux%u stored, %u layer%s; %.0f -> %zu bytes, ratio %.2f:1; %.1f ms, %s",
            displayName(in).c_str(), source.format.c_str(), image.width, image.height,
            depthText(image.bitsPerPixel).c_str(), outName.c_str(), check.info.width, check.info.height,
            options.layerCount == 0 ? 1u : options.layerCount, options.layerCount > 1 ? "s" : "", raw, fileBytes,
            fileBytes ? raw / double(fileBytes) : 0.0, seconds * 1000.0,
            rate(double(image.width) * image.height, seconds).c_str());
    if (source.maxval && source.maxval != (1u << image.bitsPerPixel) - 1 && image.bitsPerPixel > 1)
        verbose(settings.verbose, "maxval %u stored at %s; decoding writes maxval %u", source.maxval,
                depthText(image.bitsPerPixel).c_str(), (1u << image.bitsPerPixel) - 1);
    return kExitOk;
}

// ---- batch form ---------------------------------------------------------------
// "dir/name.ext" -> "name" (a name without an extension stays whole).
std::string stemOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

struct BatchPlan {
    unsigned threads = 1;
    std::string dir;                   // with a trailing '/'
    std::vector<std::string> outputs;  // per input: DIR/stem, before any extension
};

// Checks -j, -o and the inputs of the batch form; returns -1, or an exit code.
int planBatch(const Arguments& args, BatchPlan* plan) {
    plan->threads = jbt::defaultThreads();
    if (args.has("jobs")) {
        uint32_t n = 0;
        if (!parseUnsigned(args.values.at("jobs"), &n) || n < 1 || n > jbt::kMaxThreads)
            return usageError("-j needs a number of threads from 1 to " + std::to_string(jbt::kMaxThreads));
        plan->threads = n;
    }
    const std::string& given = args.values.at("output-dir");
    if (given.empty()) return usageError("-o needs a folder");
    plan->dir = given.back() == '/' ? given : given + '/';
    std::map<std::string, std::string> seen;  // output stem -> input
    for (const std::string& in : args.operands) {
        if (in == "-") return usageError("the batch form reads files, not standard input");
        const std::string stem = stemOf(in);
        if (stem.empty()) return usageError("not a file name: " + in);
        if (auto it = seen.find(stem); it != seen.end())
            return usageError(it->second + " and " + in + " would both be written as " + plan->dir + stem + ".*");
        seen.emplace(stem, in);
    }
    struct stat st {};
    if (stat(given.c_str(), &st) != 0) {
        if (mkdir(given.c_str(), 0777) != 0)
            return failure(given, std::string("cannot create the folder: ") + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        return failure(given, "is not a folder");
    }
    for (const std::string& in : args.operands) plan->outputs.push_back(plan->dir + stemOf(in));
    return -1;
}

// Runs convert(i, &pixels) for every input on the plan's threads; the exit
// code is 0 when every file was converted, 2 when any failed.
int runBatch(const Arguments& args, const BatchPlan& plan, const char* verb,
             const std::function<int(std::size_t, double*)>& convert) {
    const bool progress = isatty(STDERR_FILENO) != 0;
    // Largest files first, so that the threads run out of work together
    // rather than one of them finishing a large file alone at the end.
    std::vector<std::pair<long long, std::size_t>> order;
    for (std::size_t i = 0; i < args.operands.size(); ++i) {
        struct stat st {};
        order.emplace_back(stat(args.operands[i].c_str(), &st) == 0 ? -static_cast<long long>(st.st_size) : 0, i);
    }
    std::stable_sort(order.begin(), order.end());
    const jbt::BatchTotals totals = jbt::runBatch(args.operands.size(), plan.threads, progress, [&](std::size_t k) {
        const std::size_t i = order[k].second;
        jbt::FileOutcome outcome;
        try {
            outcome.ok = convert(i, &outcome.pixels) == kExitOk;
        } catch (const std::bad_alloc&) {
            failure(args.operands[i], "out of memory");
        }
        return outcome;
    });
    const std::size_t good = totals.files - totals.failed;
    verbose(args.verbose, "%s %zu of %zu file%s into %s with %u thread%s in %.3f s: %.1f files/s, %s%s",
            verb, good, totals.files, totals.files == 1 ? "" : "s", plan.dir.c_str(), totals.threads,
            totals.threads == 1 ? "" : "s", totals.seconds, totals.seconds > 0 ? double(good) / totals.seconds : 0.0,
            rate(totals.pixels, totals.seconds).c_str(),
            totals.failed ? (", " + std::to_string(totals.failed) + " failed").c_str() : "");
    return totals.failed ? kExitFailed : kExitOk;
}

int runEncode(const Arguments& args) {
    EncodeSettings settings;
    if (const int code = encodeSettings(args, &settings); code >= 0) return code;
    if (!args.has("output-dir")) return encodeFile(settings, args.operands[0], args.operands[1], nullptr);
    BatchPlan plan;
    if (const int code = planBatch(args, &plan); code >= 0) return code;
    settings.verbose = false;  // one summary instead of a line per file
    return runBatch(args, plan, "encoded", [&](std::size_t i, double* pixels) {
        return encodeFile(settings, args.operands[i], plan.outputs[i] + ".jbg", pixels);
    });
}

// ---- decode -----------------------------------------------------------------
std::string extensionOf(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return "";
    return path.substr(dot);
}

// The options of decode, checked once (the batch form applies them to
// every file).
struct DecodeSettings {
    host::LoadOptions options;
    bool haveSize = false;
    uint32_t wantW = 0, wantH = 0;
    bool progressive = false;
    std::string prefix;
    bool throughPalette = false;
    bool verbose = false;
};

// Fills *settings; returns -1, or the exit code of a usage error.
int decodeSettings(const Arguments& args, DecodeSettings* settings) {
    settings->haveSize = args.has("size");
    if (settings->haveSize && !parseSize(args.values.at("size"), &settings->wantW, &settings->wantH))
        return usageError("--size needs WIDTHxHEIGHT, for example 864x0");
    settings->progressive = args.has("progressive");
    if (args.has("layer-limit")) {
        if (!parseSigned(args.values.at("layer-limit"), &settings->options.layerLimit))
            return usageError("--layer-limit needs a number");
    } else if (settings->progressive) {
        settings->options.layerLimit = -1;  // every layer up to the chosen one
    }
    settings->prefix = settings->progressive ? args.values.at("progressive") : "";
    if (settings->progressive && settings->prefix.empty()) return usageError("--progressive needs a file name prefix");
    settings->throughPalette = args.has("palette");
    settings->verbose = args.verbose;
    return -1;
}

// Reads one JBIG file into out; with naturalExtension, out is a name
// without extension and gets the one of the image's natural PNM form.
// *pixels gets the pixel count of the image written.
int decodeFile(const DecodeSettings& settings, const std::string& in, std::string out, bool naturalExtension,
               double* pixels) {
    host::LoadOptions options = settings.options;
    uint32_t wantW = settings.wantW, wantH = settings.wantH;
    const bool haveSize = settings.haveSize;
    const bool progressive = settings.progressive;
    const std::string& prefix = settings.prefix;
    const bool throughPalette = settings.throughPalette;
    jbt::FileKind kind = jbt::FileKind::Pnm;
    if (!naturalExtension && out != "-" && !jbt::kindForName(out, &kind))
        return usageError("the output name must end in .pbm, .pgm, .ppm, .pam, .pnm or .png: " + out);
    if (kind == jbt::FileKind::Png && !jbt::havePng())
        return failure(out, "PNG support was not built into this program");

    ModuleInput input(in);
    std::string error;
    if (!input.open(&error)) return failure(input.display(), error);

    // A size with one part 0 asks for the layer that the other part selects.
    if (haveSize && (wantW == 0) != (wantH == 0)) {
        const host::InfoResult chosen = host::info(input.name(), wantW, wantH);
        if (chosen.status >= 1) {
            wantW = chosen.info.width;
            wantH = chosen.info.height;
        } else {
            // Without the information (a file without its usual ending, say)
            // the given part alone decides: the other is left unlimited.
            if (wantW == 0) wantW = kLargestLayer;
            if (wantH == 0) wantH = kLargestLayer;
        }
    }
    // No layer is larger than 65535 in either direction, so a larger wish
    // means the same; the module sizes its line buffer from the width.
    options.wantedWidth = std::min(wantW, kLargestLayer);
    options.wantedHeight = std::min(wantH, kLargestLayer);

    const auto start = std::chrono::steady_clock::now();
    const host::LoadResult loaded = host::load(input.name(), options);
    const double seconds = secondsSince(start);
    if (loaded.status < 1) return moduleFailure(input.display(), loaded.status);
    if (loaded.images.empty() || loaded.lines.empty())
        return failure(input.display(), "no image was decoded (the file holds no complete stripe, or no layer fits the wanted size)");
    if (!(loaded.lines.back().flags & LINE_LAST))
        return failure(input.display(), "the image is incomplete: the data end after line " +
                                            std::to_string(loaded.lines.back().index + 1) + " of the layer");

    // Layer numbers of the delivered images, by their width.
    std::vector<SizePair> layerSizes;
    if (progressive) {
        const host::DimensionsResult dims = host::dimensions(input.name());
        if (dims.status >= 1) layerSizes = dims.sizes;
    }
    auto layerOf = [&](std::size_t i) -> std::size_t {
        const host::Image& image = loaded.images[i];
        for (std::size_t d = 0; d < layerSizes.size(); ++d)
            if (layerSizes[d].width == image.width && layerSizes[d].height >= image.height) return d;
        return i;
    };

    // Encode every output before anything is renamed into place.
    struct Pending {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Pending> pending;
    const host::Image& last = loaded.images.back();
    if (progressive) {
        for (std::size_t i = 0; i < loaded.images.size(); ++i) {
            const host::Image& image = loaded.images[i];
            jbt::FileKind k = kind;
            std::string ext = out == "-" ? jbt::extensionFor(jbt::FileKind::Pnm, image, throughPalette) : extensionOf(out);
            Pending p;
            p.name = prefix + "-" + std::to_string(layerOf(i)) + ext;
            if (!jbt::writeImage(image, k, throughPalette, &p.bytes, &error)) return failure(p.name, error);
            pending.push_back(std::move(p));
        }
    }
    if (naturalExtension) out += jbt::extensionFor(jbt::FileKind::Pnm, last, throughPalette);
    Pending primary;
    primary.name = out;
    if (!jbt::writeImage(last, kind, throughPalette, &primary.bytes, &error))
        return failure(out == "-" ? "(standard output)" : out, error);

    std::vector<std::unique_ptr<jbt::TempOutput>> temps;
    for (const auto& p : pending) {
        temps.push_back(std::make_unique<jbt::TempOutput>(p.name));
        if (!temps.back()->create(&error) || !temps.back()->write(p.bytes, &error)) return failure(p.name, error);
    }
    if (out != "-") {
        temps.push_back(std::make_unique<jbt::TempOutput>(out));
        if (!temps.back()->create(&error) || !temps.back()->write(primary.bytes, &error)) return failure(out, error);
    }
    for (auto& t : temps)
        if (!t->commit(&error)) return failure(t->finalPath(), error);
    if (out == "-" && !jbt::writeStdout(primary.bytes, &error)) return failure("(standard output)", error);

    const double pixelCount = double(last.width) * last.height;
    if (pixels) *pixels = pixelCount;
    verbose(settings.verbose, "decoded %s into %s: %ux%u, %s, %zu image%s delivered; %.1f ms, %s",
            input.display().c_str(), out == "-" ? "(standard output)" : out.c_str(), last.width, last.height,
            depthText(last.bitsPerPixel).c_str(), loaded.images.size(), loaded.images.size() == 1 ? "" : "s",
            seconds * 1000.0, rate(pixelCount, seconds).c_str());
    for (const auto& p : pending) verbose(settings.verbose, "wrote %s", p.name.c_str());
    return kExitOk;
}

int runDecode(const Arguments& args) {
    DecodeSettings settings;
    if (const int code = decodeSettings(args, &settings); code >= 0) return code;
    if (!args.has("output-dir")) {
        if (args.has("format")) return usageError("--format belongs to the batch form (-o DIR)");
        return decodeFile(settings, args.operands[0], args.operands[1], false, nullptr);
    }
    if (settings.progressive) return usageError("--progressive cannot be used in the batch form");
    std::string extension;
    if (args.has("format")) {
        extension = "." + args.values.at("format");
        jbt::FileKind kind;
        if (!jbt::kindForName(extension, &kind))
            return usageError("--format needs one of pbm, pgm, ppm, pam, pnm, png");
        if (kind == jbt::FileKind::Png && !jbt::havePng())
            return failure(args.values.at("format"), "PNG support was not built into this program");
    }
    BatchPlan plan;
    if (const int code = planBatch(args, &plan); code >= 0) return code;
    settings.verbose = false;  // one summary instead of a line per file
    return runBatch(args, plan, "decoded", [&](std::size_t i, double* pixels) {
        return decodeFile(settings, args.operands[i], plan.outputs[i] + extension, extension.empty(), pixels);
    });
}

// ---- info and sizes ---------------------------------------------------------
std::string flagNames(uint8_t value, const std::vector<std::pair<uint8_t, const char*>>& names) {
    std::string text;
    for (const auto& [bit, name] : names)
        if (value & bit) text += std::string(" ") + name;
    return text;
}

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

int runInfo(const Arguments& args) {
    uint32_t wantW = 0, wantH = 0;
    if (args.has("size") && !parseSize(args.values.at("size"), &wantW, &wantH))
        return usageError("--size needs WIDTHxHEIGHT, for example 864x0");
    ModuleInput input(args.operands[0]);
    std::string error;
    if (!input.open(&error)) return failure(input.display(), error);
    const host::InfoResult result = host::info(input.name(), wantW, wantH);
    if (result.status < 1) return moduleFailure(input.display(), result.status);
    const host::DimensionsResult dims = host::dimensions(input.name());
    if (dims.status < 1) return moduleFailure(input.display(), dims.status);
    std::vector<uint8_t> head;
    if (!input.prefix(30, &head, &error)) return failure(input.display(), error);
    if (head.size() < 20) return moduleFailure(input.display(), FLT_ERR_READ);

    const uint8_t* h = head.data();
    const uint32_t D = h[1], P = h[2];
    const uint32_t XD = be32(h + 4), YD = be32(h + 8), L0 = be32(h + 12);
    // Stripes per layer: ceil(ceil(YD / 2^D) / L0).
    const uint32_t lowest = D >= 32 ? (YD ? 1u : 0u) : ((YD >> D) + ((YD & ((1u << D) - 1)) ? 1u : 0u));
    const uint32_t stripes = L0 ? (lowest + L0 - 1) / L0 : 0;
    const bool paletteSegment = P <= 8 && head.size() >= 30 && h[27] == 'J' && h[28] == 'B' && h[29] == 'G';

    std::string text;
    auto line = [&](const std::string& key, const std::string& value) { text += key + ": " + value + "\n"; };
    line("width", std::to_string(result.info.width));
    line("height", std::to_string(result.info.height));
    line("bitsPerPixel", std::to_string(result.info.bitsPerPixel));
    line("imageSize", std::to_string(result.info.imageSize));
    line("flagByte", std::to_string(result.info.flagByte));
    line("DL", std::to_string(h[0]));
    line("D", std::to_string(D));
    line("P", std::to_string(P));
    line("XD", std::to_string(XD));
    line("YD", std::to_string(YD));
    line("L0", std::to_string(L0));
    line("MX", std::to_string(h[16]));
    line("MY", std::to_string(h[17]));
    line("order", hexByte(h[18]) + flagNames(h[18], {{0x08, "HITOLO"}, {0x04, "SEQ"}, {0x02, "ILEAVE"}, {0x01, "SMID"}}));
    line("options", hexByte(h[19]) + flagNames(h[19], {{0x40, "LRLTWO"}, {0x20, "VLENGTH"}, {0x10, "TPDON"},
                                                        {0x08, "TPBON"}, {0x04, "DPON"}, {0x02, "DPPRIV"},
                                                        {0x01, "DPLAST"}}));
    line("stripes", std::to_string(stripes));
    line("paletteSegment", paletteSegment ? "yes" : "no");
    line("layers", std::to_string(dims.count));
    std::string sizes;
    for (const auto& s : dims.sizes) sizes += (sizes.empty() ? "" : " ") + std::to_string(s.width) + "x" + std::to_string(s.height);
    line("layerSizes", sizes);
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

int runSizes(const Arguments& args) {
    ModuleInput input(args.operands[0]);
    std::string error;
    if (!input.open(&error)) return failure(input.display(), error);
    const host::DimensionsResult dims = host::dimensions(input.name());
    if (dims.status < 1) return moduleFailure(input.display(), dims.status);
    std::string text;
    for (const auto& s : dims.sizes) text += std::to_string(s.width) + "x" + std::to_string(s.height) + "\n";
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"encode", {{"layers", true}, {"size", true}, {"jobs", true, 'j'}, {"output-dir", true, 'o'}}, 2, runEncode,
         true},
        {"decode",
         {{"size", true}, {"layer-limit", true}, {"progressive", true}, {"palette", false}, {"jobs", true, 'j'},
          {"output-dir", true, 'o'}, {"format", true}},
         2, runDecode, true},
        {"info", {{"size", true}}, 1, runInfo},
        {"sizes", {}, 1, runSizes},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    bool globalVerbose = false;
    int i = 1;
    // Global options before the command.
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--version") {
            std::printf("jbigtool %s (PNG %s)\n", FLT_TOOL_VERSION, jbt::havePng() ? "supported" : "not supported");
            return kExitOk;
        }
        if (arg == "-v" || arg == "--verbose") {
            globalVerbose = true;
            continue;
        }
        break;
    }
    if (i >= argc) return usageError("no command given");
    const std::string name = argv[i];
    const Command* command = nullptr;
    for (const auto& c : commands())
        if (name == c.name) command = &c;
    if (!command) return usageError("unknown command '" + name + "'");

    Arguments args;
    std::string error;
    bool wantHelp = false;
    if (!parseArguments(*command, argc, argv, i + 1, &args, &error, &wantHelp)) return usageError(error);
    if (wantHelp) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    args.verbose = args.verbose || globalVerbose;
    int code = kExitFailed;
    try {
        code = command->run(args);
    } catch (const std::bad_alloc&) {
        code = failure(args.operands.empty() ? name : args.operands[0], "out of memory");
    }
    if (std::fflush(stdout) != 0 && code == kExitOk) code = failure("(standard output)", "cannot write");
    return checkAccount(code);
}
