#pragma once
// Driver entry point (placeholder until the driver unit lands).
int vek_run(int argc, char **argv);
