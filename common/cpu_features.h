// Hot loops built a second time for x86-64 processors with BMI1, BMI2,
// LZCNT and POPCNT: shifts by a register that need not be CL, and leading
// zero and population counts in one instruction. Both builds are the same
// source and decide and write alike; fltCpuHasBmi2() says whether the
// second may run here. Elsewhere (32-bit, other processors) there is one.
#pragma once

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(FLT_NO_BMI2)
#define FLT_BMI2_BUILD 1
#define FLT_BMI2_TARGET __attribute__((target("bmi,bmi2,lzcnt,popcnt")))
#else
#define FLT_BMI2_BUILD 0
#define FLT_BMI2_TARGET
#endif

// True where the BMI2 build exists and the processor has all four.
bool fltCpuHasBmi2();
