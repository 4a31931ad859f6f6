# The library that every R session of this machine searches and that this
# process may write: the site library when it is writable (as root), else the
# user's library, created when missing. Never the checkout's own library.
user_library <- function() {
  candidates <- c(.Library.site, Sys.getenv("R_LIBS_USER"))
  candidates <- candidates[nzchar(candidates)]
  lib <- Find(function(path) dir.exists(path) && file.access(path, 2) == 0, candidates)
  if (is.null(lib)) {
    lib <- path.expand(Sys.getenv("R_LIBS_USER"))
    dir.create(lib, recursive = TRUE, showWarnings = FALSE)
    .libPaths(c(lib, .libPaths()))
  }
  lib
}
