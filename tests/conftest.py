import os
import sys

# Let tests import the emulators as `emulators.*`.
sys.path.insert(0, os.path.dirname(__file__))
