// What an adaptive-template search can gain on one-bit images: codes the
// lowest layer of each image under fixed choices of template, AT offset,
// stripe height and TPBON with a cost model of the arithmetic coder (the
// coder's probability estimation and interval arithmetic, counting the
// renormalising shifts, which are the code bits), and prints one row per
// image and per kind.
//
//   at_study [--threads N] [--corpus] FOLDER...
//
// FOLDERs hold NAME.pbm files and a MANIFEST.tsv (name in column 1, bits
// per pixel in column 4, kind in column 5; bench/make_corpus.sh writes
// one); --corpus adds the one-bit images of tests/data/corpus. The model
// counts code bits (A's shifts) and adds 4 bytes of flush and SDNORM per
// stripe and 8 per ATMOVE; it restarts A with every stripe as the coder
// does. Columns, in bytes (the kind rows give raw / bytes):
//
//   real       our encoder's file (fltSave, one layer), header included
//   rule8      the module's AT rule, MX 8, three-line: the model of `real`,
//              within 1% of it on every image
//   rule32     the same rule with MX 32
//   t3fix      three-line, the best single AT offset 0, 3..32 for the image
//   t2fix      two-line, the best single AT offset 0, 5..32
//   t3strip    three-line, per stripe the cheapest offset (ATMOVE at the
//              stripe's line 0), each stripe coded under every offset
//              from the running state (greedy)
//   t2strip    two-line, the same
//   est        what a search can afford: per stripe, agreement counts of
//              every offset over the stripe; the 3 best offsets, the
//              current one and the default place code the first 8 lines
//              of the stripe from the running state; the cheapest codes the
//              stripe. Both templates, the smaller file kept
//   est1x4     the same with the best count only, over 4 lines
//   L0=64/128/h  the better of t3fix and t2fix with that stripe height
//   noTP       that choice with TPBON off
//   estS       est, the template chosen by running est on every eighth
//              stripe under both templates
//   est64/128  est with that stripe height
//   trial      (per image) lines coded on trial by est, per image line
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "host/host_api.h"
#include "tables/jbig_tables.h"

