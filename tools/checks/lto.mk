# Link-time optimisation build (with R CMD INSTALL --use-LTO; Debian's
# Makeconf leaves LTO_OPT empty). Reports declarations that disagree across
# translation units: One Definition Rule violations and type mismatches.
LTO_OPT = -flto=auto -Wodr -Wlto-type-mismatch
