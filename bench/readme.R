# Splices bench/README-section.md into README.md in place of what stands
# between the lines `<!-- bench:start -->` and `<!-- bench:end -->`. Run from
# the package root after bench/run.R: `make bench` does both.
start_marker <- "<!-- bench:start -->"
end_marker <- "<!-- bench:end -->"
readme <- readLines("README.md")
start <- which(readme == start_marker)
end <- which(readme == end_marker)
if (length(start) != 1 || length(end) != 1 || end < start) {
  stop(sprintf("README.md must have one line `%s` followed by one line `%s`.",
               start_marker, end_marker))
}
section <- readLines(file.path("bench", "README-section.md"))
writeLines(c(readme[seq_len(start)], section, readme[end:length(readme)]), "README.md")
