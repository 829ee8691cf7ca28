// jbigtool: stores images as JBIG files and reads them back. The codec is
// called only from tools/codec.cpp; files are read and written by
// tools/file_io.cpp.
//
//   jbigtool encode [--layers N] [--size WxH] [--best] [--no-clobber] IN OUT   (or -o OUT IN)
//   jbigtool decode [--size WxH] [--layer-limit N] [--progressive PREFIX] [--palette] IN OUT
//   jbigtool encode|decode [-j N] --outdir DIR [OPTIONS] FILE...   (batch form)
//   jbigtool info [--size WxH] FILE...
//   jbigtool sizes FILE...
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

#include "tools/batch.h"
#include "tools/codec.h"
#include "tools/file_io.h"
#include "tools/image_files.h"

#ifndef FLT_TOOL_VERSION
// Fallback for a build that does not define the macro itself, so that --version still has a string
// to print.
#define FLT_TOOL_VERSION "0.0.0"
#endif

namespace {

// The helpers return these codes up to main as they are. encodeSettings, decodeSettings and
// planBatch also use -1 for "go on", so callers test code >= 0 and not code != 0, which would take
// "go on" for an exit.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;

// ---- Messages ---------------------------------------------------------------
// "jbigtool: FILE: message" on standard error; returns the failure exit code.
int failure(const std::string& file, const std::string& message) {
    jbt::messageLine("jbigtool: " + file + ": " + message);
    return kExitFailed;
}

// The codec's own status and words only with -v.
int codecFailure(const std::string& file, const jbt::CodecError& error, bool details) {
    // With -v a message "cannot read" with detail "status 3" becomes "cannot read (status 3)"; an
    // empty detail adds no brackets.
    return failure(file, details && !error.detail.empty() ? error.message + " (" + error.detail + ")" : error.message);
}

// The command being run, for the hint after a usage error ("" before one
// is known).
std::string commandName;

// One line, and where to read more.
int usageError(const std::string& message) {
    // With commandName empty the hint reads 'jbigtool --help', with "encode" it reads 'jbigtool
    // encode --help'. The temporary string behind c_str() lives until fprintf has returned.
    std::fprintf(stderr, "jbigtool: %s\nTry 'jbigtool %s--help'.\n", message.c_str(),
                 commandName.empty() ? "" : (commandName + " ").c_str());
    return kExitUsage;
}

// Declared apart from the definition to carry the attribute, which lets the compiler check each
// call's arguments against its format: the format is parameter 2, the values start at parameter 3.
void verbose(bool on, const char* format, ...) __attribute__((format(printf, 2, 3)));
void verbose(bool on, const char* format, ...) {
    // Only the printing is skipped: the caller's arguments, such as rate() and depthText(), have
    // been evaluated by then.
    if (!on) return;
    va_list args;
    va_start(args, format);
    // Formatting takes two passes, and the first one uses up args, so the second needs a copy of
    // its own, taken before args is read.
    va_list again;
    va_copy(again, args);
    // A null buffer of size 0 only measures; the length leaves out the terminating null. A
    // negative result (a format error) leaves the text empty, and only the prefix is printed.
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? std::size_t(length) : 0, '\0');
    // The size passed is one more than the text because vsnprintf also writes a null, which lands
    // on the string's own terminator.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    jbt::messageLine("jbigtool: " + text);
}

// Only for names that are read. outputName does the same for names that are written, since "-"
// means a different stream on each side.
std::string displayName(const std::string& path) {
    return path == "-" ? "(standard input)" : path;
}

std::string outputName(const std::string& path) {
    return path == "-" ? "(standard output)" : path;
}

// ---- Arguments --------------------------------------------------------------
// Options are given as "--name VALUE", "--name=VALUE" or, for flags, "--name";
// "--" ends the options. Global options (-v) may stand before the command or
// among its arguments. Each command names the options it takes, so further
// commands and global options (a batch mode, say) slot in without changing
// the parser.
struct OptionSpec {
    // Also the key under which the parser stores the value, so the has() and at() calls in the run
    // functions must spell it the same way.
    const char* name;  // without the leading dashes
    // Not only help text: null or not null decides through takesValue() whether the parser
    // consumes a value.
    const char* value;  // what the value is called in the help ("N", "WxH"); null for a flag
    const char* help;
    char shortName = 0;  // also "-X VALUE" or "-XVALUE" (0: none)
    bool takesValue() const { return value != nullptr; }
};

// Presence is what counts for a flag, because its stored value is the empty string. An option
// written as "--outdir=" is present too, with an empty value, so code that needs a non-empty value
// has to test for it.
struct Arguments {
    bool verbose = false;
    std::map<std::string, std::string> values;  // option name -> value ("" for flags)
    std::vector<std::string> operands;
    bool has(const std::string& name) const { return values.count(name) != 0; }
};

struct Command {
    const char* name;
    const char* summary;              // what it does, for the help
    std::vector<const char*> forms;   // the ways to call it, after "jbigtool NAME"
    std::vector<OptionSpec> options;
    // For commands with the batch form this count holds only when neither --outdir nor -o is
    // given; parseArguments checks those two forms separately.
    std::size_t operands;  // file names it takes (0: one or more)
    // Called after parseArguments has accepted the operand count, so it may index operands without
    // checking again.
    int (*run)(const Arguments&);
    // Takes the batch form (--outdir DIR, one or more operands) and the
    // single form's -o OUT.
    bool batch = false;
};

