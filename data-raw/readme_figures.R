# The README's pictures, drawn by the package's own plot functions on its
# example data. From the project's root, with the package installed:
#
#   Rscript data-raw/readme_figures.R
library(varnelo)
res <- lr_analysis(sim_expr, sim_cell_types, lr_pairs)
draw <- function(file, plot, width = 6.5, height = 5) {
  grDevices::png(file.path("man", "figures", file), width = width,
                 height = height, units = "in", res = 110, type = "cairo")
  print(plot)
  grDevices::dev.off()
}
draw("README-network.png", lr_plot_network(res, value = "score"))
