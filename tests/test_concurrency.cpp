// Loads and saves on several threads at once. The module keeps nothing
// writable of its own, so requests running side by side must give exactly
// what the same requests give one after another. Every job is first run on
// the test's own thread; then 8 threads run the jobs together (started at
// the same moment) and every result is compared with the first. Built with
// FLT_TSAN, ThreadSanitizer watches the same runs (tests/tsan.sh).
//
// The host's fault settings are process-wide, so none are used here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "host/host_api.h"
#include "tests/support/test_files.h"
#include "tests/support/nothing_held.h"

namespace {

constexpr int kThreads = 8;

// What one job produced, in a form that compares whole.
struct Outcome {
    int32_t status = 0;
    std::vector<uint8_t> encoded;  // the saved file (save jobs)
    std::vector<host::Image> images;
    std::vector<uint32_t> passes;
    std::size_t lines = 0;
    int32_t infoStatus = 0;
    uint32_t infoWidth = 0, infoHeight = 0;
    int32_t layerCount = 0;
    std::size_t badCallbackArgs = 0;
};

bool sameImage(const host::Image& a, const host::Image& b) {
    return a.width == b.width && a.height == b.height && a.bitsPerPixel == b.bitsPerPixel &&
           a.palette == b.palette && a.pixels == b.pixels;
}

// A description of the first difference, or "" when equal.
std::string difference(const Outcome& want, const Outcome& got) {
    if (want.status != got.status)
        return "status " + std::to_string(got.status) + " instead of " + std::to_string(want.status);
    if (want.encoded != got.encoded) return "saved bytes differ";
    if (want.images.size() != got.images.size()) return "number of images differs";
    for (std::size_t i = 0; i < want.images.size(); ++i)
        if (!sameImage(want.images[i], got.images[i])) return "image " + std::to_string(i) + " differs";
    if (want.passes != got.passes) return "passes differ";
    if (want.lines != got.lines) return "number of lines delivered differs";
    if (want.infoStatus != got.infoStatus || want.infoWidth != got.infoWidth || want.infoHeight != got.infoHeight)
        return "information differs";
    if (want.layerCount != got.layerCount) return "layer count differs";
    if (got.badCallbackArgs != 0) return "callbacks saw foreign arguments";
    return "";
}

void addLoad(Outcome* o, const host::LoadResult& r) {
    o->status = r.status;
    o->images = r.images;
    o->passes = r.passes;
    o->lines = r.lines.size();
    o->badCallbackArgs += r.badCallbackArgs;
}

void addDescription(Outcome* o, const std::string& name) {
    const host::InfoResult info = host::info(name, 0, 0);
    o->infoStatus = info.status;
    o->infoWidth = info.info.width;
    o->infoHeight = info.info.height;
    o->layerCount = host::dimensions(name).count;
}

// A centred window of at most w x h pixels of an image.
host::Image crop(const host::Image& src, uint32_t w, uint32_t h) {
    w = std::min(w, src.width);
    h = std::min(h, src.height);
    host::Image out = host::makeImage(w, h, src.bitsPerPixel);
    out.palette = src.palette;
    const uint32_t x0 = (src.width - w) / 2 & ~7u, y0 = (src.height - h) / 2;
    const std::size_t bits = src.bitsPerPixel;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* from = src.row(y0 + y);
        uint8_t* to = out.row(y);
        // x0 is a multiple of 8, so whole bytes move for every depth.
        std::copy(from + x0 * bits / 8, from + x0 * bits / 8 + out.rowBytes(), to);
        if (const uint32_t tail = uint32_t(w * bits % 8)) to[out.rowBytes() - 1] &= uint8_t(0xFF00 >> tail);
    }
    return out;
}

// One request pattern. Save jobs store an image (to a file on disk or in
// memory) and load it back; load jobs read a conformance file at full size,
// at a smaller layer or progressively.
struct Job {
    std::string label;
    host::Image image;               // save jobs
    host::SaveOptions save;
    bool toDisk = false;
    std::string file;                // load jobs
    host::LoadOptions load;
};

Outcome runJob(const Job& job, const std::string& scratch) {
    Outcome o;
    if (job.file.empty()) {
        if (job.toDisk) {
            const host::SaveResult s = host::save(scratch, job.image, job.save);
            o.badCallbackArgs += s.badCallbackArgs;
            o.encoded = testfiles::readFileBytes(scratch);
            if (s.status != FLT_SUCCESS) {
                o.status = s.status;
                std::remove(scratch.c_str());
                return o;
            }
            addLoad(&o, host::load(scratch, job.load));
            addDescription(&o, scratch);
            std::remove(scratch.c_str());
        } else {
            const host::SaveResult s = host::saveBytes(job.image, &o.encoded, job.save);
            o.badCallbackArgs += s.badCallbackArgs;
            if (s.status != FLT_SUCCESS) {
                o.status = s.status;
                return o;
            }
            addLoad(&o, host::loadBytes(o.encoded, job.load));
        }
    } else {
        addLoad(&o, host::load(job.file, job.load));
        addDescription(&o, job.file);
    }
    return o;
}

