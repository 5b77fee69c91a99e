// Test driver: runs the GoogleTest suite inside an embedded R session, which
// dmatrix and coxfit6 need for R_alloc and R objects.
#include <gtest/gtest.h>

#include <cstdlib>

#include <Rembedded.h>

#ifndef TOLVANEX_R_HOME
#error "TOLVANEX_R_HOME must name the R home directory"
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    // Listing the tests (as ctest's discovery does) needs no R.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    if (std::getenv("R_HOME") == nullptr)
        setenv("R_HOME", TOLVANEX_R_HOME, 1);
    char arg0[] = "R", arg1[] = "--vanilla", arg2[] = "--silent", arg3[] = "--no-save";
    char *r_argv[] = {arg0, arg1, arg2, arg3};
    Rf_initEmbeddedR(4, r_argv);

    const int status = RUN_ALL_TESTS();

    Rf_endEmbeddedR(0);
    return status;
}
