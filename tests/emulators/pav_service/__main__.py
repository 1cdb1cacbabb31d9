"""``python -m emulators.pav_service``: run the emulator as a child process."""

from . import main

main()
