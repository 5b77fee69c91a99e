library(testthat)
library(tolvanex)

test_check("tolvanex")
