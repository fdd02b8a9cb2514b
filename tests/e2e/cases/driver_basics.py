# Start-up and shutdown of the driver: version report and the empty command line.
CASES = [
    dict(name="version", vek="--version", exit=0, stdout_match=[r"^KIV vek \S+"]),
    dict(name="no-input-files", vek="", exit=1, stderr_has=["no input files"]),
]
