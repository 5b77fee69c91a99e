// coxfit6 through the embedded R session: a small Breslow fit with a known
// solution.
#include "support.h"

#include <cstring>

namespace {

// The twelve arguments of one coxfit6 call, in the order coxfit6 takes them, and the slot its
// result comes back in. They travel together because R_ToplevelExec hands its callback a single
// void pointer.
struct FitCall {
    SEXP args[12];
    SEXP result;
};

// Returns nothing, as R_ToplevelExec requires, so the fit is stored in the struct. After an R
// error the assignment is not reached and result keeps its initial R_NilValue.
void call_fit(void *data)
{
    FitCall *c = static_cast<FitCall *>(data);
    SEXP *a = c->args;
    c->result = coxfit6(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
}

// Finds a list element by a linear search of the names; the first match wins. An absent name gives
// R_NilValue, which the type checks in the test then turn into a failure.
SEXP element(SEXP list, const char *name)
{
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(list); i++)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

::testing::AssertionResult close12(double actual, double expected)
{
    // The tolerance is relative, so an expected value of 0 would demand an exact match. A NaN
    // makes the comparison false and is reported as a failure.
    if (std::fabs(actual - expected) <= 5e-12 * std::fabs(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << tt::hex(actual) << " = " << actual
                                         << ", expected " << expected;
}

// Protects each object it is handed and releases them all at scope exit,
// also when a failed assertion leaves the test early.
class Protector {
public:
    Protector() = default;
    // A copy would carry the same count and unprotect the same objects twice.
    Protector(const Protector &) = delete;
    Protector &operator=(const Protector &) = delete;
    ~Protector()
    {
        // UNPROTECT pops the newest entries of R's protection stack, not particular objects, so
        // anything protected elsewhere in this scope must already be released.
        if (count_ > 0)
            UNPROTECT(count_);
    }
    SEXP operator()(SEXP s)
    {
        PROTECT(s);
        count_++;
        return s;
    }

private:
    int count_ = 0;
};

using Coxfit6 = tt::TransientMemory;

// One stratum, six observations at times 1..6, one covariate, no ties.
TEST_F(Coxfit6, BreslowFitOfASmallExample)
{
    const int n = 6;
    const double times[n] = {1, 2, 3, 4, 5, 6};
    const int status[n] = {1, 0, 1, 1, 0, 1};
    const double x[n] = {0.5, 1.2, -0.3, 0.8, 2.0, -1.0};

    Protector keep;
    SEXP time = keep(Rf_allocVector(REALSXP, n));
    SEXP stat = keep(Rf_allocVector(INTSXP, n));
    SEXP covariates = keep(Rf_allocMatrix(REALSXP, n, 1));
    SEXP offset = keep(Rf_allocVector(REALSXP, n));
    SEXP weights = keep(Rf_allocVector(REALSXP, n));
    SEXP stratum_end = keep(Rf_allocVector(INTSXP, n));
    for (int k = 0; k < n; k++) {
        REAL(time)[k] = times[k];
        INTEGER(stat)[k] = status[k];
        REAL(covariates)[k] = x[k];
        REAL(offset)[k] = 0;
        REAL(weights)[k] = 1;
        INTEGER(stratum_end)[k] = 0;
    }
    SEXP init = keep(Rf_allocVector(REALSXP, 1));
    REAL(init)[0] = 0;

    FitCall call = {{keep(Rf_ScalarInteger(10)), time, stat, covariates, offset, weights,
                     stratum_end, keep(Rf_ScalarInteger(0)), keep(Rf_ScalarReal(1e-9)),
                     keep(Rf_ScalarReal(1e-9)), init, keep(Rf_ScalarInteger(0))},
                    R_NilValue};
    // An R error inside the call returns here as FALSE instead of unwinding
    // through the test.
    ASSERT_TRUE(R_ToplevelExec(call_fit, &call)) << "coxfit6 raised an R error";
    // The result arrives unprotected, so it must be kept before anything else allocates R memory.
    SEXP fit = keep(call.result);

    ASSERT_EQ(TYPEOF(fit), VECSXP);
    ASSERT_EQ(XLENGTH(fit), 8);
    SEXP names = Rf_getAttrib(fit, R_NamesSymbol);
    const char *expected_names[8] = {"coef", "means", "u", "imat", "loglik", "sctest", "iter", "flag"};
    ASSERT_EQ(TYPEOF(names), STRSXP);
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(CHAR(STRING_ELT(names, i)), expected_names[i]);

    SEXP coef = element(fit, "coef");
    SEXP loglik = element(fit, "loglik");
    SEXP sctest = element(fit, "sctest");
    SEXP iter = element(fit, "iter");
    SEXP flag = element(fit, "flag");
    // Types are asserted before REAL or INTEGER is applied: on a wrong type these raise an R
    // error, here outside R_ToplevelExec.
    ASSERT_EQ(TYPEOF(coef), REALSXP);
    ASSERT_EQ(XLENGTH(coef), 1);
    ASSERT_EQ(TYPEOF(loglik), REALSXP);
    ASSERT_EQ(XLENGTH(loglik), 2);
    ASSERT_EQ(TYPEOF(sctest), REALSXP);
    ASSERT_EQ(TYPEOF(iter), INTSXP);
    ASSERT_EQ(TYPEOF(flag), INTSXP);

    EXPECT_TRUE(close12(REAL(coef)[0], -0.135295545449));
    // At coefficient 0 every risk is 1, and the events at 1, 3, 4 and 6 have 6, 4, 3 and 1 rows at
    // risk: -log(6 * 4 * 3 * 1) = -log 72 = -4.27667.
    EXPECT_TRUE(close12(REAL(loglik)[0], -4.27666611902));
    EXPECT_TRUE(close12(REAL(loglik)[1], -4.24233088144));
    // The score test at coefficient 0: score -0.50833 squared, over information 3.76410, gives
    // 0.06865.
    EXPECT_TRUE(close12(REAL(sctest)[0], 0.0686493367526));
    EXPECT_EQ(INTEGER(iter)[0], 3);
    EXPECT_EQ(INTEGER(flag)[0], 1);
}

}  // namespace