// The options every command takes (parsed before the command's own).
const std::vector<OptionSpec>& commonOptions() {
    // These entries feed the help text only. The parser recognises -v and -h by its own
    // comparisons, so an option added here also needs code in parseArguments.
    static const std::vector<OptionSpec> options = {
        {"verbose", nullptr, "report on standard error what was done, and how fast", 'v'},
        {"help", nullptr, "show this text", 'h'},
    };
    return options;
}

// "  -o, --output OUT      the output file": one option of the help.
std::string optionLine(const OptionSpec& o) {
    // The six spaces are as wide as "  -o, ", so long names line up whether or not there is a
    // short one.
    std::string left = o.shortName ? std::string("  -") + o.shortName + ", " : std::string("      ");
    left += std::string("--") + o.name + (o.value ? std::string(" ") + o.value : std::string());
    // "  -o, --output OUT" has 18 characters and is padded to 26. "      --progressive PREFIX" has
    // exactly 26, so it takes the other branch and gets two spaces, which keep it apart from its
    // help text.
    if (left.size() < 26) left.resize(26, ' ');
    else left += "  ";
    return left + o.help + "\n";
}

std::string commandHelp(const Command& c) {
    std::string text;
    for (std::size_t i = 0; i < c.forms.size(); ++i)
        text += std::string(i == 0 ? "usage: " : "   or: ") + "jbigtool " + c.name + " " + c.forms[i] + "\n";
    text += std::string(c.summary) + "\n\noptions:\n";
    for (const auto& o : c.options) text += optionLine(o);
    for (const auto& o : commonOptions()) text += optionLine(o);
    return text;
}

