// The task switch every benchmark compares with: two tasks passing a token
// with binary semaphores.
#pragma once

// ns per task switch over rounds round trips; called by a task while the
// kernel runs (spawns "tPong" at priority 50). Blocks until done.
double benchTaskSwitch(int rounds);
