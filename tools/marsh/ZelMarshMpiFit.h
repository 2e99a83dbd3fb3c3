// `marsh fit --pum` launched by mpirun: the ranks read the table together and share the boxes
// of the partition of unity (compiled only where MPI is found).
//
//   mpirun -np 4 marsh fit table.csv -o fit.model --pum --threads 4
//
// Every rank reads the lines that start in its own byte range of the table, in parallel;
// rank 0 gathers the constraints (the covering and the complement's subset are made over all
// of them), runs the fit with the others, writes the MODEL file and prints the summary with
// each rank's share, time and memory, and the balance.
#pragma once

#include <chrono>

#include "ZelMarshCommands.h"

// True when the process was started by an MPI launcher (OpenMPI's mpirun, or a PMI/PMIx one).
bool ZelMarshMpiLaunched();

// The fit command under an MPI launch; every rank calls it with the same options (checked
// already) and gets the exit status. MPI is initialized and finalized here.
int ZelMarshRunMpiFit(const ZelMarshFitOptions& o, std::chrono::steady_clock::time_point start);
