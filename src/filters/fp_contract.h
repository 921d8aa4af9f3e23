// Included first by every file that does the rank-sum arithmetic: no fusing
// of a multiply and an add into one instruction (FMA), which would change the
// last bits of results on machines that have it.
#pragma once
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
