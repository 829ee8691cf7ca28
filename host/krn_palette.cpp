// Palette and bitmap services of the stand-in kernel. Palette handles are
// small numbers dressed as the opaque handle type; the module only passes
// them on, and host::palette() looks them up.
#include <cstring>
#include <map>
#include <mutex>

#include "filter/kernel_services.h"
#include "host/host_api.h"

namespace {

// Created and default palettes share one table and one id sequence, and a single lock guards both
// maps and the counters. Ids start at 1, so no handle equals null, which is left to mean a refused
// or unknown palette. Ids are not reused, so a released handle stays unknown instead of naming a
// later palette. Lookups hand out pointers into the table that are used after the lock is dropped,
// so none may be kept across a release of its palette.
struct PaletteState {
    std::mutex mutex;
    std::map<uintptr_t, host::Palette> palettes;
    std::map<uint32_t, uintptr_t> defaults;  // bits per pixel -> handle
    uintptr_t nextId = 1;
    std::size_t prepareCalls = 0;
};

PaletteState& palettes() {
    static PaletteState* state = new PaletteState;  // never destroyed
    return *state;
}

// The largest palette the kernel keeps (entries).
constexpr uint32_t MAX_PALETTE_ENTRIES = 65536;

KrnPalette toHandle(uintptr_t id) { return reinterpret_cast<KrnPalette>(id); }

}  // namespace

extern "C" KrnPalette KRN_CALL krnCreatePalette(const uint8_t* entries, uint32_t count) {
    // Null entries pass only with a count of 0, which makes the copy below an empty range and
    // still yields a valid handle.
    if (count > MAX_PALETTE_ENTRIES || (!entries && count != 0)) return nullptr;
    host::Palette p;
    p.count = count;
    p.entries.assign(entries, entries + std::size_t(count) * 4);
    PaletteState& s = palettes();
    std::lock_guard<std::mutex> lock(s.mutex);
    uintptr_t id = s.nextId++;
    s.palettes.emplace(id, std::move(p));
    return toHandle(id);
}

extern "C" KrnPalette KRN_CALL krnDefaultPalette(uint32_t bitsPerPixel) {
    PaletteState& s = palettes();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.defaults.find(bitsPerPixel);
    if (it != s.defaults.end()) return toHandle(it->second);
    uintptr_t id = s.nextId++;
    // The mutex is held here and is not recursive; this works because host::defaultPalette builds
    // its result without touching the shared state.
    s.palettes.emplace(id, host::defaultPalette(bitsPerPixel));
    s.defaults.emplace(bitsPerPixel, id);
    return toHandle(id);
}

extern "C" void KRN_CALL krnPrepareBitmap(uint32_t, BitmapRecord*, uint32_t) {
    PaletteState& s = palettes();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.prepareCalls;
}

namespace host {

const Palette* palette(KrnPalette handle) {
    PaletteState& s = palettes();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.palettes.find(reinterpret_cast<uintptr_t>(handle));
    // Map nodes are stable; entries are only dropped by releasePalettes().
    return it == s.palettes.end() ? nullptr : &it->second;
}

Palette defaultPalette(uint32_t bitsPerPixel) {
    Palette p;
    p.isDefault = true;
    p.bitsPerPixel = bitsPerPixel;
    if (bitsPerPixel == 1) {
        p.count = 2;
        p.entries = {255, 255, 255, 0, 0, 0, 0, 0};
    } else if (bitsPerPixel >= 2 && bitsPerPixel <= 8) {
        p.count = 1u << bitsPerPixel;
        const uint32_t top = p.count - 1;
        p.entries.resize(std::size_t(p.count) * 4);
        for (uint32_t i = 0; i < p.count; ++i) {
            // Adding top / 2 rounds to nearest: at 3 bits top is 7, so entry 2 gives (510 + 3) / 7
            // = 73, where plain division would give 72. The last entry comes out at exactly 255.
            const uint8_t v = uint8_t((i * 255 + top / 2) / top);
            p.entries[i * 4 + 0] = v;
            p.entries[i * 4 + 1] = v;
            p.entries[i * 4 + 2] = v;
            p.entries[i * 4 + 3] = 0;
        }
    }
    return p;
}

std::size_t prepareBitmapCalls() {
    PaletteState& s = palettes();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.prepareCalls;
}

void releasePalettes() {
    PaletteState& s = palettes();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto it = s.palettes.begin(); it != s.palettes.end();) {
        // Defaults must stay because the depth map still holds their ids, and krnDefaultPalette
        // returns those without checking the table.
        if (it->second.isDefault) ++it;
        else it = s.palettes.erase(it);
    }
}

}  // namespace host
