#' An example two-factor model of six test scores
#'
#' Six scores load on two correlated latent abilities; a selection rule keeps
#' candidates above 55 in verbal and above 50 in algebra, and below 60 in
#' geometry. Given the abilities, the scores are independent normals.
#'
#' @format A list with
#' \describe{
#'   \item{mu}{named location of each score;}
#'   \item{sd}{standard deviation of each score given the abilities;}
#'   \item{loadings}{6 x 2 matrix of loadings on the two abilities;}
#'   \item{latent_mean, latent_cov}{mean and covariance of the abilities;}
#'   \item{lower, upper}{the selection rectangle, named like `mu`.}
#' }
#' @examples
#' str(factor_model)
"factor_model"
