## Runs one test function as a script, for labs that a launcher starts with
## a script (qvmpirun -n N qvtest_script.m NAME).
addpath (fileparts (mfilename ("fullpath")));
qvtest_run (argv (){1});
