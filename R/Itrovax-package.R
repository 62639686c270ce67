#' @keywords internal
#' @useDynLib Itrovax, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
