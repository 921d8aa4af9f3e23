# Child processes of two kinds share this test process: the forked workers
# of parallel (BiocParallel's MulticoreParam), whose exits parallel's
# SIGCHLD handler collects, and the R processes of callr, whose package
# processx puts its own SIGCHLD handler in place of parallel's when it
# starts its first process. Forked workers started after that would never
# be collected: they stay as zombies, and parallel, when R quits, waits
# for them in vain ("Error while shutting down parallel: unable to
# terminate some child processes"). With this variable set before processx
# starts a process, its handler passes every signal on to the one it
# replaced.
Sys.setenv(PROCESSX_NOTIFY_OLD_SIGCHLD = "true")
