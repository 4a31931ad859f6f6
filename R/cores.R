# The cores this session may use, as parallelly::availableCores() counts
# them. Counting starts a process, which costs far more than a small call's
# compiled work, so the count is kept for the session and counted again only
# in another process (a forked child) or when what limits the count inside
# a future or R CMD check changes: the option mc.cores, parallelly's
# fallback, or R CMD check's limit.
core_count <- new.env(parent = emptyenv())

available_cores <- function() {
  key <- list(Sys.getpid(), getOption("mc.cores"),
              getOption("parallelly.availableCores.fallback"),
              core_limit_variables())
  if (!identical(key, core_count$key)) {
    core_count$cores <- as.integer(parallelly::availableCores())
    core_count$key <- key
  }
  core_count$cores
}
