#include "common/cpu_features.h"

#if FLT_BMI2_BUILD
#include <cpuid.h>
#endif

bool fltCpuHasBmi2() {
#if FLT_BMI2_BUILD
    // Asked once per process (a thread-safe static): POPCNT in leaf 1, BMI1
    // and BMI2 in leaf 7, LZCNT in leaf 0x80000001. These are general-purpose
    // instructions, so the operating system has no part in it.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_POPCNT) == 0) return false;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & bit_BMI) == 0 || (b & bit_BMI2) == 0)
            return false;
        return __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & bit_LZCNT) != 0;
    }();
    return has;
#else
    return false;
#endif
}
