"""Stand-in for the outside installer that the launcher drives.

Sub-commands: install <copy> [--rebuild], update [--apply], report, launch [words...]. Every output line
is flushed at once; progress lines read "[N%] text". A failure is one line beginning "error: " and a
non-zero exit status, with the previous install left as it was.
"""
