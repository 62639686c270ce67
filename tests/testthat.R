library(testthat)
library(Itrovax)

test_check("Itrovax")
