# Whether R packages are installed, judged from the libraries' files without
# loading them: a package that does not load at this moment (another process
# may be reinstalling it or one of its dependencies) is still present, and
# must not be installed again. While another process installs packages (a
# 00LOCK directory stands in a library), its packages may be missing for a
# moment, so that is waited for first, up to `install_wait_seconds`; a lock
# older than `stale_lock_seconds` is taken as left by an install that died.
install_wait_seconds <- 300
stale_lock_seconds <- 3600

missing_packages <- function(pkgs) {
  wait_for_other_installs()
  pkgs[!vapply(pkgs, is_present, logical(1))]
}

is_present <- function(pkg) {
  any(file.exists(file.path(.libPaths(), pkg, "DESCRIPTION")))
}

install_locks <- function() {
  locks <- list.files(.libPaths(), pattern = "^00LOCK", full.names = TRUE)
  age <- as.numeric(difftime(Sys.time(), file.mtime(locks), units = "secs"))
  basename(locks[age < stale_lock_seconds])
}

wait_for_other_installs <- function() {
  if (length(install_locks()) == 0) return(invisible())
  message("deps: another process is installing R packages (",
          paste(install_locks(), collapse = ", "), "); waiting up to ",
          install_wait_seconds, " s")
  deadline <- Sys.time() + install_wait_seconds
  while (length(install_locks()) > 0 && Sys.time() < deadline) Sys.sleep(2)
  if (length(install_locks()) > 0) {
    message("deps: still locked after ", install_wait_seconds, " s; going on")
  }
}