// Parses argv[first..] against a command's options; on failure sets *error.
bool parseArguments(const Command& command, int argc, char** argv, int first, Arguments* args,
                    std::string* error, bool* wantHelp) {
    // One pass sorts the arguments into operands and options, which may be mixed in any order; the
    // operand count is checked after the loop, once it is known whether --outdir or -o was given.
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        // "-" alone is an operand (standard input or output), and so is an empty argument; the
        // size test comes before arg[0] is looked at.
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            args->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // Only the first "--" is dropped. A later one is an operand, like everything after the
            // first.
            optionsEnded = true;
            continue;
        }
        // Tested ahead of the command's own options, so no command can use v or h as its short
        // name. Repeating -v is accepted, unlike the options stored in values.
        if (arg == "-v" || arg == "--verbose") {
            args->verbose = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            *wantHelp = true;
            // Stops at once, with the rest of the line unread and the operand count unchecked, so
            // the caller must look at wantHelp before it runs anything. A mistake that stands
            // before --help is still reported as an error.
            return true;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        // A short option is turned into its long name here, so everything below handles one
        // spelling. "-j4" gives the name "jobs" and the value "4".
        if (arg.rfind("--", 0) != 0) {
            for (const auto& s : command.options)
                if (s.shortName && arg[1] == s.shortName) name = s.name;
            if (name.empty()) {
                *error = "unknown option '" + arg + "'";
                return false;
            }
            // The rest is taken as it stands, with no '=' removed: "-o=x" means the value "=x".
            if (arg.size() > 2) inlineValue = arg.substr(2);
        } else {
            name = arg.substr(2);
            // Splits at the first '=', so a value may hold more of them. "--size=864x0" gives
            // "size" and "864x0"; "--outdir=" gives a value that is empty but present, and the
            // next argument is not consumed.
            if (const auto eq = name.find('='); eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : command.options)
            if (name == s.name) spec = &s;
        // Names must match in full, and an option of another command is refused here too:
        // "--layers" is unknown to decode.
        if (!spec) {
            *error = "unknown option '--" + name + "' for " + command.name;
            return false;
        }
        // Works on the long name, so "-j 4 --jobs=2" counts as a repeat as well.
        if (args->has(name)) {
            *error = "option '--" + name + "' given twice";
            return false;
        }
        if (!spec->takesValue()) {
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
            // Takes the next argument whatever it starts with, which is what lets "--layer-limit
            // -1" and "-o -" through. The increment keeps the loop from reading it again as an
            // option or operand.
            args->values[name] = argv[++i];
        } else {
            *error = "option '--" + name + "' needs a value";
            return false;
        }
    }
    // Three forms share one command: --outdir with one or more inputs, -o with exactly one, and
    // otherwise IN OUT, which falls through to the count in the command table. singleForm and
    // planBatch rely on what is enforced here.
    if (command.batch) {
        if (args->has("outdir")) {
            if (args->has("output")) {
                *error = "-o names one output file and --outdir a folder: give one of them";
                return false;
            }
            if (args->operands.empty()) {
                *error = std::string(command.name) + " --outdir DIR needs at least one file name";
                return false;
            }
            return true;
        }
        // Reached only without --outdir, since that branch has returned.
        if (args->has("jobs")) {
            *error = std::string("-j belongs to the batch form: 'jbigtool ") + command.name +
                     " -j N --outdir DIR FILE...'";
            return false;
        }
        if (args->has("output")) {
            const std::string& out = args->values.at("output");
            struct stat st {};
            // More than one operand would be refused below in any case; this test only gives a
            // more helpful message when the name after -o is an existing folder, as in "-o pages
            // a.pbm b.pbm".
            if (args->operands.size() > 1 && stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                *error = "-o names one output file, and " + out + " is a folder: use --outdir " + out +
                         " to write several files into it";
                return false;
            }
            if (args->operands.size() != 1) {
                *error = std::string(command.name) + " -o OUT takes one input file, not " +
                         std::to_string(args->operands.size()) + " (several: --outdir DIR)";
                return false;
            }
            return true;
        }
    }
    // Zero in the table means "one or more", so it cannot go through the exact comparison below.
    if (command.operands == 0) {
        if (!args->operands.empty()) return true;
        *error = std::string(command.name) + " needs at least one file name";
        return false;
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
    // The largest value, 4294967295, has ten digits. The length limit keeps the sum far below the
    // 64-bit range, so it cannot wrap before the range check. Leading zeros count towards the
    // limit: eleven digits are refused even if the value is small.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        // Signs, spaces and hexadecimal are refused as well, which strtoul would let through in
        // part.
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    // *value is written only on success, so a default the caller put there survives a failure.
    if (v > 0xFFFFFFFFu) return false;
    *value = uint32_t(v);
    return true;
}

bool parseSigned(const std::string& text, int32_t* value) {
    const bool negative = !text.empty() && text[0] == '-';
    uint32_t magnitude = 0;
    // A lone "-" leaves an empty string and "--5" leaves "-5"; parseUnsigned refuses both.
    if (!parseUnsigned(negative ? text.substr(1) : text, &magnitude)) return false;
    // The negative side reaches one further: -2147483648 passes, 2147483648 does not. The negation
    // below is done in 64 bits because 2147483648 has no positive int32_t.
    if (magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) return false;
    *value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

// "WxH" with either part possibly 0 (also "Wx0", "0xH").
bool parseSize(const std::string& text, uint32_t* width, uint32_t* height) {
    // "864x0" gives 864 and 0. Both parts need at least one digit, so "864x" fails, and a second x
    // fails as a non-digit in the height. *width may already be set when the height is refused.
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
    // A very short run can measure as zero seconds; the dash avoids dividing by it. 12,000,000
    // pixels in 0.5 s give "24.0 Mpixel/s".
    if (seconds <= 0) std::snprintf(text, sizeof text, "-");
    else std::snprintf(text, sizeof text, "%.1f Mpixel/s", pixels / 1e6 / seconds);
    return text;
}

std::string depthText(uint32_t bits) { return std::to_string(bits) + (bits == 1 ? " bit" : " bits"); }

// ---- encode -----------------------------------------------------------------
// The options of encode, checked once (the batch form applies them to
// every file).
struct EncodeSettings {
    jbt::StoreSettings store;
    jbt::OutputOptions output;
    bool verbose = false;   // a line per file
    // Kept apart from verbose because the batch form turns the line per file off but still wants
    // the codec's details in its error messages.
    bool details = false;   // the codec's status names in messages
    bool progress = false;  // a progress line while the codec works (the single form)
};

// Fills *settings; returns -1, or the exit code of a usage error.
int encodeSettings(const Arguments& args, EncodeSettings* settings) {
    jbt::StoreSettings& store = settings->store;
    // has() must come first, as at() throws for an option that was not given. Without the option
    // the default from StoreSettings stays.
    if (args.has("layers") && !parseUnsigned(args.values.at("layers"), &store.layers))
        return usageError("--layers needs a number");
    if (store.layers > 255) return usageError("--layers must be 0 to 255");
    store.haveTarget = args.has("size");
    if (store.haveTarget && !parseSize(args.values.at("size"), &store.targetWidth, &store.targetHeight))
        return usageError("--size needs WIDTHxHEIGHT, for example 864x0");
    store.best = args.has("best");
    settings->output.noClobber = args.has("no-clobber");
    settings->verbose = args.verbose;
    settings->details = args.verbose;
    // A warning, not an error: the run goes on and keeps its exit code. It stands here and not in
    // encodeFile so that a batch prints it once and not for each file.
    if (store.haveTarget && store.layers == 0)
        jbt::messageLine("jbigtool: warning: --size has no effect without --layers; the image is stored at full size");
    return -1;
}

// Stores one image file; *pixels gets the image's pixel count.
int encodeFile(const EncodeSettings& settings, const std::string& in, const std::string& out, double* pixels) {
    std::string error;
    jbt::InputFile input;
    if (!jbt::readInput(in, &input, &error)) return failure(displayName(in), error);
    jbt::OutputFile output(out, settings.output);
    // Prepared before the image is parsed and encoded, so that an output that is refused costs
    // none of that work. The input goes along so that the output can be checked against it.
    if (!output.prepare({&input}, &error)) return failure(outputName(out), error);
    jbt::Image image;
    jbt::SourceInfo source;
    if (!jbt::readImage(input.bytes, &image, &source, &error)) return failure(displayName(in), error);
    input.bytes = {};
    for (const std::string& warning : source.warnings) jbt::messageLine("jbigtool: " + displayName(in) + ": warning: " + warning);

    // The clock starts after reading and parsing, so the time and rate reported cover storeImage
    // alone.
    const auto start = std::chrono::steady_clock::now();
    // Optional because the batch form runs this function on several threads and leaves the line
    // out.
    std::optional<jbt::ProgressLine> progress;
    if (settings.progress) {
        char size[32];
        std::snprintf(size, sizeof size, " (%.1f Mpixel)", double(image.width) * image.height / 1e6);
        progress.emplace("encoding " + displayName(in) + size, jbt::progressDelay());
    }
    const jbt::Stored stored = jbt::storeImage(image, settings.store);
    // Ends the progress line here, not at the end of the function, so that it is gone before the
    // messages below reach standard error.
    progress.reset();
    const double seconds = secondsSince(start);
    if (!stored.ok) return codecFailure(displayName(in), stored.error, settings.details);
    // commit runs only if write succeeded, and either one leaves its reason in the same error
    // string.
    if (!output.write(stored.bytes, &error) || !output.commit(&error)) return failure(outputName(out), error);
    // Printed without -v too, and with no effect on the exit code: the file has been stored.
    if (!stored.moduleRefusal.empty())
        jbt::messageLine("jbigtool: " + outputName(out) + ": note: an imaging kernel's JBIG module does not read this file (" +
                         stored.moduleRefusal + "); this program and the library do");

    const std::size_t fileBytes = stored.bytes.size();
    // The size of the packed rows including their padding, so a 1-bit image 1001 pixels wide
    // counts 126 bytes a row. Computed in double because the product can pass 32 bits.
    const double raw = double(image.rowBytes()) * image.height;
    if (pixels) *pixels = double(image.width) * image.height;
    const uint32_t layers = stored.choices.layers;
    verbose(settings.verbose, "encoded %s (%s, %ux%u, %s) into %s: %ux%u stored, %u layer%s; %.0f -> %zu bytes, ratio %.2f:1; %.1f ms, %s",
            displayName(in).c_str(), source.format.c_str(), image.width, image.height,
            depthText(image.bitsPerPixel).c_str(), outputName(out).c_str(), stored.width, stored.height, layers,
            layers > 1 ? "s" : "", raw, fileBytes, fileBytes ? raw / double(fileBytes) : 0.0, seconds * 1000.0,
            rate(double(image.width) * image.height, seconds).c_str());
    if (settings.store.best && settings.verbose) {
        const jbigcodec::EncodeChoices& c = stored.choices;
        std::string offsets;
        // Bit k stands for offset k: a mask of 0x28 (bits 3 and 5) gives "3 5".
        for (uint32_t k = 0; k < 64; ++k)
            if (c.atMoveOffsets >> k & 1u) offsets += (offsets.empty() ? "" : " ") + std::to_string(k);
        // A space is put only between two numbers, so finding one means there are several, and the
        // message says "offsets".
        const bool several = offsets.find(' ') != std::string::npos;
        verbose(true, "--best chose %u layer%s, the %s template, MX %u, L0 %u; %u AT move%s%s%s%s", c.layers,
                c.layers == 1 ? "" : "s",
                c.lowestTemplate == jbigcodec::TEMPLATE_TWO_LINE ? "two-line" : "three-line", c.maxAtOffset,
                c.stripeHeight, c.atMoves, c.atMoves == 1 ? "" : "s",
                offsets.empty() ? "" : several ? " (to offsets " : " (to offset ", offsets.c_str(),
                offsets.empty() ? "" : ")");
    }
    // A PGM with maxval 100 is stored at 7 bits and comes back with maxval 127, which is worth a
    // line; maxval 127 itself is not. Testing source.maxval first also keeps the shift from being
    // evaluated where it is 0, as for 32-bit colour, where shifting by 32 would be undefined.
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
    // Only the last extension goes: "in/scan.01.pbm" gives "scan.01". A leading dot is part of the
    // name, so ".scan" stays whole. "in/" gives an empty stem, which planBatch refuses.
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

struct BatchPlan {
    unsigned threads = 1;
    std::string dir;                   // with a trailing '/'
    // Runs parallel to args.operands: outputs[i] belongs to operands[i].
    std::vector<std::string> outputs;  // per input: DIR/stem, before any extension
};

// Checks -j, -o and the inputs of the batch form; returns -1, or an exit code.
int planBatch(const Arguments& args, BatchPlan* plan) {
    // Set first, so that -j only has to replace it.
    plan->threads = jbt::defaultThreads();
    if (args.has("jobs")) {
        uint32_t n = 0;
        if (!parseUnsigned(args.values.at("jobs"), &n) || n < 1 || n > jbt::kMaxThreads)
            return usageError("-j needs a number of threads from 1 to " + std::to_string(jbt::kMaxThreads));
        plan->threads = n;
    }
    // Callers come here only when --outdir was given, so at() finds it.
    const std::string& given = args.values.at("outdir");
    if (given.empty()) return usageError("--outdir needs a folder");
    plan->dir = given.back() == '/' ? given : given + '/';
    // "a/x.pbm" and "b/x.png" both have the stem "x", and two threads would write the same output.
    // The check is on the stem because the extension may not be known before decoding.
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
        // Comes after all the checks of the command line, so a usage error creates no folder.
        // mkdir makes one level only: a missing parent fails here, with its reason from errno. The
        // umask narrows the mode.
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
        // Sizes are negated so that an ascending sort puts the largest first: 10, 500 and 20 bytes
        // become -10, -500 and -20, giving the order 1, 2, 0. A file that cannot be examined
        // counts as 0 and goes to the end, where convert reports it.
        order.emplace_back(stat(args.operands[i].c_str(), &st) == 0 ? -static_cast<long long>(st.st_size) : 0, i);
    }
    std::stable_sort(order.begin(), order.end());
    // Runs on the worker threads, several calls at a time, so convert may only read what it shares
    // (settings, arguments, plan) and writes to its own outcome.
    const jbt::BatchTotals totals = jbt::runBatch(args.operands.size(), plan.threads, progress, [&](std::size_t k) {
        // k is the place in the sorted order, i the position on the command line. args.operands
        // and plan.outputs are both indexed by i.
        const std::size_t i = order[k].second;
        jbt::FileOutcome outcome;
        // Caught per file, so that one image too large for memory is reported by name and does not
        // end the whole batch.
        try {
            outcome.ok = convert(i, &outcome.pixels) == kExitOk;
        } catch (const std::bad_alloc&) {
            failure(args.operands[i], "out of memory");
        }
        return outcome;
    });
    // The files per second count the good ones only.
    const std::size_t good = totals.files - totals.failed;
    verbose(args.verbose, "%s %zu of %zu file%s into %s with %u thread%s in %.3f s: %.1f files/s, %s%s",
            verb, good, totals.files, totals.files == 1 ? "" : "s", plan.dir.c_str(), totals.threads,
            totals.threads == 1 ? "" : "s", totals.seconds, totals.seconds > 0 ? double(good) / totals.seconds : 0.0,
            rate(totals.pixels, totals.seconds).c_str(),
            totals.failed ? (", " + std::to_string(totals.failed) + " failed").c_str() : "");
    return totals.failed ? kExitFailed : kExitOk;
}

// The input and output of the single form: IN OUT, or -o OUT IN.
std::pair<std::string, std::string> singleForm(const Arguments& args) {
    // Safe to index because parseArguments has accepted exactly one operand with -o, and exactly
    // two without -o or --outdir.
    if (args.has("output")) return {args.operands[0], args.values.at("output")};
    return {args.operands[0], args.operands[1]};
}

int runEncode(const Arguments& args) {
    EncodeSettings settings;
    // Settings are checked before any file is touched; -1 means they are good.
    if (const int code = encodeSettings(args, &settings); code >= 0) return code;
    if (!args.has("outdir")) {
        const auto [in, out] = singleForm(args);
        settings.progress = true;
        return encodeFile(settings, in, out, nullptr);
    }
    BatchPlan plan;
    if (const int code = planBatch(args, &plan); code >= 0) return code;
    // Only the copy in settings is cleared: runBatch reads args.verbose for its summary, and
    // settings.details keeps the codec's words in error messages.
    settings.verbose = false;  // one summary instead of a line per file
    return runBatch(args, plan, "encoded", [&](std::size_t i, double* pixels) {
        return encodeFile(settings, args.operands[i], plan.outputs[i] + ".jbg", pixels);
    });
}

// ---- decode -----------------------------------------------------------------
std::string extensionOf(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // A dot in a folder name does not count: "out.d/page" has no extension. The result includes
    // the dot, so "page.png" gives ".png".
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return "";
    return path.substr(dot);
}

// The options of decode, checked once (the batch form applies them to
// every file).
struct DecodeSettings {
    jbt::ReadSettings read;
    bool progressive = false;
    std::string prefix;
    bool throughPalette = false;
    jbt::OutputOptions output;
    bool verbose = false;   // a line per file
    bool details = false;   // the codec's status names in messages
    bool progress = false;  // a progress line while the codec works (the single form)
};

// Fills *settings; returns -1, or the exit code of a usage error.
int decodeSettings(const Arguments& args, DecodeSettings* settings) {
    jbt::ReadSettings& read = settings->read;
    if (args.has("size") && !parseSize(args.values.at("size"), &read.wantWidth, &read.wantHeight))
        return usageError("--size needs WIDTHxHEIGHT, for example 864x0");
    settings->progressive = args.has("progressive");
    if (args.has("layer-limit")) {
        // Signed, unlike the other numbers, because a negative limit asks for all layers.
        if (!parseSigned(args.values.at("layer-limit"), &read.layerLimit))
            return usageError("--layer-limit needs a number");
    } else if (settings->progressive) {
        // Only a default: a --layer-limit given along with --progressive wins.
        read.layerLimit = -1;  // every layer up to the chosen one
    }
    if (args.has("max-pixels")) {
        const std::string& v = args.values.at("max-pixels");
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it, so an old value would look like a
        // failure.
        errno = 0;
        const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        // strtoull itself accepts leading spaces and signs and turns "-1" into a huge number, so
        // the first character must be a digit. *end catches trailing text such as "10k", errno a
        // number too large for 64 bits.
        if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno != 0)
            return usageError("--max-pixels needs a number");
        read.maxPixels = n;
    }
    settings->prefix = settings->progressive ? args.values.at("progressive") : "";
    if (settings->progressive && settings->prefix.empty()) return usageError("--progressive needs a file name prefix");
    settings->throughPalette = args.has("palette");
    settings->output.noClobber = args.has("no-clobber");
    settings->verbose = args.verbose;
    settings->details = args.verbose;
    return -1;
}

// Reads one JBIG file into out; with naturalExtension, out is a name
// without extension and gets the one of the image's natural PNM form.
// *pixels gets the pixel count of the image written.
int decodeFile(const DecodeSettings& settings, const std::string& in, std::string out, bool naturalExtension,
               double* pixels) {
    // Stays Pnm when no name decides the format: for standard output, and for a batch without
    // --format.
    jbt::FileKind kind = jbt::FileKind::Pnm;
    if (!naturalExtension && out != "-" && !jbt::kindForName(out, &kind))
        return usageError("the output name must end in .pbm, .pgm, .ppm, .pam, .pnm or .png: " + out);
    if (kind == jbt::FileKind::Png && !jbt::havePng())
        return failure(out, "PNG support was not built into this program");

    std::string error;
    jbt::InputFile input;
    jbt::InputStream stream;
    // Opened for streaming: the decoder pulls the bytes below, while input serves the checks of
    // the outputs.
    if (!stream.open(in, &input, &error)) return failure(displayName(in), error);
    // Every output, the main one last; each is checked before anything is
    // written, and all are complete before the first is put in place.
    std::vector<std::unique_ptr<jbt::OutputFile>> outputs;
    // With a natural extension the name is not known until the image has been decoded, so that
    // output is prepared further down.
    if (!naturalExtension) {
        outputs.push_back(std::make_unique<jbt::OutputFile>(out, settings.output));
        if (!outputs.back()->prepare({&input}, &error)) return failure(outputName(out), error);
    }

    const auto start = std::chrono::steady_clock::now();
    std::optional<jbt::ProgressLine> progress;
    if (settings.progress) progress.emplace("decoding " + displayName(in), jbt::progressDelay());
    // The decoder calls back for its input as it goes, so the time measured here includes reading
    // the file, unlike the one encodeFile reports.
    const jbt::Decoded decoded = jbt::decodeJbigStream(
        [&](uint8_t* buffer, std::size_t size, std::string* why) { return stream.read(buffer, size, why); },
        settings.read);
    progress.reset();
    const double seconds = secondsSince(start);
    if (!decoded.ok) return codecFailure(displayName(in), decoded.error, settings.details);
    // Relies on a successful decode delivering at least one image. The last one is what the main
    // output gets.
    const jbt::Image& last = decoded.images.back();
    // PNG shows an image with a palette of its own through it (indexed),
    // keeping both its values and its colours; PNM keeps the raw values
    // unless --palette asks for the colours.
    auto throughPalette = [&](const jbt::Image& image) {
        return settings.throughPalette || (kind == jbt::FileKind::Png && jbt::hasOwnPalette(image));
    };
    if (naturalExtension) {
        // The extension follows the image delivered last, with the same palette choice as
        // writeImage gets below, so name and contents agree.
        out += jbt::extensionFor(jbt::FileKind::Pnm, last, throughPalette(last));
        outputs.push_back(std::make_unique<jbt::OutputFile>(out, settings.output));
        if (!outputs.back()->prepare({&input}, &error)) return failure(outputName(out), error);
    }

    // The image files, in the order of the outputs.
    std::vector<std::vector<uint8_t>> files;
    if (settings.progressive) {
        std::vector<std::unique_ptr<jbt::OutputFile>> steps;
        for (std::size_t i = 0; i < decoded.images.size(); ++i) {
            const jbt::Image& image = decoded.images[i];
            // Standard output has no extension to copy, so each image then gets the one of its own
            // PNM form.
            const std::string ext =
                out == "-" ? jbt::extensionFor(jbt::FileKind::Pnm, image, throughPalette(image)) : extensionOf(out);
            // With the prefix "page", the output "p.png" and layers 0, 1 and 2 this gives
            // page-0.png, page-1.png and page-2.png. The last image is written twice, once as a
            // step and once as the main output.
            const std::string name = settings.prefix + "-" + std::to_string(decoded.layers[i]) + ext;
            steps.push_back(std::make_unique<jbt::OutputFile>(name, settings.output));
            if (!steps.back()->prepare({&input}, &error)) return failure(name, error);
            files.emplace_back();
            if (!jbt::writeImage(image, kind, throughPalette(image), &files.back(), &error)) return failure(name, error);
        }
        // The main output was prepared first but must stand last, because files[i] is written to
        // outputs[i] and its contents are added to files after those of the steps.
        steps.push_back(std::move(outputs.back()));
        outputs = std::move(steps);
    }
    files.emplace_back();
    if (!jbt::writeImage(last, kind, throughPalette(last), &files.back(), &error)) return failure(outputName(out), error);

    // Two loops on purpose: if a write fails, for example on a full disk, the function returns
    // before any output has been committed.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        if (!outputs[i]->write(files[i], &error)) return failure(outputName(outputs[i]->name()), error);
    for (auto& o : outputs)
        if (!o->commit(&error)) return failure(outputName(o->name()), error);

    const double pixelCount = double(last.width) * last.height;
    // Null in the single form, which has no totals to add to.
    if (pixels) *pixels = pixelCount;
    verbose(settings.verbose, "decoded %s into %s: %ux%u, %s, %zu image%s delivered; %.1f ms, %s",
            displayName(in).c_str(), outputName(out).c_str(), last.width, last.height,
            depthText(last.bitsPerPixel).c_str(), decoded.images.size(), decoded.images.size() == 1 ? "" : "s",
            seconds * 1000.0, rate(pixelCount, seconds).c_str());
    // Leaves out the last output, which the line above has named. Comparing i + 1 avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < outputs.size(); ++i) verbose(settings.verbose, "wrote %s", outputs[i]->name().c_str());
    return kExitOk;
}

int runDecode(const Arguments& args) {
    DecodeSettings settings;
    if (const int code = decodeSettings(args, &settings); code >= 0) return code;
    if (!args.has("outdir")) {
        // The parser accepts --format in either form, since both share one option list, so the
        // single form has to refuse it here.
        if (args.has("format")) return usageError("--format belongs to the batch form (--outdir DIR)");
        const auto [in, out] = singleForm(args);
        settings.progress = true;
        return decodeFile(settings, in, out, false, nullptr);
    }
    if (settings.progressive) return usageError("--progressive cannot be used in the batch form");
    std::string extension;
    if (args.has("format")) {
        // The dot makes it look like an extension, so kindForName can judge it, in any case of
        // letters. The kind found is used for these checks only; decodeFile works it out again
        // from each full name.
        extension = "." + args.values.at("format");
        jbt::FileKind kind;
        if (!jbt::kindForName(extension, &kind))
            return usageError("--format needs one of pbm, pgm, ppm, pam, pnm, png");
        if (kind == jbt::FileKind::Png && !jbt::havePng())
            return failure(args.values.at("format"), "PNG support was not built into this program");
    }
    BatchPlan plan;
    // Comes after the checks of the format, because planBatch may create the output folder.
    if (const int code = planBatch(args, &plan); code >= 0) return code;
    settings.verbose = false;  // one summary instead of a line per file
    return runBatch(args, plan, "decoded", [&](std::size_t i, double* pixels) {
        // An empty extension turns on naturalExtension, so each file gets the extension that suits
        // its image.
        return decodeFile(settings, args.operands[i], plan.outputs[i] + extension, extension.empty(), pixels);
    });
}

// ---- info and sizes ---------------------------------------------------------
std::string flagNames(uint8_t value, const std::vector<std::pair<uint8_t, const char*>>& names) {
    std::string text;
    // Each name brings its own leading space, so the text can follow the hex byte directly, and a
    // value of 0 adds nothing. A bit without a name shows only in the hex digits.
    for (const auto& [bit, name] : names)
        if (value & bit) text += std::string(" ") + name;
    return text;
}

std::string hexByte(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Runs describe(input, &text) for every operand; with several, each
// file's block is headed "==> NAME <==" and the blocks are apart by a blank
// line, as head(1) does. A file that fails is reported and the rest go on.
int forEachFile(const Arguments& args,
                const std::function<bool(const jbt::InputFile&, std::string*)>& describe) {
    // Set on a failure and not reset by a later success, so one bad file is enough for exit status
    // 2.
    int code = kExitOk;
    bool first = true;
    for (const std::string& in : args.operands) {
        std::string error, text;
        jbt::InputFile input;
        if (!jbt::readInput(in, &input, &error)) {
            code = failure(displayName(in), error);
            continue;
        }
        // describe reports its own error. Its text is printed only when complete, so a failing
        // file leaves no partial block on standard output.
        if (!describe(input, &text)) {
            code = kExitFailed;
            continue;
        }
        if (args.operands.size() > 1) {
            // first is cleared only once a block is printed, so a failure at the start does not
            // leave a blank line at the top.
            std::string head = first ? "" : "\n";
            head += "==> ";
            head += in;
            head += " <==\n";
            text.insert(0, head);
        }
        first = false;
        std::fputs(text.c_str(), stdout);
    }
    return code;
}

std::string sizesText(const std::vector<jbigcodec::LayerSize>& sizes, const char* between) {
    std::string text;
    for (const auto& s : sizes) {
        if (!text.empty()) text += between;
        text += std::to_string(s.width);
        text += 'x';
        text += std::to_string(s.height);
    }
    return text;
}

int runInfo(const Arguments& args) {
    uint32_t wantW = 0, wantH = 0;
    if (args.has("size") && !parseSize(args.values.at("size"), &wantW, &wantH))
        return usageError("--size needs WIDTHxHEIGHT, for example 864x0");
    return forEachFile(args, [&](const jbt::InputFile& input, std::string* text) {
        const jbt::Description d = jbt::describeJbig(input.bytes, wantW, wantH);
        // Reports the error and gives false in one step: codecFailure returns kExitFailed, which
        // is not kExitOk.
        if (!d.ok) return codecFailure(displayName(input.name), d.error, args.verbose) == kExitOk;
        const JbigHeader& h = d.header;
        auto line = [&](const std::string& key, const std::string& value) { *text += key + ": " + value + "\n"; };
        line("width", std::to_string(d.width));
        line("height", std::to_string(d.height));
        line("bitsPerPixel", std::to_string(d.bitsPerPixel));
        line("imageSize", std::to_string(d.imageSize));
        line("flagByte", std::to_string(d.flagByte));
        line("DL", std::to_string(h.dl));
        line("D", std::to_string(h.d));
        line("P", std::to_string(h.planes));
        line("XD", std::to_string(h.xd));
        line("YD", std::to_string(h.yd));
        line("L0", std::to_string(h.l0));
        line("MX", std::to_string(h.mx));
        line("MY", std::to_string(h.my));
        line("order", hexByte(h.order) + flagNames(h.order, {{ORDER_HITOLO, "HITOLO"}, {ORDER_SEQ, "SEQ"},
                                                              {ORDER_ILEAVE, "ILEAVE"}, {ORDER_SMID, "SMID"}}));
        line("options", hexByte(h.options) + flagNames(h.options, {{OPT_LRLTWO, "LRLTWO"}, {OPT_VLENGTH, "VLENGTH"},
                                                                    {OPT_TPDON, "TPDON"}, {OPT_TPBON, "TPBON"},
                                                                    {OPT_DPON, "DPON"}, {OPT_DPPRIV, "DPPRIV"},
                                                                    {OPT_DPLAST, "DPLAST"}}));
        line("stripes", std::to_string(d.stripes));
        line("paletteSegment", d.paletteSegment ? "yes" : "no");
        line("layers", std::to_string(d.layerSizes.size()));
        line("layerSizes", sizesText(d.layerSizes, " "));
        // Present only when the file ends oddly, so readers of this output must not expect the key
        // in each block.
        if (!d.oddEnd.empty()) line("fileEnd", d.oddEnd);
        line("moduleReads", d.moduleRefusal.empty() ? "yes" : "no: " + d.moduleRefusal);
        return true;
    });
}

int runSizes(const Arguments& args) {
    // Uses no wanted size, and puts line breaks between the sizes where info puts spaces.
    return forEachFile(args, [&](const jbt::InputFile& input, std::string* text) {
        const jbt::Description d = jbt::describeJbig(input.bytes);
        if (!d.ok) return codecFailure(displayName(input.name), d.error, args.verbose) == kExitOk;
        *text = sizesText(d.layerSizes, "\n") + "\n";
        return true;
    });
}

const std::vector<Command>& commands() {
    // The options that encode and decode share are written once and copied into both rows, so
    // their help and short names stay the same.
    static const OptionSpec output{"output", "OUT", "the output file of the single form", 'o'};
    static const OptionSpec jobs{"jobs", "N", "batch form: worker threads (default: one per CPU)", 'j'};
    static const OptionSpec noClobber{"no-clobber", nullptr, "refuse to replace an existing output"};
    // Rows are filled by position, in the order of Command's fields; info and sizes leave out the
    // last one and so have no batch form. Being static, the table outlives the pointers that main
    // and the parser keep into it.
    static const std::vector<Command> table = {
        {"encode",
         "Store a PBM, PGM, PPM, PAM or PNG image (IN, or - for standard input) as the\n"
         "JBIG file OUT (- for standard output); the batch form writes DIR/NAME.jbg\n"
         "for every FILE.",
         {"[OPTIONS] IN OUT", "[OPTIONS] -o OUT IN", "[OPTIONS] --outdir DIR FILE..."},
         {{"layers", "N", "resolution layers in the file (default 0: one)"},
          {"size", "WxH", "the stored top layer's size (needs --layers)"},
          {"best", nullptr, "the smallest files: layers, template and AT pixel chosen per image and stripe"},
          output,
          {"outdir", "DIR", "batch form: the folder for the outputs"},
          jobs,
          noClobber},
         2, runEncode, true},
        {"decode",
         "Read the JBIG file IN (or - for standard input) into OUT, whose extension\n"
         "picks the format: .pbm .pgm .ppm .pam .pnm .png (- : PNM on standard\n"
         "output); the batch form writes DIR/NAME.pbm, .pgm, .ppm or .pam as the\n"
         "image is, or the format --format names.",
         {"[OPTIONS] IN OUT", "[OPTIONS] -o OUT IN", "[OPTIONS] --outdir DIR FILE..."},
         {{"size", "WxH", "the wanted size, which picks the layer"},
          {"layer-limit", "N", "images a progressive load delivers (<0: all)"},
          {"progressive", "PREFIX", "also write each image as PREFIX-<layer>.<ext>"},
          {"max-pixels", "N", "refuse images larger than N pixels (default 268435456; 0: no limit)"},
          {"palette", nullptr, "write images of up to 8 bits through the palette"},
          output,
          {"outdir", "DIR", "batch form: the folder for the outputs"},
          {"format", "EXT", "batch form: pbm, pgm, ppm, pam, pnm or png"},
          jobs,
          noClobber},
         2, runDecode, true},
        {"info",
         "Describe each JBIG file FILE (- for standard input), one 'key: value' per\n"
         "line; with several files each block is headed '==> FILE <=='. A file that\n"
         "does not end with its last stripe is described too, and 'fileEnd' says why.",
         {"[OPTIONS] FILE..."},
         {{"size", "WxH", "report on the layer that this size picks"}},
         0, runInfo},
        {"sizes",
         "List the layer sizes of each JBIG file FILE, lowest first, one WxH per line;\n"
         "with several files each list is headed '==> FILE <=='.",
         {"FILE..."}, {}, 0, runSizes},
    };
    return table;
}

std::string overviewHelp() {
    std::string text = "usage: jbigtool [-v] COMMAND [OPTIONS] ARGUMENTS\n"
                       "Stores images as JBIG files and reads them back.\n\ncommands:\n";
    for (const Command& c : commands())
        for (const char* form : c.forms) text += std::string("  jbigtool ") + c.name + " " + form + "\n";
    text += "\n'-' is standard input (IN, FILE) or standard output (OUT).\n"
            "'jbigtool COMMAND --help' shows the options of a command; the manual page\n"
            "jbigtool(1) says more.\n\noptions:\n";
    for (const auto& o : commonOptions()) text += optionLine(o);
    // Added here and not in commonOptions because main recognises --version only before the
    // command; after one, the parser calls it unknown.
    text += optionLine({"version", nullptr, "show the version"});
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bool globalVerbose = false;
    int i = 1;
    // Global options before the command.
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(overviewHelp().c_str(), stdout);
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
    // Also reached by "jbigtool -v" alone.
    if (i >= argc) return usageError("no command given");
    const std::string name = argv[i];
    const Command* command = nullptr;
    for (const auto& c : commands())
        if (name == c.name) command = &c;
    if (!command) return usageError("unknown command '" + name + "'");
    // Set only once the name is known to be valid, so that the hint after an error does not point
    // to the help of a command that does not exist.
    commandName = name;

    Arguments args;
    std::string error;
    bool wantHelp = false;
    if (!parseArguments(*command, argc, argv, i + 1, &args, &error, &wantHelp)) return usageError(error);
    if (wantHelp) {
        std::fputs(commandHelp(*command).c_str(), stdout);
        return kExitOk;
    }
    // -v counts whether it stood before the command or among its arguments.
    args.verbose = args.verbose || globalVerbose;
    int code = kExitFailed;
    // Covers work done on this thread, such as the single form, info and sizes; the batch form
    // catches the same error for each file on its own threads.
    try {
        code = command->run(args);
    } catch (const std::bad_alloc&) {
        code = failure(args.operands.empty() ? name : args.operands[0], "out of memory");
    }
    // Standard output is buffered, so a full disk may show up only at this flush. Without the
    // check such a run would end with status 0. An earlier failure keeps its own code and adds no
    // second message.
    if (std::fflush(stdout) != 0 && code == kExitOk) code = failure("(standard output)", "cannot write");
    return code;
}
