# Every double of these fits was recorded as a hexadecimal float from the
# straightforward pass (fixtures/record-fits.R).  Any change to the pass must
# leave every bit as it was.  The last bits depend on the math library's exp
# and log; the reference comes from glibc.
recorded <- readRDS(test_path("fixtures", "recorded-fits.rds"))
fits <- recorded_fits()

for (name in names(recorded)) {
    test_that(paste("recorded fit", name, "is reproduced bit for bit"), {
        got <- as_hex(fits[[name]])
        expect_identical(names(got), names(recorded[[name]]))
        for (element in names(got))
            expect_identical(got[[element]], recorded[[name]][[element]],
                             label = paste0(name, "$", element))
    })
}
