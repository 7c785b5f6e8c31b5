#pragma once
// VU_LANE_VERSIONS before a function compiles it for AVX2 and for the baseline, and the processor
// picks one at load; both versions give the same bits (no fused multiply-adds: the build turns
// contraction off). ThreadSanitizer cannot run that choice (it is made before the sanitizer is
// set up), so its builds keep the baseline only.

#if defined(__SANITIZE_THREAD__)
#define VU_LANE_VERSIONS
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VU_LANE_VERSIONS
#endif
#endif
#ifndef VU_LANE_VERSIONS
#define VU_LANE_VERSIONS __attribute__((target_clones("avx2", "default")))
#endif
