// Weighted spherical mean (Fréchet mean on the unit sphere) of a set of
// vectors, expressed as one linear weight per input row.
//
// A C-style interface of six functions over an opaque handle, plus two size
// queries. Every function accepts a null handle and then does nothing
// (orbmean_update returns false).
// Usage: create, set the vectors, set the weights (which forms the first
// estimate), call orbmean_update until it returns true, apply the weights to
// any n x d array whose rows correspond to the inputs.
//
// Plain C (C99 and later, and C++): the binding and any other host include it.
#ifndef VALTREA_ORBMEAN_CORE_H
#define VALTREA_ORBMEAN_CORE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orbmean_handle orbmean_handle;

// Allocates a handle with an empty state (no vectors); null when out of memory.
orbmean_handle* orbmean_create(void);

// Frees the state and the handle.
void orbmean_destroy(orbmean_handle* handle);

// Copies n x d floats (row-major) and scales each non-zero row to unit length.
// The state's arrays grow or shrink to the new sizes, keeping the elements
// that survive; the done flag is left alone. Returns false (leaving an empty
// state with the done flag set) when the arrays cannot be allocated.
bool orbmean_set_vectors(orbmean_handle* handle, uint64_t n, uint64_t d, const float* data);

// Reads n weights from data (length is the caller's element count; fewer than
// n counts as degenerate weights), normalises them to sum 1, forms the first
// estimate and restarts the iteration.
void orbmean_set_weights(orbmean_handle* handle, uint64_t length, const float* data);

// One fixed-point step. Returns true once the step is shorter than the
// single-precision epsilon, or when there is nothing to iterate on.
bool orbmean_update(orbmean_handle* handle);

// out[0 .. d) = sum over i < n of linear_weights[i] * data[i][0 .. d), data
// being rows x columns floats, row-major and out holding `columns` floats.
// An array that is not at least n rows of exactly d columns is not read; its
// `columns` outputs are zeroed instead.
void orbmean_apply_weights(orbmean_handle* handle, uint64_t rows, uint64_t columns, const float* data,
                           float* out);

// The state's n and d (0 for a null handle), for callers that must size or
// check the arrays they hand over.
uint64_t orbmean_count(const orbmean_handle* handle);
uint64_t orbmean_dim(const orbmean_handle* handle);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VALTREA_ORBMEAN_CORE_H
