#!/usr/bin/env bash
# Stands in for qpdf when it is not installed. R CMD check --as-cran wants
# qpdf to look for PDFs in inst/doc that could be made smaller; the vignette
# is HTML, so there are none and this script is never run. Should a PDF ever
# appear there, the check fails here instead of passing unseen.
echo "no-qpdf.sh: qpdf is not installed; cannot compact $*" >&2
exit 1
