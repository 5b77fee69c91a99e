/*
 * tied_set.h: the hazard increment of a tied set of events and the two
 * sums of its variance terms, which the walk of the curves and the walk of
 * their influence both close each tied set with.  Internal to the library.
 */
#ifndef TOLVANEX_TIED_SET_H
#define TOLVANEX_TIED_SET_H

#include "tolvanex.h"

namespace tolvanex {

// Per event time: dL0, a = sum_k wbar / D_k^2 and beta = sum_k (k/d) wbar / D_k^2.
inline void close_tied_set(bool efron, double risk_sum, double tie_risk, int d,
                           double tie_weight, double *haz, double *a, double *beta)
{
    if (!efron || d == 1) {
        *haz = tie_weight / risk_sum;
        *a = tie_weight / (risk_sum * risk_sum);
        *beta = 0;
        return;
    }
    const double wbar = tie_weight / d;
    double h = 0, s = 0, bt = 0;
    for (int k = 0; k < d; k++) {
        const double frac = static_cast<double>(k) / d;
        const double denom = risk_sum - frac * tie_risk;
        h = h + wbar / denom;
        const double term = wbar / (denom * denom);
        s = s + term;
        bt = bt + frac * term;
    }
    *haz = h;
    *a = s;
    *beta = bt;
}

}  // namespace tolvanex

#endif
