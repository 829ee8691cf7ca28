// The builds of the coders' hot loops that this processor runs
// (common/cpu_features.h): 0, the one for any processor, and 1, the BMI2
// build, where it is built and the processor has it. Tests that drive the
// layer coders through hand-built states run each of them.
#pragma once
#include <cstdint>
#include <vector>

#include "common/cpu_features.h"

namespace codecio {

inline std::vector<uint8_t> processorBuilds() {
    return fltCpuHasBmi2() ? std::vector<uint8_t>{0, 1} : std::vector<uint8_t>{0};
}

}  // namespace codecio
