import os
import sys

# Let tests import the emulators as `emulators.*`.
sys.path.insert(0, os.path.dirname(__file__))

# Shared fixtures of the local service emulators.
from emulators.fixtures import pav_emulator, qel_emulator  # noqa: E402,F401