namespace {

constexpr uint32_t kPadLeft = 40;
constexpr uint32_t kMaxTx = 32;

// The image one pixel per byte, 40 zero columns on the left, 8 on the
// right, 2 zero rows above.
struct Plane {
    uint32_t w = 0, h = 0, stride = 0;
    std::vector<uint8_t> px;
    const uint8_t* row(int64_t y) const { return px.data() + (y + 2) * stride + kPadLeft; }
};

Plane unpack(const host::Image& im) {
    Plane p;
    p.w = im.width;
    p.h = im.height;
    p.stride = im.width + kPadLeft + 8;
    p.px.assign(std::size_t(p.stride) * (p.h + 2), 0);
    for (uint32_t y = 0; y < p.h; ++y) {
        uint8_t* r = p.px.data() + (y + 2) * std::size_t(p.stride) + kPadLeft;
        const uint8_t* s = im.row(y);
        for (uint32_t x = 0; x < p.w; ++x) r[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return p;
}

// The coder's state as far as the cost goes: contexts and A; every shift
// of A is one code bit.
struct Coder {
    uint8_t ctx[4096];
    uint32_t a;
    uint64_t bits;
};

void coderStart(Coder* c) {
    std::memset(c->ctx, 0, sizeof c->ctx);
    c->a = 0x10000;
    c->bits = 0;
}

inline void code(Coder* c, uint32_t cx, uint32_t bit) {
    uint8_t& s = c->ctx[cx];
    const uint32_t st = s & 0x7F;
    const uint32_t q = jbigQe[st];
    uint32_t a = c->a - q;
    if (bit == uint32_t(s >> 7)) {
        if (a >= 0x8000) {
            c->a = a;
            return;
        }
        if (a < q) a = q;
        s = uint8_t(jbigNmps[st] | (s & 0x80));
    } else {
        if (a >= q) a = q;
        s = uint8_t(jbigNlps[st] ^ (s & 0x80));
    }
    const uint32_t shifts = uint32_t(std::countl_zero(a)) - 16;
    c->a = a << shifts;
    c->bits += shifts;
}

bool rowsEqual(const uint8_t* a, const uint8_t* b, uint32_t w) { return std::memcmp(a, b, w) == 0; }

bool rowZero(const uint8_t* a, uint32_t w) {
    for (uint32_t x = 0; x < w; ++x)
        if (a[x]) return false;
    return true;
}

// One line under template `two` with AT offset tx (0: default place).
void codeLine(Coder* c, const Plane& p, uint32_t y, bool two, uint32_t tx) {
    const uint8_t* r0 = p.row(y);
    const uint8_t* r1 = p.row(int64_t(y) - 1);
    const uint8_t* r2 = p.row(int64_t(y) - 2);
    const int64_t at = tx ? -int64_t(tx) : 2;  // column offset of A
    const uint8_t* ra = tx ? r0 : r1;
    for (int64_t x = 0; x < int64_t(p.w); ++x) {
        uint32_t cx;
        if (!two) {
            cx = uint32_t(r2[x - 1]) << 9 | uint32_t(r2[x]) << 8 | uint32_t(r2[x + 1]) << 7 |
                 uint32_t(r1[x - 2]) << 6 | uint32_t(r1[x - 1]) << 5 | uint32_t(r1[x]) << 4 |
                 uint32_t(r1[x + 1]) << 3 | uint32_t(ra[x + at]) << 2 | uint32_t(r0[x - 1]) << 1 |
                 uint32_t(r0[x - 2]);
        } else {
            cx = uint32_t(r1[x - 3]) << 9 | uint32_t(r1[x - 2]) << 8 | uint32_t(r1[x - 1]) << 7 |
                 uint32_t(r1[x]) << 6 | uint32_t(r1[x + 1]) << 5 | uint32_t(ra[x + at]) << 4 |
                 uint32_t(r0[x - 4]) << 3 | uint32_t(r0[x - 3]) << 2 | uint32_t(r0[x - 2]) << 1 |
                 uint32_t(r0[x - 1]);
        }
        code(c, cx, r0[x]);
    }
}

struct Run {
    bool two = false;
    bool tpbon = true;
    uint32_t l0 = 0;
};

// Lines y0 .. y1 - 1 with typical prediction; *prevTypical carries over.
void codeLines(Coder* c, const Plane& p, uint32_t y0, uint32_t y1, const Run& r, uint32_t tx,
               bool* prevTypical) {
    for (uint32_t y = y0; y < y1; ++y) {
        if (r.tpbon) {
            const bool typical = y ? rowsEqual(p.row(y), p.row(int64_t(y) - 1), p.w) : rowZero(p.row(y), p.w);
            code(c, r.two ? 0x195 : 0x0E5, typical == *prevTypical ? 1 : 0);
            *prevTypical = typical;
            if (typical) continue;
        }
        codeLine(c, p, y, r.two, tx);
    }
}

uint32_t moduleL0(uint32_t h) {
    uint32_t l0 = h / 35;
    if (l0 > 32) l0 = 32;
    if (l0 < 3) l0 = 3;
    if (l0 > h + 4) l0 = 3;
    return l0;
}

// Bytes of the stripe data: code bits, flush and SDNORM per stripe, ATMOVEs.
double bytesOf(uint64_t bits, uint32_t stripes, uint32_t moves) {
    return double(bits) / 8.0 + 4.0 * stripes + 8.0 * moves;
}

uint32_t stripesOf(uint32_t h, uint32_t l0) { return (h + l0 - 1) / l0; }

// Agreement counts of the lines y0 .. y1 - 1: counts[0] with (x + 2, y - 1),
// counts[k] with (x - k, y), over xFrom <= x < xTo.
void agreements(const Plane& p, uint32_t y0, uint32_t y1, uint32_t xFrom, uint32_t xTo,
                uint32_t first, uint32_t last, uint64_t* counts, uint64_t* n) {
    for (uint32_t y = y0; y < y1; ++y) {
        const uint8_t* r0 = p.row(y);
        const uint8_t* r1 = p.row(int64_t(y) - 1);
        for (int64_t x = xFrom; x < int64_t(xTo); ++x) {
            counts[0] += r0[x] == r1[x + 2];
            for (uint32_t k = first; k <= last; ++k) counts[k] += r0[x] == r0[x - k];
        }
        *n += xTo > xFrom ? xTo - xFrom : 0;
    }
}

// The module's decision (32-bit unsigned arithmetic as the encoder has it).
int32_t chooseRule(const uint32_t* counters, uint32_t first, uint32_t last, uint32_t n, uint32_t current) {
    uint32_t max = 0, min = 0xFFFFFFFFu, best = 0;
    for (uint32_t k = first; k <= last; ++k) {
        const uint32_t v = counters[k];
        if (v > max) max = v;
        if (v < min) min = v;
        if (v > counters[best]) best = k;
    }
    const uint32_t max2 = max > counters[0] ? max : counters[0];
    const uint32_t min2 = min < counters[0] ? min : counters[0];
    const uint32_t c = counters[current];
    const uint32_t rest = n - max;
    const bool move = rest < (n >> 3) && max - c > rest && max - c > (n >> 4) && max + c - n > rest &&
                      max + c - n > (n >> 4) && max - min > (n >> 2) && (current != 0 || max2 - min2 > (n >> 3));
    return move ? int32_t(best) : -1;
}

// The module's rule with MX mx: decision per stripe at the first line after
// more than 2048 samples.
double ruleCost(const Plane& p, uint32_t mx, uint32_t l0, uint32_t* movesOut) {
    Coder c;
    coderStart(&c);
    Run r;
    r.l0 = l0;
    uint32_t tx = 0, moves = 0;
    bool prev = false;
    const uint32_t stripes = stripesOf(p.h, l0);
    for (uint32_t s = 0; s < stripes; ++s) {
        const uint32_t y0 = s * l0, y1 = std::min(p.h, y0 + l0);
        uint32_t counters[kMaxTx + 1] = {};
        uint32_t n = 0;
        int64_t announced = -1;
        uint32_t newTx = tx;
        for (uint32_t y = y0; y < y1; ++y) {
            if (n > 2048) {
                const int32_t best = chooseRule(counters, 3, mx, n, tx);
                if (best >= 0) {
                    announced = y;
                    newTx = uint32_t(best);
                    ++moves;
                }
                break;
            }
            uint64_t c64[kMaxTx + 1] = {};
            uint64_t n64 = 0;
            agreements(p, y, y + 1, mx, p.w > 2 ? p.w - 2 : 0, 3, mx, c64, &n64);
            for (uint32_t k = 0; k <= mx; ++k) counters[k] += uint32_t(c64[k]);
            n += uint32_t(n64);
        }
        c.a = 0x10000;  // the coder restarts its registers with every stripe
        if (announced < 0) {
            codeLines(&c, p, y0, y1, r, tx, &prev);
        } else {
            codeLines(&c, p, y0, uint32_t(announced), r, tx, &prev);
            tx = newTx;
            codeLines(&c, p, uint32_t(announced), y1, r, tx, &prev);
        }
    }
    if (movesOut) *movesOut = moves;
    return bytesOf(c.bits, stripes, moves);
}

// One offset for the whole image.
double fixedCost(const Plane& p, const Run& r, uint32_t tx) {
    Coder c;
    coderStart(&c);
    bool prev = false;
    for (uint32_t y0 = 0; y0 < p.h; y0 += r.l0) {
        c.a = 0x10000;  // the coder restarts its registers with every stripe
        codeLines(&c, p, y0, std::min(p.h, y0 + r.l0), r, tx, &prev);
    }
    return bytesOf(c.bits, stripesOf(p.h, r.l0), tx ? 1 : 0);
}

std::vector<uint32_t> candidates(bool two) {
    std::vector<uint32_t> v{0};
    for (uint32_t k = two ? 5 : 3; k <= kMaxTx; ++k) v.push_back(k);
    return v;
}

// Per stripe the cheapest offset, coding each stripe under every offset
// from the running state.
double stripeOracle(const Plane& p, const Run& r, uint32_t* movesOut) {
    Coder c, trial, best;
    coderStart(&c);
    bool prev = false;
    uint32_t tx = 0, moves = 0;
    const uint32_t stripes = stripesOf(p.h, r.l0);
    for (uint32_t s = 0; s < stripes; ++s) {
        const uint32_t y0 = s * r.l0, y1 = std::min(p.h, y0 + r.l0);
        c.a = 0x10000;
        double bestCost = 1e300;
        uint32_t bestTx = tx;
        bool bestPrev = prev;
        for (uint32_t k : candidates(r.two)) {
            trial = c;
            bool pv = prev;
            codeLines(&trial, p, y0, y1, r, k, &pv);
            const double cost = double(trial.bits - c.bits) + (k != tx ? 64.0 : 0.0);
            if (cost < bestCost) {
                bestCost = cost;
                bestTx = k;
                best = trial;
                bestPrev = pv;
            }
        }
        if (bestTx != tx) ++moves;
        tx = bestTx;
        c = best;
        prev = bestPrev;
    }
    if (movesOut) *movesOut = moves;
    return bytesOf(c.bits, stripes, moves);
}

// The affordable search: per stripe, agreement counts over the stripe pick
// the `keep` best offsets; each (and the current offset) codes the first
// `sample` lines of the stripe from the running state; the cheapest codes
// the stripe.
double estimated(const Plane& p, const Run& r, uint32_t keep, uint32_t sample, uint32_t* movesOut,
                 uint64_t* trialLines, uint32_t stride = 1) {
    Coder c, trial;
    coderStart(&c);
    bool prev = false;
    uint32_t tx = 0, moves = 0;
    const uint32_t stripes = stripesOf(p.h, r.l0);
    const uint32_t first = r.two ? 5 : 3;
    for (uint32_t s = 0; s < stripes; s += stride) {
        const uint32_t y0 = s * r.l0, y1 = std::min(p.h, y0 + r.l0);
        c.a = 0x10000;
        uint64_t counts[kMaxTx + 1] = {};
        uint64_t n = 0;
        agreements(p, y0, y1, kMaxTx, p.w > 2 ? p.w - 2 : 0, first, kMaxTx, counts, &n);
        std::vector<uint32_t> order;
        for (uint32_t k = first; k <= kMaxTx; ++k) order.push_back(k);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
        std::vector<uint32_t> tryList{tx};
        if (tx != 0) tryList.push_back(0);
        for (uint32_t i = 0; i < keep && i < order.size(); ++i)
            if (std::find(tryList.begin(), tryList.end(), order[i]) == tryList.end()) tryList.push_back(order[i]);
        uint32_t bestTx = tx;
        if (tryList.size() > 1) {
            const uint32_t ys = std::min(y1, y0 + sample);
            double bestCost = 1e300;
            for (uint32_t k : tryList) {
                trial = c;
                bool pv = prev;
                codeLines(&trial, p, y0, ys, r, k, &pv);
                *trialLines += ys - y0;
                const double cost = double(trial.bits - c.bits) + (k != tx ? 64.0 : 0.0);
                if (cost < bestCost) {
                    bestCost = cost;
                    bestTx = k;
                }
            }
        }
        if (bestTx != tx) ++moves;
        tx = bestTx;
        codeLines(&c, p, y0, y1, r, tx, &prev);
    }
    if (movesOut) *movesOut = moves;
    return bytesOf(c.bits, stripes, moves);
}

struct Subject {
    std::string path, name, kind;
};

struct Row {
    std::string name, kind;
    uint32_t w = 0, h = 0;
    double raw = 0, real = 0, rule8 = 0, rule32 = 0, t3fix = 0, t2fix = 0, t3strip = 0, t2strip = 0,
           est = 0, estS = 0, est64 = 0, est128 = 0, l064 = 0, l0128 = 0, l0h = 0, notp = 0, estSmall = 0;
    uint32_t t3tx = 0, t2tx = 0, m3 = 0, m2 = 0, mest = 0;
    bool estTwo = false;
    double estTrialFraction = 0;
    bool ok = false;
};

Row study(const Subject& s) {
    Row row;
    row.name = s.name;
    row.kind = s.kind;
    host::Image im;
    std::string error;
    if (!host::readPnm(s.path, &im, &error) || im.bitsPerPixel != 1) return row;
    if (im.width < 8 || im.height < 8) return row;
    const Plane p = unpack(im);
    row.w = p.w;
    row.h = p.h;
    row.raw = double((p.w + 7) / 8) * p.h;
    std::vector<uint8_t> bytes;
    host::SaveOptions o;
    if (host::saveBytes(im, &bytes, o).status == FLT_SUCCESS) row.real = double(bytes.size());
    const uint32_t l0 = moduleL0(p.h);
    row.rule8 = ruleCost(p, 8, l0, nullptr);
    row.rule32 = ruleCost(p, 32, l0, nullptr);
    Run r3;
    r3.l0 = l0;
    Run r2 = r3;
    r2.two = true;
    row.t3fix = 1e300;
    for (uint32_t k : candidates(false)) {
        const double v = fixedCost(p, r3, k);
        if (v < row.t3fix) row.t3fix = v, row.t3tx = k;
    }
    row.t2fix = 1e300;
    for (uint32_t k : candidates(true)) {
        const double v = fixedCost(p, r2, k);
        if (v < row.t2fix) row.t2fix = v, row.t2tx = k;
    }
    row.t3strip = stripeOracle(p, r3, &row.m3);
    row.t2strip = stripeOracle(p, r2, &row.m2);
    uint64_t trial3 = 0, trial2 = 0;
    uint32_t me3 = 0, me2 = 0;
    const double e3 = estimated(p, r3, 3, 8, &me3, &trial3);
    const double e2 = estimated(p, r2, 3, 8, &me2, &trial2);
    row.estTwo = e2 < e3;
    row.est = std::min(e3, e2);
    row.mest = row.estTwo ? me2 : me3;
    row.estTrialFraction = double(trial3 + trial2) / p.h;
    uint64_t dummy = 0;
    uint32_t md = 0;
    {
        // The template from every eighth stripe, then the search with it.
        const bool two = estimated(p, r2, 3, 8, &md, &dummy, 8) < estimated(p, r3, 3, 8, &md, &dummy, 8);
        row.estS = two == row.estTwo ? row.est : (two ? e2 : e3);
        Run a = r3, b = r2;
        a.l0 = b.l0 = 64;
        row.est64 = std::min(estimated(p, a, 3, 8, &md, &dummy), estimated(p, b, 3, 8, &md, &dummy));
        a.l0 = b.l0 = 128;
        row.est128 = std::min(estimated(p, a, 3, 8, &md, &dummy), estimated(p, b, 3, 8, &md, &dummy));
    }
    row.estSmall = std::min(estimated(p, r3, 1, 4, &md, &dummy), estimated(p, r2, 1, 4, &md, &dummy));
    const bool two = row.t2fix < row.t3fix;
    Run rb = two ? r2 : r3;
    const uint32_t tx = two ? row.t2tx : row.t3tx;
    rb.l0 = 64;
    row.l064 = fixedCost(p, rb, tx);
    rb.l0 = 128;
    row.l0128 = fixedCost(p, rb, tx);
    rb.l0 = p.h;
    row.l0h = fixedCost(p, rb, tx);
    rb.l0 = l0;
    rb.tpbon = false;
    row.notp = fixedCost(p, rb, tx);
    row.ok = true;
    return row;
}

std::vector<Subject> readFolder(const std::string& dir) {
    std::vector<Subject> v;
    std::ifstream f(dir + "/MANIFEST.tsv");
    std::string line;
    bool header = true;
    while (std::getline(f, line)) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) cols.push_back(c);
        if (cols.size() < 5 || cols[3] != "1") continue;
        if (cols[4] == "synthetic") continue;
        v.push_back({dir + "/" + cols[0], cols[0], cols[4]});
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Subject> subjects;
    unsigned threads = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = unsigned(std::stoul(argv[++i]));
        } else if (a == "--corpus") {
            auto c = readFolder(std::string(FLT_TEST_DATA_DIR) + "/corpus");
            subjects.insert(subjects.end(), c.begin(), c.end());
        } else {
            auto c = readFolder(a);
            subjects.insert(subjects.end(), c.begin(), c.end());
        }
    }
    std::vector<Row> rows(subjects.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < subjects.size();) rows[i] = study(subjects[i]);
        });
    for (auto& t : pool) t.join();

    std::printf("%-30s %-13s %8s %8s %8s %8s %8s %4s %8s %4s %8s %8s %8s %8s %8s %8s %8s %8s %5s\n", "image", "kind",
                "raw", "real", "rule8", "rule32", "t3fix", "tx", "t2fix", "tx", "t3strip", "t2strip", "est",
                "est1x4", "L0=64", "L0=128", "L0=h", "noTP", "trial");
    std::map<std::string, Row> kinds;
    std::vector<std::string> kindOrder;
    for (const Row& r : rows) {
        if (!r.ok) continue;
        std::printf("%-30s %-13s %8.0f %8.0f %8.0f %8.0f %8.0f %4u %8.0f %4u %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f "
                    "%8.0f %5.2f%s\n",
                    r.name.c_str(), r.kind.c_str(), r.raw, r.real, r.rule8, r.rule32, r.t3fix, r.t3tx, r.t2fix,
                    r.t2tx, r.t3strip, r.t2strip, r.est, r.estSmall, r.l064, r.l0128, r.l0h, r.notp,
                    r.estTrialFraction, r.estTwo ? " T2" : "");
        if (!kinds.count(r.kind)) kindOrder.push_back(r.kind);
        Row& k = kinds[r.kind];
        k.raw += r.raw, k.real += r.real, k.rule8 += r.rule8, k.rule32 += r.rule32, k.t3fix += r.t3fix;
        k.t2fix += r.t2fix, k.t3strip += r.t3strip, k.t2strip += r.t2strip, k.est += r.est;
        k.estSmall += r.estSmall;
        k.estS += r.estS, k.est64 += r.est64, k.est128 += r.est128;
        k.l064 += r.l064, k.l0128 += r.l0128, k.l0h += r.l0h, k.notp += r.notp;
        k.m3 += 1;
        // Per kind also the better of the fixed and per-stripe choices per image.
        k.estTrialFraction += std::min({r.t3fix, r.t2fix, r.t3strip, r.t2strip});
    }
    std::printf("\nper kind: raw/bytes (higher is better); best = per image the smallest of t3fix t2fix t3strip t2strip\n");
    std::printf("%-13s %3s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s %7s\n", "kind", "n", "real",
                "rule8", "rule32", "t3fix", "t2fix", "t3strip", "t2strip", "best", "est", "est1x4", "L0=64", "L0=128",
                "L0=h", "noTP", "estS", "est64", "est128");
    for (const std::string& name : kindOrder) {
        const Row& k = kinds[name];
        std::printf("%-13s %3u %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f "
                    "%7.1f %7.1f\n",
                    name.c_str(), k.m3, k.raw / k.real, k.raw / k.rule8, k.raw / k.rule32, k.raw / k.t3fix,
                    k.raw / k.t2fix, k.raw / k.t3strip, k.raw / k.t2strip, k.raw / k.estTrialFraction,
                    k.raw / k.est, k.raw / k.estSmall, k.raw / k.l064, k.raw / k.l0128, k.raw / k.l0h,
                    k.raw / k.notp, k.raw / k.estS, k.raw / k.est64, k.raw / k.est128);
    }
    return 0;
}
