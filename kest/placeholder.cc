// Keeps the library non-empty until the support units land.