std::vector<Job> makeJobs() {
    std::vector<Job> jobs;
    const struct {
        const char* name;
        uint32_t w, h;  // window taken from the image
    } corpus[] = {
        {"fax-crc-p010_fine.pbm", 640, 400},  {"fax-gnucobol-p060_std.pbm", 864, 300},
        {"crc-p026_300dpi.pbm", 512, 512},    {"ht-ladybird_fs.pbm", 400, 300},
        {"la-ps-schematic_300dpi.pbm", 512, 384}, {"mb-grey8-camera_512.pgm", 160, 120},
        {"mb-rgb24-astronaut_512.ppm", 96, 64}, {"syn_checker1_1024.pbm", 300, 200},
    };
    int n = 0;
    for (const auto& c : corpus) {
        const host::Image full = testfiles::fixtureImage(std::string("corpus/") + c.name);
        Job plain;
        plain.label = std::string(c.name) + " saved";
        plain.image = crop(full, c.w, c.h);
        plain.toDisk = (n++ % 2) == 0;
        Job layered = plain;
        layered.label = std::string(c.name) + " saved in 3 layers, loaded progressively";
        layered.toDisk = !plain.toDisk;
        layered.save.layerCount = 3;
        layered.save.targetSize = SizePair{layered.image.width, layered.image.height};
        layered.load.layerLimit = -1;
        jobs.push_back(std::move(plain));
        jobs.push_back(std::move(layered));
    }
    const char* conformance[] = {
        "two-line-template-atmove.jbg", "sdrst-and-comment.jbg", "three-layers-order0.jbg",
        "two-layers-order2-lrltwo.jbg", "newlen.jbg",           "markers-at-block-ends.jbg",
        "grey8-order0.jbg",             "grey8-two-layers.jbg",
    };
    for (const char* name : conformance) {
        Job full;
        full.label = std::string(name) + " loaded";
        full.file = testfiles::fixturePath(std::string("conformance/") + name);
        Job smaller = full;
        smaller.label = std::string(name) + " loaded at a quarter of its height, progressively";
        const host::InfoResult info = host::info(full.file);
        smaller.load.wantedWidth = info.info.width / 4;
        smaller.load.wantedHeight = info.info.height / 4;
        smaller.load.layerLimit = -1;
        jobs.push_back(std::move(full));
        jobs.push_back(std::move(smaller));
    }
    return jobs;
}

class Concurrency : public testsupport::NothingHeld {
protected:
    void SetUp() override {
        host::resetFaults();
        jobs_ = makeJobs();
        ASSERT_GE(jobs_.size(), 32u);
        for (const Job& job : jobs_) reference_.push_back(runJob(job, testfiles::tempPath("reference.jbg")));
        for (std::size_t i = 0; i < jobs_.size(); ++i) {
            ASSERT_EQ(reference_[i].status, FLT_SUCCESS) << jobs_[i].label;
            ASSERT_FALSE(reference_[i].images.empty()) << jobs_[i].label;
        }
    }

    // Runs pick(thread, round) -> job index on every thread, all released
    // at once, and compares each outcome with the reference.
    template <typename Pick>
    void runOnThreads(int rounds, Pick pick) {
        std::vector<std::vector<Outcome>> got(kThreads, std::vector<Outcome>(std::size_t(rounds)));
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int r = 0; r < rounds; ++r) {
                    const std::size_t j = pick(t, r);
                    if (j < jobs_.size())
                        got[t][r] = runJob(jobs_[j], testfiles::tempPath("thread" + std::to_string(t) + ".jbg"));
                }
            });
        for (std::thread& t : threads) t.join();
        std::size_t ran = 0;
        for (int t = 0; t < kThreads; ++t)
            for (int r = 0; r < rounds; ++r) {
                const std::size_t j = pick(t, r);
                if (j >= jobs_.size()) continue;
                ++ran;
                EXPECT_EQ(difference(reference_[j], got[t][r]), "")
                    << jobs_[j].label << " on thread " << t << ", round " << r;
            }
        EXPECT_GT(ran, std::size_t(kThreads));
    }

    std::vector<Job> jobs_;
    std::vector<Outcome> reference_;
};

// Every thread works through its own share of the jobs: different files,
// different images, saves beside loads.
TEST_F(Concurrency, DifferentFilesOnEightThreadsMatchOneThread) {
    const std::size_t count = jobs_.size();
    const int rounds = int((count + kThreads - 1) / kThreads);
    runOnThreads(rounds, [](int t, int r) { return std::size_t(r) * kThreads + std::size_t(t); });
}

// Every thread runs the same job at the same moment: one input file read by
// eight requests, one image saved by eight requests into eight files.
TEST_F(Concurrency, SameFileOnEightThreadsMatchesOneThread) {
    std::vector<std::size_t> picks;
    for (std::size_t j = 0; j < jobs_.size(); ++j)
        if (jobs_[j].label.find("progressively") != std::string::npos) picks.push_back(j);
    ASSERT_FALSE(picks.empty());
    runOnThreads(int(picks.size()), [&](int, int r) { return picks[std::size_t(r)]; });
}

}  // namespace
